#include "app/engine/naming.h"

#include <cctype>

namespace quire {

std::string ZeroPad(int n, const TBatchSettings& s) {
  // An empty field reads as the default.
  int p = TrimText(s.zeropadding).empty() ? 4 : StrToInt(s.zeropadding);
  const int digits = static_cast<int>(std::to_string(n < 0 ? -static_cast<long long>(n) : n).size());
  if (p > 64) p = 64;  // a typed padding cannot make names longer than any file system allows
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
      out += text[i++];
    }
  }
  return out;
}

std::string MakeOutputName(const std::string& inputName, const std::string& ext, int total,
                           int page, const TBatchSettings& s) {
  const std::size_t dot = inputName.rfind('.');
  const std::string base = dot == std::string::npos ? inputName : inputName.substr(0, dot);
  if (total <= 1) return base + ext;
  std::string r = TrimText(s.singlepagetiffnameformat);
  if (r.empty()) r = TBatchSettings{}.singlepagetiffnameformat;
  r += ext;
  r = ReplaceTokenNoCase(r, "[filename]", base);
  r = ReplaceTokenNoCase(r, "[pageno]", ZeroPad(page, s) + std::to_string(page));
  r = ReplaceTokenNoCase(r, "[totalpages]", ZeroPad(total, s) + std::to_string(total));
  return r;
}

std::string NameTemplateProblem(const TBatchSettings& s) {
  const std::string t = TrimText(s.singlepagetiffnameformat);
  if (t.find('/') == std::string::npos && t.find("..") == std::string::npos) return {};
  return "The Single Page Filename Format \"" + t +
         "\" may not contain \"/\" or \"..\": pages are written inside the output folder.";
}

std::string OutputFolder(const TBatchSettings& s) {
  std::string f = s.savein;
  if (f.empty() || f.back() != '/') f += '/';
  return f;
}

std::string MergeTarget(const TBatchSettings& s) {
  std::string name = TrimText(s.multitifffilename);
  if (name.empty()) name = "merged.tif";
  return OutputFolder(s) + name;
}

}  // namespace quire
