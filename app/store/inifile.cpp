/*
 * Reads and writes INI text in the escaped form of Qt's settings files. Parse first joins
 * backslash-continued lines. It then sorts each logical line into a section header, a comment, a
 * key=value entry or a problem, unescaping keys with IniUnescapeKey and values with
 * IniUnescapeValue. Text does the reverse, gathering entries under their sections in the order
 * those sections first appear. Find and Set search from the newest entry, so a key repeated in the
 * file reads as its last value. Save writes Text() to a temporary file and renames it over the
 * target.
 */
#include "app/store/inifile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace quire {

namespace {

// A newline is not counted as blank, because getline in LogicalLines has already removed it.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::string Trim(const std::string& s) {
  std::size_t b = 0, e = s.size();
  while (b < e && IsBlank(s[b])) ++b;
  while (e > b && IsBlank(s[e - 1])) --e;
  return s.substr(b, e - b);
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void AppendUtf8(std::string& out, unsigned long cp) {
  // Code points beyond Unicode or in the surrogate range become U+FFFD, so the bytes written are
  // always valid UTF-8. The escape loops cap their values at 0x110000 so that oversized values
  // land here.
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    // Example: U+00E9 (233) gives 0xC0|3 = 0xC3, then 0x80|0x29 = 0xA9.
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string Hex2(unsigned char c) {
  char buf[4];
  std::snprintf(buf, sizeof buf, "%02X", c);
  return buf;
}

// Reads the escape at raw[i] (just after the backslash); returns the index after it.
std::size_t Unescape(const std::string& raw, std::size_t i, std::string& out) {
  // Each pair maps the letter after a backslash to the character it stands for. IniEscapeValue's
  // table holds the reverse pairs, without '?' and the apostrophe.
  static const char kNamed[][2] = {{'a', '\a'}, {'b', '\b'}, {'f', '\f'}, {'n', '\n'}, {'r', '\r'},
                                   {'t', '\t'}, {'v', '\v'}, {'"', '"'},  {'?', '?'},  {'\'', '\''},
                                   {'\\', '\\'}};
  // A backslash at the very end of the text adds nothing.
  if (i >= raw.size()) return i;
  const char c = raw[i];
  for (const auto& n : kNamed)
    if (c == n[0]) {
      out += n[1];
      return i + 1;
    }
  unsigned long cp = 0;
  if (c == 'x') {
    std::size_t j = i + 1;
    // Every hex digit that follows belongs to the escape, so x41 gives 'A'. The running value is
    // capped at 0x110000, so a long run cannot overflow and AppendUtf8 turns it into U+FFFD.
    for (; j < raw.size() && HexDigit(raw[j]) >= 0; ++j) cp = std::min(cp * 16 + static_cast<unsigned long>(HexDigit(raw[j])), 0x110000ul);
    AppendUtf8(out, cp);
    return j;
  }
  // Octal escapes start at raw[i] itself, so 101 after the backslash gives 'A'.
  if (c >= '0' && c <= '7') {
    std::size_t j = i;
    for (; j < raw.size() && raw[j] >= '0' && raw[j] <= '7'; ++j) cp = std::min(cp * 8 + static_cast<unsigned long>(raw[j] - '0'), 0x110000ul);
    AppendUtf8(out, cp);
    return j;
  }
  out += c;  // an unknown escape stands for its character
  return i + 1;
}

// Joins lines whose last character is an unescaped backslash with the next one.
std::vector<std::pair<int, std::string>> LogicalLines(const std::string& text) {
  std::vector<std::pair<int, std::string>> lines;
  std::istringstream in(text);
  std::string line, pending;
  int number = 0, first = 0;
  while (std::getline(in, line)) {
    ++number;
    // A Windows line end is dropped before the trailing backslashes are counted.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // A joined line is reported under the number of its first physical line.
    if (pending.empty()) first = number;
    std::size_t slashes = 0;
    while (slashes < line.size() && line[line.size() - 1 - slashes] == '\\') ++slashes;
    // Counting the trailing backslashes tells an escaped one apart. Two end the line as one
    // escaped backslash; three continue it, dropping only the last.
    if (slashes % 2 == 1) {
      pending += line.substr(0, line.size() - 1);
      continue;
    }
    lines.emplace_back(first, pending + line);
    pending.clear();
  }
  // A continuation on the final line is still kept, without a following line.
  if (!pending.empty()) lines.emplace_back(first, pending);
  return lines;
}

}  // namespace

std::string IniUnescapeValue(const std::string& raw) {
  // Trimming comes first, so blanks at the value's ends survive only when IniEscapeValue wrote
  // them inside quotes.
  const std::string t = Trim(raw);
  std::string out;
  bool quoted = false;
  for (std::size_t i = 0; i < t.size();) {
    const char c = t[i];
    // Quote characters are dropped wherever they occur; escapes are decoded inside and outside
    // them alike.
    if (c == '"') {
      quoted = !quoted;
      ++i;
    } else if (c == '\\') {
      i = Unescape(t, i + 1, out);
    } else {
      out += c;
      ++i;
    }
  }
  // Texts starting with '@' are stored as "@@"; other '@' forms are typed values.
  if (out.rfind("@@", 0) == 0) return out.substr(1);
  // "@Invalid()" reads back as an empty text.
  if (out == "@Invalid()") return {};
  // Keeps what lies between "@ByteArray(" (11 characters) and the closing bracket:
  // "@ByteArray(ab)" has size 14, and substr(11, 2) gives "ab".
  if (out.rfind("@ByteArray(", 0) == 0 && out.back() == ')') return out.substr(11, out.size() - 12);
  return out;
}

std::string IniEscapeValue(const std::string& value) {
  // A leading '@' is doubled so the text cannot be read back as a typed value; IniUnescapeValue
  // removes one again.
  const std::string s = !value.empty() && value[0] == '@' ? "@" + value : value;
  static const char kNamed[][2] = {{'\a', 'a'}, {'\b', 'b'}, {'\f', 'f'}, {'\n', 'n'},  {'\r', 'r'},
                                   {'\t', 't'}, {'\v', 'v'}, {'"', '"'},  {'\\', '\\'}};
  std::string out;
  // Outer blanks need quotes, because IniUnescapeValue trims the unquoted ends.
  bool quotes = !s.empty() && (s.front() == ' ' || s.back() == ' ');
  bool hexBefore = false;  // a digit right after a \x escape would extend it
  for (const char ch : s) {
    const unsigned char c = static_cast<unsigned char>(ch);
    // Quoting is decided over the whole text, so one such character anywhere wraps all of it.
    if (ch == ';' || ch == ',' || ch == '=') quotes = true;
    // The flag stays set here, so a whole run of hex digits after a control escape is escaped too.
    // For example, byte 1 followed by "A" gives x01 then x41, where x01A would read back as the
    // single code point 0x1A.
    if (hexBefore && HexDigit(ch) >= 0) {
      out += "\\x" + Hex2(c);
      continue;
    }
    hexBefore = false;
    bool named = false;
    for (const auto& n : kNamed)
      if (ch == n[0]) {
        out += '\\';
        out += n[1];
        named = true;
      }
    if (named) continue;
    // Other control bytes and DEL become two-digit hex escapes. Bytes from 0x80 up pass through,
    // so UTF-8 text is kept as it is.
    if (c < 0x20 || c == 0x7F) {
      out += "\\x" + Hex2(c);
      hexBefore = true;
    } else {
      out += ch;
    }
  }
  return quotes ? "\"" + out + "\"" : out;
}

std::string IniEscapeKey(const std::string& key) {
  std::string out;
  for (const char ch : key) {
    const unsigned char c = static_cast<unsigned char>(ch);
    // '/' is written as a backslash and read back as '/'. Letters, digits, '_', '-' and '.' stay
    // as they are. Every other byte, including each byte of a UTF-8 sequence, becomes %XX.
    if (ch == '/') out += '\\';
    else if ((c < 0x80 && std::isalnum(c)) || ch == '_' || ch == '-' || ch == '.') out += ch;
    else out += "%" + Hex2(c);
  }
  return out;
}

std::string IniUnescapeKey(const std::string& raw) {
  std::string out;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (c == '\\') {
      out += '/';
    } else if (c == '%' && i + 2 < raw.size() && HexDigit(raw[i + 1]) >= 0 && HexDigit(raw[i + 2]) >= 0) {
      // The bounds check above keeps both digits inside the text; the pair decodes to exactly one
      // byte.
      out += static_cast<char>(HexDigit(raw[i + 1]) * 16 + HexDigit(raw[i + 2]));
      i += 2;
    } else if (c == '%' && i + 5 < raw.size() && raw[i + 1] == 'U') {
      // %U followed by four hex digits is decoded to a code point and appended as UTF-8. With a
      // bad digit, the '%' is kept as a plain character and the rest is read on.
      unsigned long cp = 0;
      bool ok = true;
      for (std::size_t k = 2; k < 6; ++k) {
        ok = ok && HexDigit(raw[i + k]) >= 0;
        cp = cp * 16 + static_cast<unsigned long>(std::max(0, HexDigit(raw[i + k])));
      }
      if (!ok) {
        out += c;
        continue;
      }
      AppendUtf8(out, cp);
      i += 5;
    } else {
      out += c;
    }
  }
  return out;
}

