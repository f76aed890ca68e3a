/*
 * Checks how output file names are built. MakeOutputName fills a name template using settings that
 * ParseRunSettings has checked. MergeTarget joins the save folder with the merge file name.
 * SettingProblems refuses templates that could leave the folder, and TOutputNamer numbers repeated
 * claims of a name.
 */
#include <gtest/gtest.h>

#include "app/engine/naming.h"
#include "app/engine/batch.h"

namespace quire {
namespace {

// page is 1-based and counts toward total; padding stays a string, as the settings hold it.
struct NameCase {
  const char* input;
  const char* ext;
  int total;
  int page;
  const char* format;
  const char* padding;
  const char* expected;
};

TEST(MakeOutputName, FollowsTemplateAndPadding) {
  // Padding is a minimum width that never cuts digits: page 123 with padding "3" gives 123, and
  // "0" or "1" leave 7 unpadded. When total is 1, the template is dropped and only the base name
  // is used. Placeholders match in any letter case. A placeholder inside the input name is
  // expanded too, as "doc[pageno]" shows.
  const NameCase cases[] = {
      {"scan.tif", ".jpg", 12, 1, "[Filename] Page [PageNo]", "4", "scan Page 0001.jpg"},
      {"scan.tif", ".jpg", 12, 12, "[Filename] Page [PageNo]", "4", "scan Page 0012.jpg"},
      {"scan.tif", ".jpg", 12, 12, "[Filename] Page [PageNo]", "3", "scan Page 012.jpg"},
      {"scan.tif", ".jpg", 200, 123, "[Filename] Page [PageNo]", "3", "scan Page 123.jpg"},
      {"scan.tif", ".jpg", 12, 7, "[Filename] Page [PageNo]", "0", "scan Page 7.jpg"},
      {"scan.tif", ".jpg", 12, 7, "[Filename] Page [PageNo]", "1", "scan Page 7.jpg"},
      {"photo.jpeg", ".tif", 1, 1, "whatever [pageno]", "4", "photo.tif"},
      {"a.tif", ".png", 10, 3, "[FILENAME]-[pageno]-of-[TotalPages]", "2", "a-03-of-10.png"},
      {"a.tif", ".tif", 3, 2, "[Filename]", "4", "a.tif"},
      {"a.tif", ".tif", 3, 2, "   ", "4", "a Page 0002.tif"},  // blank: the default template
      {"doc[pageno].tif", ".tif", 3, 1, "[Filename] Page [PageNo]", "4", "doc0001 Page 0001.tif"},
      {"noext", ".png", 2, 2, "[Filename]_[PageNo]", "2", "noext_02.png"},
      {"  spaced.tif", ".tif", 2, 1, "  [Filename]  ", "1", "  spaced.tif"},
      // Characters outside any 8-bit code page survive in the name.
      {"Ελληνικά 文書.tif", ".png", 2, 2, "[Filename] Page [PageNo]", "4", "Ελληνικά 文書 Page 0002.png"},
  };
  for (const auto& c : cases) {
    TBatchSettings s;
    s.singlepagetiffnameformat = c.format;
    s.zeropadding = c.padding;
    EXPECT_EQ(MakeOutputName(c.input, c.ext, c.total, c.page, ParseRunSettings(s)), c.expected)
        << c.input << " " << c.format << " page " << c.page;
  }
}

TEST(MakeOutputName, BadPaddingIsRefusedAndAnEmptyOneReadsFour) {
  TBatchSettings s;
  s.zeropadding = "x";
  // A non-numeric padding fails while the settings are parsed, before any name is made.
  EXPECT_THROW(ParseRunSettings(s), ESettingError);
  s.zeropadding = "";
  // Empty padding reads as 4, and the unset format gives the default template.
  EXPECT_EQ(MakeOutputName("a.tif", ".tif", 2, 1, ParseRunSettings(s)), "a Page 0001.tif");
  try {
    StrToInt("abc");
  } catch (const EConvertError& e) {
    // The conversion message wraps the bad value in doubled single quotes.
    EXPECT_STREQ(e.what(), "''abc'' is not a valid integer value");
  }
}

TEST(MergeTarget, TrimsAndDefaults) {
  TBatchSettings s;
  s.savein = "/out";
  s.multitifffilename = "  book.tif \t";
  // Spaces and the tab are trimmed before the name is joined to the folder.
  EXPECT_EQ(MergeTarget(ParseRunSettings(s)), "/out/book.tif");
  s.multitifffilename = "   ";
  EXPECT_EQ(MergeTarget(ParseRunSettings(s)), "/out/merged.tif");
  s.savein = "/out/";
  s.multitifffilename = "book";
  // A trailing slash is not doubled, and no extension is added.
  EXPECT_EQ(MergeTarget(ParseRunSettings(s)), "/out/book");
  s.multitifffilename = "../book.tif";
  EXPECT_THROW(ParseRunSettings(s), ESettingError);
}

TEST(NameTemplate, PathSeparatorsAndParentStepsAreRefused) {
  const struct {
    const char* format;
    bool refused;
  } cases[] = {
      {"[Filename] Page [PageNo]", false}, {"", false},         {"a.b [PageNo]", false},
      {"../x_[pageno]", true},             {"sub/x", true},     {"x..[pageno]", true},
      {"/abs/[Filename]", true},           {"  ..  ", true},
  };
  for (const auto& c : cases) {
    TBatchSettings s;
    s.singlepagetiffnameformat = c.format;
    // Any ".." or "/" is refused, even when no separator follows it, as "x..[pageno]" shows.
    EXPECT_EQ(!SettingProblems(s).empty(), c.refused) << c.format;
  }
}

TEST(OutputNamer, EveryLaterClaimOfATakenNameIsNumbered) {
  TOutputNamer n;
  EXPECT_EQ(n.Claim("/o/a.tif"), "/o/a.tif");
  EXPECT_EQ(n.Claim("/o/a.tif"), "/o/a (2).tif");
  EXPECT_EQ(n.Claim("/o/a.tif"), "/o/a (3).tif");
  // Different spellings of one path share a count, and the number goes into the spelling that was
  // given.
  EXPECT_EQ(n.Claim("/o/./a.tif"), "/o/./a (4).tif");  // another spelling of the same file
  EXPECT_EQ(n.Claim("/o/noext"), "/o/noext");
  EXPECT_EQ(n.Claim("/o/noext"), "/o/noext (2)");
  // Reset forgets every claim, so the first name is free again.
  n.Reset();
  EXPECT_EQ(n.Claim("/o/a.tif"), "/o/a.tif");
}

}  // namespace
}  // namespace quire
