/*
 * Converts text between UTF-8 and Windows-1252, Latin-1 and UTF-16LE. The code-page pair goes
 * through iconv in Convert, which turns each sequence iconv refuses into one "?" and carries on.
 * The other conversions are hand-written on top of NextUtf8, which decodes one code point and
 * rejects overlong forms, surrogates and values past U+10FFFF, and PutUtf8, which encodes one.
 * Malformed UTF-8 becomes U+FFFD in the UTF-16 path, while WideToLatin1 fails instead.
 */
#include "io/codepage.h"

#include <iconv.h>

#include <algorithm>
#include <cerrno>

namespace quire {

namespace {

// Length of the UTF-8 sequence a lead byte announces (1 for stray bytes).
std::size_t Utf8SeqLen(unsigned char c) {
  // Lead bytes 0xC0, 0xC1 and 0xF5 to 0xFF can never start a valid sequence, so they count as one
  // stray byte.
  if (c >= 0xF0 && c <= 0xF4) return 4;
  if (c >= 0xE0) return c <= 0xEF ? 3 : 1;
  if (c >= 0xC2) return 2;
  return 1;
}

// Converts with iconv; every sequence iconv refuses becomes one "?". skipLen tells
// how many input bytes such a sequence spans.
template <typename SkipLen>
std::string Convert(const char* to, const char* from, const std::string& in, SkipLen skipLen) {
  std::string out;
  if (in.empty()) return out;
  iconv_t cd = iconv_open(to, from);
  // When iconv_open fails, the input comes back unchanged.
  if (cd == reinterpret_cast<iconv_t>(-1)) return in;
  out.reserve(in.size() * 2);
  char* src = const_cast<char*>(in.data());
  std::size_t srcLeft = in.size();
  char buf[512];
  while (srcLeft > 0) {
    char* dst = buf;
    std::size_t dstLeft = sizeof buf;
    const std::size_t r = iconv(cd, &src, &srcLeft, &dst, &dstLeft);
    out.append(buf, static_cast<std::size_t>(dst - buf));
    // Any result other than -1 means iconv consumed all remaining input.
    if (r != static_cast<std::size_t>(-1)) break;
    // E2BIG only means buf filled up; its bytes are already appended, so the loop goes on with an
    // empty buf.
    if (errno == E2BIG) continue;
    // EILSEQ or EINVAL (truncated sequence at the end): replace and move on.
    std::size_t n = std::min(skipLen(src, srcLeft), srcLeft);
    // EINVAL is an incomplete sequence at the end of the input, so the whole rest becomes one "?".
    if (errno == EINVAL) n = srcLeft;
    out.push_back('?');
    src += n;
    srcLeft -= n;
  }
  iconv_close(cd);
  return out;
}

void PutUtf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Decodes one code point at s[i] and advances i; a malformed sequence gives
// U+FFFD, advances one byte and clears *ok.
std::uint32_t NextUtf8(const std::string& s, std::size_t& i, bool* ok = nullptr) {
  const auto c = static_cast<unsigned char>(s[i]);
  const std::size_t len = Utf8SeqLen(c);
  auto bad = [&]() -> std::uint32_t {
    ++i;
    if (ok != nullptr) *ok = false;
    return 0xFFFD;
  };
  if (ok != nullptr) *ok = true;
  if (len == 1) return c < 0x80 ? (++i, c) : bad();
  if (i + len > s.size()) return bad();
  // The mask keeps the lead byte's payload bits: for len 2, 0x7F >> 2 = 0x1F keeps 5 bits; for len
  // 3, 0x0F; for len 4, 0x07.
  std::uint32_t cp = c & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) {
    const auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return bad();
    cp = (cp << 6) | (cc & 0x3F);
  }
  static constexpr std::uint32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
  // kMin rejects overlong forms: E0 80 80 decodes to 0, below 0x800 for a 3-byte sequence, so it
  // is malformed.
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return bad();
  i += len;
  return cp;
}

}  // namespace

std::string WideToAnsi(const std::string& utf8) {
  // A well-formed but unmappable character is skipped whole, a malformed byte alone.
  auto skip = [](const char* p, std::size_t left) {
    // At most 4 bytes are copied so that NextUtf8 never reads past the remaining input; i then
    // holds the sequence length, or 1 for a malformed byte.
    const std::string seq(p, std::min<std::size_t>(left, 4));
    std::size_t i = 0;
    NextUtf8(seq, i);
    return i;
  };
  return Convert("WINDOWS-1252", "UTF-8", utf8, skip);
}

std::string AnsiToWide(const std::string& ansi) {
  return Convert("UTF-8", "WINDOWS-1252", ansi, [](const char*, std::size_t) { return std::size_t{1}; });
}

bool WideToLatin1(const std::string& utf8, std::string& latin1) {
  latin1.clear();
  std::string out;
  out.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size();) {
    bool ok = true;
    const std::uint32_t cp = NextUtf8(utf8, i, &ok);
    // latin1 was cleared first, so on failure it stays empty.
    if (!ok || cp > 0xFF) return false;
    out.push_back(static_cast<char>(cp));
  }
  latin1 = std::move(out);
  return true;
}

std::string Latin1ToWide(const std::string& latin1) {
  std::string out;
  out.reserve(latin1.size() * 2);
  // The unsigned char cast keeps bytes 0x80 to 0xFF as U+0080 to U+00FF, each written as two UTF-8
  // bytes.
  for (const char c : latin1) PutUtf8(out, static_cast<unsigned char>(c));
  return out;
}

std::vector<std::uint8_t> WideToUtf16LE(const std::string& utf8) {
  std::vector<std::uint8_t> out;
  out.reserve(utf8.size() * 2);
  auto put = [&out](std::uint32_t u) {
    out.push_back(static_cast<std::uint8_t>(u & 0xFF));
    out.push_back(static_cast<std::uint8_t>(u >> 8));
  };
  for (std::size_t i = 0; i < utf8.size();) {
    const std::uint32_t cp = NextUtf8(utf8, i);
    if (cp >= 0x10000) {
      // For U+1F600: 0x1F600 - 0x10000 = 0xF600; 0xF600 >> 10 = 0x3D gives 0xD83D, and 0xF600 &
      // 0x3FF = 0x200 gives 0xDE00.
      put(0xD800 + ((cp - 0x10000) >> 10));
      put(0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      // Code points below 0x10000, including U+FFFD from malformed input, go out as one 16-bit
      // unit.
      put(cp);
    }
  }
  return out;
}

std::string Utf16LEToWide(const std::uint8_t* data, std::size_t length) {
  std::string out;
  const std::size_t units = length / 2;
  for (std::size_t k = 0; k < units; ++k) {
    std::uint32_t u = data[2 * k] | (data[2 * k + 1] << 8);
    if (u == 0) break;
    // k + 1 < units makes sure a second unit exists before it is read as the low half of a pair.
    if (u >= 0xD800 && u <= 0xDBFF && k + 1 < units) {
      const std::uint32_t lo = data[2 * k + 2] | (data[2 * k + 3] << 8);
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        PutUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
        ++k;
        continue;
      }
    }
    // A lone surrogate becomes U+FFFD so that PutUtf8 never writes a surrogate value into the
    // UTF-8 output.
    if (u >= 0xD800 && u <= 0xDFFF) u = 0xFFFD;
    PutUtf8(out, u);
  }
  return out;
}

}  // namespace quire