TIniFile TIniFile::Parse(const std::string& text) {
  TIniFile ini;
  std::string section;
  for (const auto& [number, line] : LogicalLines(text)) {
    const std::string t = Trim(line);
    // Blanks are trimmed first, so an indented ';' or '#' still starts a comment.
    if (t.empty() || t[0] == ';' || t[0] == '#') continue;
    if (t[0] == '[') {
      // Any text after the first ']' on the line is ignored.
      const std::size_t close = t.find(']');
      if (close == std::string::npos) {
        ini.fProblems.push_back("line " + std::to_string(number) + ": no ']' in \"" + t + "\"");
        continue;
      }
      // Later keys belong to this section until the next header; keys before any header get the
      // empty section.
      section = IniUnescapeKey(Trim(t.substr(1, close - 1)));
      continue;
    }
    // The first '=' splits the line. A key never holds a raw '=', since IniEscapeKey writes it as
    // %3D.
    const std::size_t eq = t.find('=');
    if (eq == std::string::npos) {
      ini.fProblems.push_back("line " + std::to_string(number) + ": no '=' in \"" + t + "\"");
      continue;
    }
    // Duplicate keys are all kept in file order, and Find returns the last of them.
    ini.fEntries.push_back({section, IniUnescapeKey(Trim(t.substr(0, eq))), IniUnescapeValue(t.substr(eq + 1)), number});
  }
  return ini;
}

