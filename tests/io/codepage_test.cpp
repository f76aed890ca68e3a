#include "io/codepage.h"

#include <gtest/gtest.h>

namespace quire {
namespace {

TEST(CodePage, Utf8ToWindows1252) {
  struct Case {
    std::string utf8, ansi;
  };
  const Case cases[] = {
      {"", ""},
      {"Copyright 2024", "Copyright 2024"},
      {"\xC2\xA9 M\xC3\xBCller \xE2\x82\xAC", "\xA9 M\xFCller \x80"},  // © Müller €
      {"\xE2\x80\x9Cq\xE2\x80\x9D", "\x93q\x94"},                     // curly quotes
      {"a\xC5\x82" "b", "a?b"},                                        // ł has no byte
      {"\xE6\x97\xA5\xE6\x9C\xAC", "??"},                               // two CJK characters
      {"\xF0\x9F\x98\x80!", "?!"},                                      // emoji, 4 bytes
      {"x\xFFy", "x?y"},                                                // malformed byte
      {"x\xE2\x82", "x?"},                                              // cut sequence
  };
  for (const Case& c : cases) EXPECT_EQ(WideToAnsi(c.utf8), c.ansi) << c.utf8;
}

TEST(CodePage, Windows1252ToUtf8) {
  EXPECT_EQ(AnsiToWide("\xA9 M\xFCller \x80"), "\xC2\xA9 M\xC3\xBCller \xE2\x82\xAC");
  EXPECT_EQ(AnsiToWide("a\x81z"), "a?z");  // unassigned byte
  std::string all;
  for (int c = 0x20; c < 0x80; ++c) all += static_cast<char>(c);
  EXPECT_EQ(AnsiToWide(all), all);
  EXPECT_EQ(WideToAnsi(AnsiToWide("\xE9t\xE9 \x9C")), "\xE9t\xE9 \x9C");
}

TEST(CodePage, Latin1ForPNGText) {
  struct Case {
    std::string utf8;
    bool fits;
    std::string latin1;
  };
  const Case cases[] = {
      {"", true, ""},
      {"\xC2\xA9 M\xC3\xBCller", true, "\xA9 M\xFCller"},  // (c) Muller: within Latin-1
      {"\xE2\x80\x94", false, ""},                        // an em dash is not (no C1 control)
      {"\xC5\x81\xC3\xB3" "d\xC5\xBA", false, ""},         // Polish
      {"\xE7\x8E\x8B", false, ""},                        // CJK
      {"x\xFFy", false, ""},                                // malformed
  };
  for (const Case& c : cases) {
    std::string out = "stale";
    EXPECT_EQ(WideToLatin1(c.utf8, out), c.fits) << c.utf8;
    EXPECT_EQ(out, c.latin1) << c.utf8;
    if (c.fits) {
      EXPECT_EQ(Latin1ToWide(out), c.utf8);
    }
  }
  EXPECT_EQ(Latin1ToWide("\x80\x97"), "\xC2\x80\xC2\x97");  // bytes are code points, not Windows-1252
}

TEST(CodePage, Utf16LittleEndian) {
  const std::string text = "A\xC3\xA9\xF0\x9F\x98\x80";  // A é 😀
  const std::vector<std::uint8_t> u16 = WideToUtf16LE(text);
  EXPECT_EQ(u16, (std::vector<std::uint8_t>{'A', 0, 0xE9, 0, 0x3D, 0xD8, 0x00, 0xDE}));
  EXPECT_EQ(Utf16LEToWide(u16.data(), u16.size()), text);
  // Stops at a NUL unit, ignores an odd last byte, replaces a lone surrogate.
  const std::uint8_t withNul[] = {'h', 0, 'i', 0, 0, 0, 'x', 0};
  EXPECT_EQ(Utf16LEToWide(withNul, sizeof withNul), "hi");
  const std::uint8_t odd[] = {'h', 0, 'i'};
  EXPECT_EQ(Utf16LEToWide(odd, sizeof odd), "h");
  const std::uint8_t lone[] = {0x3D, 0xD8, 'z', 0};
  EXPECT_EQ(Utf16LEToWide(lone, sizeof lone), "\xEF\xBF\xBDz");
}

}  // namespace
}  // namespace quire
