/*
 * Builds the names a run writes to: a one-page input keeps its own base name with the new
 * extension, while longer inputs fill the template's tokens, numbers padded with zeros to the
 * ZeroPadding width.
 */
#include "app/engine/naming.h"

#include <cctype>

namespace quire {

std::string ZeroPad(int n, const TRunSettings& s) {
  const int p = s.ZeroPadding;
  // Digits of the magnitude, sign not counted: n=7 with ZeroPadding 3 gives "00", and 1234 gives
  // none.
  const int digits = static_cast<int>(std::to_string(n < 0 ? -static_cast<long long>(n) : n).size());
  return digits < p ? std::string(static_cast<std::size_t>(p - digits), '0') : std::string();
}

std::string ReplaceTokenNoCase(const std::string& text, const std::string& token,
                               const std::string& by) {
  if (token.empty()) return text;
  auto lower = [](unsigned char c) { return static_cast<char>(std::tolower(c)); };
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    bool match = i + token.size() <= text.size();
    for (std::size_t k = 0; match && k < token.size(); ++k)
      match = lower(static_cast<unsigned char>(text[i + k])) ==
              lower(static_cast<unsigned char>(token[k]));
    if (match) {
      out += by;
      i += token.size();
    } else {
      // Scanning resumes after the inserted text, so a replacement that itself holds the token is
      // never expanded again.
      out += text[i++];
    }
  }
  return out;
}

std::string MakeOutputName(const std::string& inputName, const std::string& ext, int total,
                           int page, const TRunSettings& s) {
  // Only the last dot splits: "scan.v2.tif" gives base "scan.v2"; a name with no dot is kept
  // whole.
  const std::size_t dot = inputName.rfind('.');
  const std::string base = dot == std::string::npos ? inputName : inputName.substr(0, dot);
  if (total <= 1) return base + ext;
  std::string r = s.NameFormat + ext;
  r = ReplaceTokenNoCase(r, "[filename]", base);
  // The padding is prefixed to the number: page 7, ZeroPadding 3, gives "007".
  r = ReplaceTokenNoCase(r, "[pageno]", ZeroPad(page, s) + std::to_string(page));
  r = ReplaceTokenNoCase(r, "[totalpages]", ZeroPad(total, s) + std::to_string(total));
  return r;
}

std::string OutputFolder(const TRunSettings& s) {
  std::string f = s.OutputFolder;
  // A folder already ending in '/' is left unchanged.
  if (f.empty() || f.back() != '/') f += '/';
  return f;
}

std::string MergeTarget(const TRunSettings& s) { return OutputFolder(s) + s.MergeName; }

std::string ExtractExtension(TOutputMode mode) {
  switch (mode) {
    case omExtractTIFF: return ".tif";
    case omExtractJPEG: return ".jpg";
    case omExtractPNG: return ".png";
    case omMerge: break;
  }
  return {};
}

}  // namespace quire
