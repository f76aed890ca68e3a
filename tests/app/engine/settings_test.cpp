/*
 * Tests the batch settings engine and the file list helpers through their public functions. The
 * settings tests fill a TBatchSettings with texts and check two outcomes: ParseRunSettings turns
 * them into a typed TRunSettings, or it throws ESettingError with the same message SettingProblems
 * reports. They also check that StoredValue output reads back through ApplyStoredValues, and that
 * TakeLiveSettings copies only some fields into a run that was already parsed. The file list tests
 * cover splitting a path into a row, the extension filter, the count text and natural ordering.
 * They also run a recursive folder search over a scratch directory that the test builds and
 * removes.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "app/engine/filelist.h"
#include "app/engine/resize.h"
#include "app/engine/settings.h"

namespace quire {
namespace {

// Header items hold no value, so they are skipped. Every other item must hold its Default, and
// SettingAccepts must approve it with an empty message.
TEST(Settings, DefaultsMatchTheItemsAndParseToTheTypedDefaults) {
  TBatchSettings s;
  int stored = 0;
  for (const auto& item : SettingItems()) {
    if (item.Kind == skHeader) continue;
    const std::string* v = s.Value(item.Name);
    ASSERT_NE(v, nullptr) << item.Name;
    EXPECT_EQ(*v, item.Default) << item.Name;
    EXPECT_EQ(SettingAccepts(item, *v), "") << item.Name;
    if (item.StoreKey != nullptr) ++stored;
  }
  // Exactly 22 items carry a StoreKey. dotsperinch has none, so it is never written to or read
  // from a store.
  EXPECT_EQ(stored, 22);
  EXPECT_EQ(FindSettingItem("dotsperinch")->StoreKey, nullptr);
  // Untouched defaults must parse to a value-initialised TRunSettings, compared with ==.
  EXPECT_TRUE(ParseRunSettings(s) == TRunSettings{});
}

TEST(Settings, TextsParseToTypedValues) {
  TBatchSettings s;
  s.imageformat = kExtractPNG;
  s.tiffcompression = "CCITT G3";
  s.resizingmethod = "1/3x";
  s.samplingmethod = "ProjectBW";
  s.keepratioaspect = "true";
  // The leading blank is accepted here, as TryStrToInt accepts " 7" below.
  s.jpegquality = " 90";
  s.zeropadding = "";
  // Surrounding blanks are trimmed from the merge name. A blank-only name format falls back to
  // "[Filename] Page [PageNo]", and an empty pixel budget reads 1000.
  s.multitifffilename = "  book  ";
  s.singlepagetiffnameformat = " ";
  s.pixelbudget = "";
  const TRunSettings r = ParseRunSettings(s);
  EXPECT_EQ(r.Mode, omExtractPNG);
  EXPECT_EQ(r.Compression, ccG3);
  EXPECT_EQ(r.Resize, rm1of3);
  EXPECT_EQ(r.Filter, rfProjectBW);
  EXPECT_TRUE(r.KeepAspect);
  EXPECT_EQ(r.JPEGQuality, 90);
  EXPECT_EQ(r.ZeroPadding, 4);  // an empty field reads 4
  EXPECT_EQ(r.MergeName, "book");
  EXPECT_EQ(r.NameFormat, "[Filename] Page [PageNo]");
  EXPECT_EQ(r.PixelBudget, 1000);
  // Every filter name maps to its own filter; the same word in lower case is refused.
  std::set<int> filters;
  // The set size equals the choice count only if no two choice names parse to the same filter.
  for (const auto& name : FindSettingItem("samplingmethod")->Choices) {
    s.samplingmethod = name;
    filters.insert(ParseRunSettings(s).Filter);
  }
  EXPECT_EQ(filters.size(), FindSettingItem("samplingmethod")->Choices.size());
  // Choices match case, so "lanczos3" is refused although "Lanczos3" is a choice.
  s.samplingmethod = "lanczos3";
  EXPECT_THROW(ParseRunSettings(s), ESettingError);
}

// One wrong text per setting that can be wrong, with what the message must name.
struct WrongValue {
  const char* item;
  const char* text;
  const char* accepted;
};
// Each accepted text only needs to appear somewhere in the message, for example one listed choice
// or the number range.
const WrongValue kWrong[] = {
    {"imageformat", "Merge", "one of \"Merge to a Single Multipages TIFF\""},
    {"tiffcompression", "lzw", "\"LZW\""},
    {"classictiff", "yes", "true or false"},
    {"resizingmethod", "2/3x", "\"As Is\""},
    {"samplingmethod", "Sinc", "\"Lanczos3\""},
    {"keepratioaspect", "1", "true or false"},
    {"percentage", "500", "a whole number from 5 to 100"},
    {"jpegquality", "high", "a whole number from 10 to 100"},
    {"progressivejpeg", "on", "true or false"},
    {"dotsperinch", "0", "a whole number from 1 to 65535"},
    {"keepsourcedpi", "", "true or false"},
    {"singlepagetiffnameformat", "../[Filename]", "without \"/\" or \"..\""},
    {"zeropadding", "11", "a whole number from 0 to 10"},
    {"multitifffilename", "sub/book.tif", "a file name without \"/\""},
    {"keepdamaged", "TRUE", "true or false"},
    {"pixelbudget", "12abc", "a whole number from 1 to 2000000"},
    {"threads", "x2", "a whole number from 0 to 64"},
    {"reencode", "no", "true or false"},
    {"verifycopies", "-", "true or false"},
};

TEST(Settings, AWrongTextIsNamedWithItsSettingValueAndWhatIsAccepted) {
  // Only the one item under test is wrong, so exactly one problem is expected. ParseRunSettings
  // must throw with that identical message.
  for (const auto& c : kWrong) {
    TBatchSettings s;
    *s.Value(c.item) = c.text;
    const auto problems = SettingProblems(s);
    ASSERT_EQ(problems.size(), 1u) << c.item;
    const std::string caption = FindSettingItem(c.item)->Caption;
    EXPECT_EQ(problems[0].find("The setting \"" + caption + "\" cannot be \"" + std::string(c.text) + "\" (accepted: "), 0u)
        << problems[0];
    EXPECT_NE(problems[0].find(c.accepted), std::string::npos) << problems[0];
    try {
      ParseRunSettings(s);
      ADD_FAILURE() << c.item << " was taken";
    } catch (const ESettingError& e) {
      EXPECT_EQ(e.what(), problems[0]);
    }
  }
  // The pixel box sides are corrected to 0, as the resize step does, not refused.
  TBatchSettings s;
  // Neither side is validated. Both parse as 0, and CorrectSettings rewrites them to "0" while
  // leaving a valid "640" as it is.
  s.maxwidth = "abc";
  s.maxheight = "-20";
  EXPECT_TRUE(SettingProblems(s).empty());
  EXPECT_EQ(ParseRunSettings(s).MaxWidth, 0);
  CorrectSettings(s);
  EXPECT_EQ(s.maxwidth, "0");
  EXPECT_EQ(s.maxheight, "0");
  s.maxwidth = "640";
  CorrectSettings(s);
  EXPECT_EQ(s.maxwidth, "640");
}

TEST(Settings, StoredValuesRoundTripAndEachWrongOneWarnsOnceAndReadsItsDefault) {
  TBatchSettings a;
  a.imageformat = kExtractPNG;
  a.tiffcompression = "CCITT G4";
  a.samplingmethod = "ProjectBW";
  a.keepratioaspect = "true";
  // Non-ASCII text and a path with a trailing slash must survive the round trip unchanged.
  a.copyrighttag = "© Ünïcode";
  a.savein = "/tmp/out/";
  std::vector<std::pair<std::string, std::string>> values;
  for (const auto& item : SettingItems())
    if (item.StoreKey != nullptr) values.emplace_back(item.StoreKey, StoredValue(a, item));
  TBatchSettings b;
  // Values produced by StoredValue give no warnings and rebuild a settings object equal to a.
  EXPECT_TRUE(ApplyStoredValues(b, values, "/s.ini").empty());
  EXPECT_TRUE(a == b);

  // A store with a wrong value under every key that can hold one.
  values.clear();
  for (const auto& c : kWrong) {
    const TSettingItem* item = FindSettingItem(c.item);
    if (item->StoreKey == nullptr) continue;
    // Items stored by index get "17", which the test expects to be refused as an index. The other
    // items get their wrong text from kWrong.
    values.emplace_back(item->StoreKey, StoredByIndex(*item) ? "17" : c.text);
  }
  // Unlike in SettingProblems, a bad stored maxwidth warns.
  values.emplace_back("maxwidth.Value", "abc");
  // The unknown key is last and gives no warning, so warnings pair with values index by index over
  // all entries but the last.
  values.emplace_back("unknown.Value", "whatever");
  TBatchSettings c = a;
  const auto warnings = ApplyStoredValues(c, values, "/home/u/q.ini");
  ASSERT_EQ(warnings.size(), values.size() - 1);
  for (std::size_t i = 0; i + 1 < values.size(); ++i) {
    const auto& [key, text] = values[i];
    EXPECT_EQ(warnings[i].find("Warning: stored setting " + key + "=\"" + text + "\" in /home/u/q.ini is invalid"), 0u)
        << warnings[i];
    const TSettingItem* item = FindStoredItem(key);
    // By index: the first choice, as the window selects when nothing is; else the default.
    EXPECT_EQ(*c.Value(item->Name), StoredByIndex(*item) ? item->Choices.front() : item->Default) << key;
  }
  // Every value left after the warnings must parse.
  EXPECT_NO_THROW(ParseRunSettings(c));
}

TEST(Settings, OnlyTheLiveSettingsChangeDuringARun) {
  TBatchSettings s;
  TRunSettings run = ParseRunSettings(s);
  s.imageformat = kExtractJPEG;
  s.savein = "/elsewhere";
  s.multitifffilename = "other.tif";
  s.singlepagetiffnameformat = "[Filename]-[PageNo]";
  s.zeropadding = "2";
  s.threads = "3";
  s.copyrighttag = "(c) Q";
  s.tiffcompression = "Packbits";
  s.jpegquality = "40";
  s.pixelbudget = "abc";  // not accepted: the value in use stays
  TakeLiveSettings(run, s);
  EXPECT_EQ(run.Mode, omMerge);
  EXPECT_EQ(run.OutputFolder, "");
  EXPECT_EQ(run.MergeName, "merged.tif");
  EXPECT_EQ(run.NameFormat, "[Filename] Page [PageNo]");
  EXPECT_EQ(run.ZeroPadding, 4);
  EXPECT_EQ(run.Threads, 0);
  EXPECT_EQ(run.Copyright, "(c) Q");
  EXPECT_EQ(run.Compression, ccPackbits);
  EXPECT_EQ(run.JPEGQuality, 40);
  EXPECT_EQ(run.PixelBudget, 1000);
}

// Only leading blanks pass. "$1F" and "0x10" read as hexadecimal 31 and 16, and a value beyond int
// range is refused. The value is checked only when parsing succeeds.
TEST(Settings, StrToIntAcceptsWhatTheToolkitAccepts) {
  const struct {
    const char* text;
    bool ok;
    int value;
  } cases[] = {{"42", true, 42},  {" 7", true, 7},      {"-3", true, -3}, {"$1F", true, 31},
               {"0x10", true, 16}, {"", false, 0},      {"7 ", false, 0}, {"1.5", false, 0},
               {"abc", false, 0},  {"99999999999", false, 0}};
  for (const auto& c : cases) {
    int v = 0;
    EXPECT_EQ(TryStrToInt(c.text, v), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
}

TEST(FileList, RowsExtensionsAndCount) {
  // The path is split at the last slash, which stays on col_filepath, and FullPath joins the two
  // parts again.
  const TFileRow r = MakeFileRow("/data/scans/a b.TIF");
  EXPECT_EQ(r.col_filename, "a b.TIF");
  EXPECT_EQ(r.col_filepath, "/data/scans/");
  EXPECT_EQ(r.FullPath(), "/data/scans/a b.TIF");
  for (const char* ok : {"x.tif", "x.TIFF", "x.jpg", "x.JPE", "x.jpeg", "x.Png"})
    EXPECT_TRUE(IsListableImage(ok)) << ok;
  // "dir.tif/x" is refused because its final name has no extension.
  for (const char* no : {"x.txt", "x", "dir.tif/x", "x.gif"}) EXPECT_FALSE(IsListableImage(no)) << no;
  EXPECT_EQ(FileCountText(0), "The List is Empty");
  // Any non-zero count, even 1, reads "N Files"; only 0 gets the empty-list text.
  EXPECT_EQ(FileCountText(1), "1 Files");
  EXPECT_EQ(FileCountText(12), "12 Files");
}

TEST(FileList, NaturalOrderComparesNumbersByValueAndIgnoresCase) {
  // Digit runs compare by value, so scan2 < scan02b < scan10 and x9y10 < x10y1. Letters ignore
  // case, so a.png < B.png.
  const std::vector<std::string> sorted = {
      "a.png", "B.png", "scan1.tif", "scan2.tif", "scan02b.tif", "scan10.tif", "Scan11.tif",
      "scan100.tif", "x9y2.tif", "x9y10.tif", "x10y1.tif",
  };
  // Checking every ordered pair, including i == j, shows that the order is strict and total over
  // this list.
  for (std::size_t i = 0; i < sorted.size(); ++i)
    for (std::size_t j = 0; j < sorted.size(); ++j)
      EXPECT_EQ(NaturalLess(sorted[i], sorted[j]), i < j) << sorted[i] << " vs " << sorted[j];
  // Names equal but for case or leading zeros still get one fixed order.
  EXPECT_NE(NaturalLess("A.tif", "a.tif"), NaturalLess("a.tif", "A.tif"));
  // Each pair must come out in one fixed order: exactly one direction returns true.
  EXPECT_NE(NaturalLess("p01.tif", "p1.tif"), NaturalLess("p1.tif", "p01.tif"));
}

TEST(FileList, FolderSearchListsInNaturalOrder) {
  namespace fs = std::filesystem;
  // The process id keeps concurrent runs apart, and remove_all clears what an aborted run left
  // behind.
  const fs::path dir = fs::path(QP_TEST_TMP) / ("natural-" + std::to_string(getpid()));
  fs::remove_all(dir);
  for (const char* f : {"scan10.tif", "scan2.tif", "B.png", "a.png", "sub9/z.jpg", "sub10/y.jpg", "Sub2/x.jpg"}) {
    fs::create_directories((dir / f).parent_path());
    std::ofstream(dir / f) << "x";
  }
  // A link to a file that has gone is listed (the run then names it); one to a folder
  // is not searched, and a name the list does not take stays out.
  fs::create_symlink(dir / "gone.tif", dir / "scan3.tif");
  // The sub1 link points at Sub2, so Sub2/x.jpg must be found once and never through sub1.
  fs::create_directory_symlink(dir / "Sub2", dir / "sub1");
  fs::create_symlink(dir / "gone.txt", dir / "notes.txt");
  std::vector<std::string> found;
  SearchFolder(dir.string(), true, [&](const std::string& p) { found.push_back(fs::relative(p, dir).string()); });
  // Subfolders follow the same natural order: Sub2, then sub9, then sub10.
  EXPECT_EQ(found, (std::vector<std::string>{"a.png", "B.png", "scan2.tif", "scan3.tif", "scan10.tif", "Sub2/x.jpg",
                                             "sub9/z.jpg", "sub10/y.jpg"}));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace quire
