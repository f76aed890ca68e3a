// A small INI file reader and writer, free of any toolkit, for the settings store
// shared by the window and the command line. It reads and writes the form Qt's
// settings class uses for INI files, so stores written by earlier versions of the
// window still load: "[section]" lines, "key=value" lines, values quoted when they
// hold ';', ',' '=' or outer blanks, backslash escapes (\n, \", \\, \xHH...), keys
// with %XX escapes, texts starting with '@' written as "@@".
#pragma once

#include <string>
#include <vector>

namespace quire {

struct TIniEntry {
  std::string Section;  // "" for keys before any section ("General" in Qt's files)
  std::string Key;      // unescaped
  std::string Value;    // unescaped text
  int Line = 0;         // 1-based line in the file (0: set since)
};

class TIniFile {
public:
  // Parses INI text. Lines that are neither a section, a key nor a comment are
  // reported in Problems ("line 7: no '=' in \"...\"") and otherwise ignored.
  static TIniFile Parse(const std::string& text);
  // Reads path; false with the system's reason when it cannot be read.
  static bool Load(const std::string& path, TIniFile& ini, std::string& error);

  const std::vector<TIniEntry>& Entries() const { return fEntries; }
  const std::vector<std::string>& Problems() const { return fProblems; }
  // Value of key in section, or nullptr.
  const std::string* Find(const std::string& section, const std::string& key) const;
  // Replaces the value of key in section, or adds it at the end of that section.
  void Set(const std::string& section, const std::string& key, const std::string& value);

  // The whole file as text, sections in the order first seen.
  std::string Text() const;
  // Writes Text() to a temporary beside path and renames it into place, creating
  // missing parent folders; false with the system's reason on failure.
  bool Save(const std::string& path, std::string& error) const;

private:
  std::vector<TIniEntry> fEntries;
  std::vector<std::string> fProblems;
};

// The escaped forms, exposed for tests.
std::string IniEscapeValue(const std::string& value);
std::string IniUnescapeValue(const std::string& raw);
std::string IniEscapeKey(const std::string& key);
std::string IniUnescapeKey(const std::string& raw);

}  // namespace quire