bool TIniFile::Load(const std::string& path, TIniFile& ini, std::string& error) {
  // Binary mode keeps the bytes unchanged; LogicalLines removes carriage returns itself.
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    error = std::strerror(errno);
    return false;
  }
  std::stringstream ss;
  ss << f.rdbuf();
  // Only a failed read is an error; an empty file parses to no entries.
  if (f.bad()) {
    error = std::strerror(errno);
    return false;
  }
  ini = Parse(ss.str());
  return true;
}

// Searching from the end makes the last of any duplicate keys win, which is also the entry Set
// updates.
const std::string* TIniFile::Find(const std::string& section, const std::string& key) const {
  for (auto it = fEntries.rbegin(); it != fEntries.rend(); ++it)
    if (it->Section == section && it->Key == key) return &it->Value;
  return nullptr;
}

void TIniFile::Set(const std::string& section, const std::string& key, const std::string& value) {
  for (auto it = fEntries.rbegin(); it != fEntries.rend(); ++it)
    if (it->Section == section && it->Key == key) {
      it->Value = value;
      return;
    }
  auto at = fEntries.end();
  for (auto it = fEntries.begin(); it != fEntries.end(); ++it)
    if (it->Section == section) at = it + 1;
  fEntries.insert(at, TIniEntry{section, key, value, 0});
}

std::string TIniFile::Text() const {
  // Entries of one section are written under a single header, even when the file had split them.
  std::vector<std::string> sections;
  for (const auto& e : fEntries)
    if (std::find(sections.begin(), sections.end(), e.Section) == sections.end()) sections.push_back(e.Section);
  std::string out;
  for (const auto& s : sections) {
    if (!out.empty()) out += '\n';
    if (!s.empty()) out += "[" + IniEscapeKey(s) + "]\n";
    for (const auto& e : fEntries)
      if (e.Section == s) out += IniEscapeKey(e.Key) + "=" + IniEscapeValue(e.Value) + "\n";
  }
  return out;
}

bool TIniFile::Save(const std::string& path, std::string& error) const {
  namespace fs = std::filesystem;
  const fs::path target(path);
  std::error_code ec;
  // A failure to create folders is not reported here; mkstemp then fails and reports it.
  if (target.has_parent_path()) fs::create_directories(target.parent_path(), ec);
  // The temporary sits in the target's folder, hidden by a leading dot, so the rename stays on one
  // file system. mkstemp replaces the six X's with a unique name and creates the file.
  std::string temp = (target.parent_path() / ("." + target.filename().string() + ".XXXXXX")).string();
  const int fd = mkstemp(temp.data());
  if (fd < 0) {
    error = std::strerror(errno);
    return false;
  }
  const std::string text = Text();
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    // A write cut short by a signal is retried. Any other failure, or a zero-byte write, ends the
    // loop and is caught by the size check below.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  // mkstemp creates files with mode 0600, and 0644 widens that. fsync puts the data on disk before
  // the rename makes it visible.
  const bool written = done == text.size() && fchmod(fd, 0644) == 0 && fsync(fd) == 0;
  // errno is saved before close and rename can overwrite it, so a failed write reports its own
  // reason.
  const int saved = errno;
  if (close(fd) != 0 || !written || rename(temp.c_str(), path.c_str()) != 0) {
    error = std::strerror(written ? errno : saved);
    // On any failure the temporary is removed and the file at path is left as it was.
    unlink(temp.c_str());
    return false;
  }
  return true;
}

}  // namespace quire
