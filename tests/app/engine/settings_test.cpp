#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "app/engine/filelist.h"
#include "app/engine/resize.h"
#include "app/engine/settings.h"

namespace quire {
namespace {

TEST(Settings, DefaultsMatchTheItems) {
  TBatchSettings s;
  for (const auto& item : SettingItems()) {
    if (item.Kind == skHeader) continue;
    const std::string* v = s.Value(item.Name);
    ASSERT_NE(v, nullptr) << item.Name;
    EXPECT_EQ(*v, item.Default) << item.Name;
    if (item.Kind == skDropDown) {
      EXPECT_GE(ChoiceIndex(item.Name, *v), 0) << item.Name;
    }
  }
  EXPECT_EQ(StoredKeys().size(), 21u);
  for (const auto& k : StoredKeys()) EXPECT_STRNE(k.Item, "dotsperinch");
}

TEST(Settings, StoredValuesRoundTripAndBadIndexFallsBack) {
  TBatchSettings a;
  a.imageformat = kExtractPNG;
  a.tiffcompression = "CCITT G4";
  a.samplingmethod = "ProjectBW";
  a.keepratioaspect = "true";
  a.copyrighttag = "© Ünïcode";
  a.savein = "/tmp/out/";
  TBatchSettings b;
  for (const auto& k : StoredKeys()) ApplyStoredValue(b, k, StoredValue(a, k));
  for (const auto& k : StoredKeys()) EXPECT_EQ(*b.Value(k.Item), *a.Value(k.Item)) << k.Key;

  const TStoredKey* mode = nullptr;
  for (const auto& k : StoredKeys())
    if (std::string(k.Key) == "imageformat.ItemIndex") mode = &k;
  ASSERT_NE(mode, nullptr);
  for (const char* bad : {"-1", "17", "abc"}) {
    ApplyStoredValue(b, *mode, bad);
    EXPECT_EQ(b.imageformat, kMergeMode) << bad;
  }
}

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

TEST(Resize, FilterNamesAreExact) {
  EXPECT_EQ(FilterFromName("Lanczos3"), rfLanczos3);
  EXPECT_EQ(FilterFromName("lanczos3"), rfNone);
  EXPECT_EQ(FilterFromName("ProjectWB"), rfProjectWB);
  EXPECT_EQ(FilterFromName("FastLinear"), rfFastLinear);
  for (const auto& name : FindSettingItem("samplingmethod")->Choices)
    if (name != "None") {
      EXPECT_NE(FilterFromName(name), rfNone) << name;
    }
}

TEST(Resize, BadOrNegativeBoxBecomesZero) {
  TBatchSettings s;
  s.maxwidth = "abc";
  s.maxheight = "-20";
  CheckBoxSettings(s);
  EXPECT_EQ(s.maxwidth, "0");
  EXPECT_EQ(s.maxheight, "0");
  s.maxwidth = "640";
  CheckBoxSettings(s);
  EXPECT_EQ(s.maxwidth, "640");
}

TEST(FileList, RowsExtensionsAndCount) {
  const TFileRow r = MakeFileRow("/data/scans/a b.TIF");
  EXPECT_EQ(r.col_filename, "a b.TIF");
  EXPECT_EQ(r.col_filepath, "/data/scans/");
  EXPECT_EQ(r.FullPath(), "/data/scans/a b.TIF");
  for (const char* ok : {"x.tif", "x.TIFF", "x.jpg", "x.JPE", "x.jpeg", "x.Png"})
    EXPECT_TRUE(IsListableImage(ok)) << ok;
  for (const char* no : {"x.txt", "x", "dir.tif/x", "x.gif"}) EXPECT_FALSE(IsListableImage(no)) << no;
  EXPECT_EQ(FileCountText(0), "The List is Empty");
  EXPECT_EQ(FileCountText(1), "1 Files");
  EXPECT_EQ(FileCountText(12), "12 Files");
}

TEST(FileList, NaturalOrderComparesNumbersByValueAndIgnoresCase) {
  const std::vector<std::string> sorted = {
      "a.png", "B.png", "scan1.tif", "scan2.tif", "scan02b.tif", "scan10.tif", "Scan11.tif",
      "scan100.tif", "x9y2.tif", "x9y10.tif", "x10y1.tif",
  };
  for (std::size_t i = 0; i < sorted.size(); ++i)
    for (std::size_t j = 0; j < sorted.size(); ++j)
      EXPECT_EQ(NaturalLess(sorted[i], sorted[j]), i < j) << sorted[i] << " vs " << sorted[j];
  // Names equal but for case or leading zeros still get one fixed order.
  EXPECT_NE(NaturalLess("A.tif", "a.tif"), NaturalLess("a.tif", "A.tif"));
  EXPECT_NE(NaturalLess("p01.tif", "p1.tif"), NaturalLess("p1.tif", "p01.tif"));
}

TEST(FileList, FolderSearchListsInNaturalOrder) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::path(QP_TEST_TMP) / ("natural-" + std::to_string(getpid()));
  fs::remove_all(dir);
  for (const char* f : {"scan10.tif", "scan2.tif", "B.png", "a.png", "sub9/z.jpg", "sub10/y.jpg", "Sub2/x.jpg"}) {
    fs::create_directories((dir / f).parent_path());
    std::ofstream(dir / f) << "x";
  }
  // A link to a file that has gone is listed (the run then names it); one to a folder
  // is not searched, and a name the list does not take stays out.
  fs::create_symlink(dir / "gone.tif", dir / "scan3.tif");
  fs::create_directory_symlink(dir / "Sub2", dir / "sub1");
  fs::create_symlink(dir / "gone.txt", dir / "notes.txt");
  std::vector<std::string> found;
  SearchFolder(dir.string(), true, [&](const std::string& p) { found.push_back(fs::relative(p, dir).string()); });
  EXPECT_EQ(found, (std::vector<std::string>{"a.png", "B.png", "scan2.tif", "scan3.tif", "scan10.tif", "Sub2/x.jpg",
                                             "sub9/z.jpg", "sub10/y.jpg"}));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace quire
