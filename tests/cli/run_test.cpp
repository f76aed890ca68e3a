// Runs of quirepage-batch: merge, extract, folders, settings files, files kept safe.
#include "tests/cli/cli_fixture.h"

#include "app/engine/settings.h"

namespace quire {
namespace {

// ---- exit status 2 ---------------------------------------------------------------

TEST_F(CliRun, UsageAndSettingErrorsExitTwoWithOneLineAndWriteNothing) {
  // Gray is called with a file name, a page count and a tag, the same two numbers that GrayValue
  // takes later to give a page's expected gray level. Here it gives a real two-page input that
  // must never be processed, because every case has an error that ends the run first.
  const std::string good = Gray("good.tif", 2, 0);
  // A plain-text file with a .tif-less name, given directly as an input in one of the cases below.
  std::ofstream(in / "notes.txt") << "text";
  const std::string missing = (in / "missing.tif").string();
  const std::string o = out.string();
  // One refused command line: its arguments, an optional INI body to store beforehand, and a piece
  // of text that the single stderr line must contain.
  struct Case {
    Args args;
    const char* store;  // INI body, or nullptr for no store
    const char* mention;
  };
  // Every case must end the same way: exit status 2, nothing on stdout, exactly one stderr line
  // that starts with "quirepage-batch: " and names the cause, and no output folder created.
  const std::vector<Case> cases = {
      {{"--out", o, missing}, nullptr, "missing.tif"},
      {{"--out", o, good, missing}, nullptr, "missing.tif"},  // checked before the good one runs
      {{"--out", o}, nullptr, "INPUT"},
      {{good}, nullptr, "-o DIR"},                            // no output anywhere
      {{"--out", o, (in / "notes.txt").string()}, nullptr, "notes.txt"},
      {{"--out", o, "--compression", "zip", good}, nullptr, "none, g3, g4, jpeg, packbits, lzw"},
      {{"--out", o, "--bogus", good}, nullptr, "--bogus"},
      {{"--out", o, good, "--dpi"}, nullptr, "--dpi"},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    // Clears the settings home before each case so that a store written for an earlier case cannot
    // change this one. The error_code overload keeps a missing folder from throwing.
    fs::remove_all(ConfigHome(), ec);
    // A store is written only when the case gives an INI body. Every case in this table passes
    // nullptr, so the command line alone must cause the error.
    if (c.store != nullptr) WriteStore(c.store);
    const RunResult r = Run(c.args);
    // Labels any failure below with the text the case expects, so the failing case can be told
    // apart inside the loop.
    SCOPED_TRACE(c.mention);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.out, "");
    const auto lines = Lines(r.err);
    // ASSERT rather than EXPECT, so lines[0] is never read when stderr is empty. A failure here
    // also ends the whole test, not just this case.
    ASSERT_EQ(lines.size(), 1u) << r.err;
    // rfind with a start position of 0 can only match at the front, so comparing the result with 0
    // is a starts-with check.
    EXPECT_EQ(lines[0].rfind("quirepage-batch: ", 0), 0u) << r.err;
    EXPECT_NE(lines[0].find(c.mention), std::string::npos) << r.err;
    // The output folder must not exist afterwards, so the error has to be found before anything is
    // created.
    EXPECT_FALSE(fs::exists(out)) << "something was written";
  }
}

// Help goes to stdout, starts with the usage line, lists the --compression option and exits 0 with
// an empty stderr.
TEST_F(CliRun, HelpPrintsUsageAndExitsZero) {
  const RunResult r = Run({"--help"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out.rfind("usage: quirepage-batch", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("--compression"), std::string::npos);
  EXPECT_EQ(r.err, "");
}

// ---- merge -----------------------------------------------------------------------

TEST_F(CliRun, MergeKeepsInputAndPageOrderLogsInOrderAndStartsAfreshEachRun) {
  // a has three pages with tag 1 and b has two with tag 2. They are passed as b then a, so page
  // order must follow the command line, not the names.
  const std::string a = Gray("a.tif", 3, 1), b = Gray("b.tif", 2, 2);
  const Args args = {"--out", out.string(), "--dpi", "300", "--copyright", "(c) Quire", b, a};
  RunResult r = Run(args);
  ASSERT_EQ(r.code, 0) << r.err;
  // One "Processing" line per page in input order, then the save line and "All Done.", each on its
  // own stdout line.
  EXPECT_EQ(Lines(r.out), (std::vector<std::string>{"Processing b.tif Page 1", "Processing b.tif Page 2",
                                                    "Processing a.tif Page 1", "Processing a.tif Page 2",
                                                    "Processing a.tif Page 3", "Merging and Saving merged.tif",
                                                    "All Done."}));
  EXPECT_EQ(r.err, "");  // stderr is no terminal here: no progress bar
  // A second run replaces the file instead of appending to it.
  r = Run({"--quiet", "--out", out.string(), "--dpi", "300", "--copyright", "(c) Quire", b, a});
  ASSERT_EQ(r.code, 0) << r.err;
  // --quiet leaves stdout empty when nothing fails.
  EXPECT_EQ(r.out, "");  // nothing but failures and warnings
  EXPECT_EQ(r.err, "");
  // Only the target remains: no temporary and no second numbered copy.
  EXPECT_EQ(Files(out), std::vector<std::string>{"merged.tif"});
  const auto pages = ReadPages((out / "merged.tif").string());
  // Five pages means the second run started fresh. Two appended runs would give ten.
  ASSERT_EQ(pages.size(), 5u);
  // Each row is the page's index within its source file and that source's tag. b's two pages come
  // first because b was listed first.
  const int expected[5][2] = {{0, 2}, {1, 2}, {0, 1}, {1, 1}, {2, 1}};  // (page, tag)
  for (std::size_t i = 0; i < 5; ++i) {
    // The gray inputs are 16 by 8 pixels, and the merge must keep that size.
    ASSERT_EQ(pages[i].w, 16u);
    ASSERT_EQ(pages[i].h, 8u);
    ASSERT_FALSE(pages[i].rgba.empty());
    // TIFFGetR takes the red byte of a packed RGBA pixel. For a gray page it equals the gray
    // level, which GrayValue derives from (page, tag).
    EXPECT_EQ(TIFFGetR(pages[i].At(3, 4)), GrayValue(expected[i][0], expected[i][1])) << "page " << i;
    EXPECT_FLOAT_EQ(pages[i].xres, 300.0f);
    EXPECT_EQ(pages[i].copyright, "(c) Quire");
  }
  // The merged file must also pass tiffinfo without complaint, beyond being readable by ReadPages.
  ExpectTiffinfoClean(out / "merged.tif");
}

// Two bad inputs among two good ones: the bad ones are reported, and the good ones are still
// merged in order.
TEST_F(CliRun, DamagedTiffAmongInputsExitsOneAndTheOthersAreMerged) {
  const std::string a = Gray("a.tif", 2, 1), c = Gray("c.tif", 1, 3);
  // operator<< with a char pointer stops at the first NUL, so only the three bytes "II*" reach the
  // file. That is why the expected reason is a header that ends early.
  std::ofstream(in / "b.tif", std::ios::binary) << "II*\0this is no TIFF at all";
  // A real TIFF whose strips are cut off.
  const std::string cut = Gray("d.tif", 1, 4);
  // Cutting the real TIFF to 20 bytes keeps its header but loses what the first page directory
  // needs.
  fs::resize_file(cut, 20);
  const RunResult r = Run({"--out", out.string(), a, (in / "b.tif").string(), cut, c});
  // Exit 1 means the run went on but something failed. Usage errors exit 2 instead.
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  // Each failure shows on stderr with its reason.
  // Each names its file as it was given.
  EXPECT_NE(r.err.find("Cannot read " + (in / "b.tif").string() + " page 1: the file ends inside the TIFF header\n"),
            std::string::npos) << r.err;
  // Paths in the messages are spelled as they were given on the command line, so the test builds
  // them from the same strings it passed.
  EXPECT_NE(r.err.find("Cannot read " + cut + " page 1: the first page directory cannot be read\n"), std::string::npos)
      << r.err;
  // A merge with failures still ends its stdout with the save line, with no "All Done." after it.
  EXPECT_EQ(Lines(r.out).back(), "Merging and Saving merged.tif");
  // 3 written is a's two pages plus c's one. 2 failed is one page each for b.tif and d.tif.
  EXPECT_EQ(Lines(r.err).back(), "Done, with failures: 3 written, 2 failed.");
  const auto pages = ReadPages((out / "merged.tif").string());
  // Only the good pages are merged: a's pages 0 and 1 with tag 1, then c's page 0 with tag 3.
  ASSERT_EQ(pages.size(), 3u);
  EXPECT_EQ(TIFFGetR(pages[0].At(0, 0)), GrayValue(0, 1));
  EXPECT_EQ(TIFFGetR(pages[1].At(0, 0)), GrayValue(1, 1));
  EXPECT_EQ(TIFFGetR(pages[2].At(0, 0)), GrayValue(0, 3));
}

// 203 is not a multiple of 8, so each bilevel row ends in a partly used byte. Bit-packing errors
// at the row end would show as wrong pixels.
TEST_F(CliRun, G4MergeOfBilevelPages) {
  const std::uint32_t w = 203, h = 61;  // width not a multiple of 8
  // p gives three bilevel pages and q gives one, all the same size.
  WriteTiff((in / "p.tif").string(), kBilevel, 3, 0, w, h);
  WriteTiff((in / "q.tif").string(), kBilevel, 1, 0, w, h);
  const RunResult r =
      Run({"--out", out.string(), "--compression", "g4", (in / "p.tif").string(), (in / "q.tif").string()});
  // Exit 0 is required, with the whole output shown if it is not.
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  const fs::path merged = out / "merged.tif";
  ExpectTiffinfoClean(merged);
  const auto pages = ReadPages(merged.string());
  ASSERT_EQ(pages.size(), 4u);
  // The page index within its source file for each merged page: p's pages 0 to 2, then q's page 0.
  const int source[4] = {0, 1, 2, 0};
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    // --compression g4 must give CCITT Group 4 with one bit per sample on every page.
    EXPECT_EQ(pages[i].compression, COMPRESSION_CCITTFAX4);
    EXPECT_EQ(pages[i].bits, 1);
    ASSERT_EQ(pages[i].w, w);
    ASSERT_EQ(pages[i].h, h);
    ASSERT_FALSE(pages[i].rgba.empty());
    // Counts the pixels whose colour disagrees with the pattern. One count per pixel makes the
    // failure show how much went wrong.
    int wrong = 0;
    for (std::uint32_t y = 0; y < h; ++y)
      for (std::uint32_t x = 0; x < w; ++x)
        wrong += (TIFFGetR(pages[i].At(x, y)) == 0) != BilevelBlack(x, y, source[i]);
    EXPECT_EQ(wrong, 0);
  }
}

// An RGB merge at an odd size, 37 by 23, where one input is already LZW-coded.
TEST_F(CliRun, LzwMergeOfRgbPages) {
  const std::uint32_t w = 37, h = 23;
  WriteTiff((in / "r.tif").string(), kRgb, 2, 0, w, h);
  // LZW with the horizontal predictor on the way in too.
  WriteTiff((in / "s.tif").string(), kRgb, 1, 0, w, h, COMPRESSION_LZW);
  // The --compression=lzw spelling, with an equals sign, must work as well as the separate-word
  // form used elsewhere.
  const RunResult r =
      Run({"--out", out.string(), "--compression=lzw", (in / "r.tif").string(), (in / "s.tif").string()});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  const fs::path merged = out / "merged.tif";
  ExpectTiffinfoClean(merged);
  const auto pages = ReadPages(merged.string());
  ASSERT_EQ(pages.size(), 3u);
  // r's pages 0 and 1, then s's page 0.
  const int source[3] = {0, 1, 0};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    // Every page comes out as LZW with three 8-bit samples per pixel, whatever coding its source
    // had.
    EXPECT_EQ(pages[i].compression, COMPRESSION_LZW);
    EXPECT_EQ(pages[i].spp, 3);
    EXPECT_EQ(pages[i].bits, 8);
    ASSERT_EQ(pages[i].w, w);
    ASSERT_EQ(pages[i].h, h);
    ASSERT_FALSE(pages[i].rgba.empty());
    int wrong = 0;
    for (std::uint32_t y = 0; y < h; ++y)
      for (std::uint32_t x = 0; x < w; ++x) {
        const std::uint32_t px = pages[i].At(x, y);
        // A pixel counts once as wrong if any of its three channels differs from RgbSample for
        // that position, channel and source page.
        wrong += TIFFGetR(px) != RgbSample(x, y, 0, source[i]) || TIFFGetG(px) != RgbSample(x, y, 1, source[i]) ||
                 TIFFGetB(px) != RgbSample(x, y, 2, source[i]);
      }
    EXPECT_EQ(wrong, 0);
  }
}

// ---- extract and dry run ---------------------------------------------------------

TEST_F(CliRun, ExtractNamesPagesByTemplateAndDryRunPlansTheSameNames) {
  // a has three pages. one.tif and sub/one.tif have the same file name in different folders, so
  // their outputs must not collide.
  const std::string a = Gray("a.tif", 3, 1);
  const std::string one = Gray("one.tif", 1, 2);
  const std::string twin = Gray("sub/one.tif", 1, 3);  // same name from another folder
  // A stamped resolution: the pages have none, which the plan would otherwise note.
  const Args common = {"--out", out.string(), "--mode", "tiff", "--name-format", "[Filename]-[PageNo]of[TotalPages]",
                       "--zero-padding", "2", "--dpi", "150"};
  // The dry run uses the same options and inputs as the real run below, so the two outputs can be
  // compared name for name.
  Args dry = common;
  for (const auto& x : {std::string("--dry-run"), a, one, twin}) dry.push_back(x);
  const RunResult plan = Run(dry);
  ASSERT_EQ(plan.code, 0) << plan.err;
  // The plan prints full output paths, so the expected lines are built on the output folder plus a
  // slash.
  const std::string o = out.string() + "/";
  // The settings in effect come first, then a blank line and the plan.
  auto planLines = Lines(plan.out);
  // The plan starts with a settings block ended by an empty line. Finding that line is what lets
  // the block be dropped.
  const auto blank = std::find(planLines.begin(), planLines.end(), "");
  ASSERT_NE(blank, planLines.end()) << plan.out;
  EXPECT_EQ(planLines.front(), "Settings in effect:");
  // Drops the settings block and the blank line, leaving only the per-input plan.
  planLines.erase(planLines.begin(), blank + 1);
  // With padding 2, the template gives a-01of03 for page 1 of 3. As expected here, the one-page
  // inputs are named by their file name alone, and the second one.tif gets " (2)" so it does not
  // collide with the first.
  EXPECT_EQ(planLines, (std::vector<std::string>{
                                 a + ": 3 pages", "  page 1 -> " + o + "a-01of03.tif", "  page 2 -> " + o + "a-02of03.tif",
                                 "  page 3 -> " + o + "a-03of03.tif", one + ": 1 page", "  page 1 -> " + o + "one.tif",
                                 twin + ": 1 page", "  page 1 -> " + o + "one (2).tif"}));
  // A dry run must not even create the output folder.
  EXPECT_FALSE(fs::exists(out)) << "a dry run wrote something";

  Args real = common;
  for (const auto& x : {a, one, twin}) real.push_back(x);
  const RunResult r = Run(real);
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(Files(out), (std::vector<std::string>{"a-01of03.tif", "a-02of03.tif", "a-03of03.tif", "one (2).tif",
                                                  "one.tif"}));
  // Maps each file written to the (page, tag) pair its pixel must come from. "one (2).tif" holds
  // the sub-folder copy, tag 3.
  const struct {
    const char* name;
    int page, tag;
  } expected[] = {{"a-01of03.tif", 0, 1}, {"a-02of03.tif", 1, 1}, {"a-03of03.tif", 2, 1}, {"one.tif", 0, 2},
                  {"one (2).tif", 0, 3}};
  for (const auto& e : expected) {
    const auto pages = ReadPages((out / e.name).string());
    ASSERT_EQ(pages.size(), 1u) << e.name;
    ASSERT_FALSE(pages[0].rgba.empty()) << e.name;
    // The pixel at (1,1) identifies the source page through GrayValue.
    EXPECT_EQ(TIFFGetR(pages[0].At(1, 1)), GrayValue(e.page, e.tag)) << e.name;
  }
  // The save log names outputs by file name only, not by full path.
  EXPECT_NE(r.out.find("Saving a-02of03.tif"), std::string::npos) << r.out;
}

TEST_F(CliRun, KeepDpiSaysWhichPagesTakeTheDpiSettingForWantOfTheirOwn) {
  // The check below needs an input with no resolution of its own.
  const std::string png = (dir / "nophys.png").string();  // ImageMagick writes no pHYs
  // The test needs ImageMagick's convert on the PATH. If convert fails, the test stops here.
  ASSERT_EQ(std::system(("convert -size 8x8 xc:gray '" + png + "'").c_str()), 0);
  // With --keep-dpi, a page keeps its own resolution if it has one. This PNG has none, so the
  // --dpi value of 72 must be used and reported.
  const Args common = {"--out", out.string(), "--mode", "png", "--keep-dpi", "--dpi", "72", png};
  Args dry = common;
  // --dry-run is put first this time, so the option is accepted anywhere in the arguments.
  dry.insert(dry.begin(), "--dry-run");
  const RunResult plan = Run(dry);
  ASSERT_EQ(plan.code, 0) << plan.err;
  // The plan notes, beside the page, that it lacks a resolution and which dpi it will get.
  EXPECT_NE(plan.out.find("  page 1 -> " + (out / "nophys.png").string() + " (no resolution of its own: 72 dpi)"),
            std::string::npos)
      << plan.out;
  const RunResult r = Run(common);
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  // The real run's note may go to stdout or to stderr, so both are searched together.
  EXPECT_NE((r.out + r.err).find("nophys.png: no resolution of its own, written at 72 dpi"), std::string::npos)
      << r.out << r.err;
}

// A table of extract modes, with one row for PNG, giving the extension and the leading bytes each
// output must have.
TEST_F(CliRun, ExtractToPngWritesPng) {
  const std::string a = Gray("a.tif", 2, 1);
  const struct {
    const char* mode;
    const char* ext;
    std::string magic;
  } cases[] = {{"png", ".png", "\x89PNG"}};
  for (const auto& c : cases) {
    const fs::path o = out / c.mode;
    // --zero-padding 0 leaves page numbers unpadded, giving "a Page 1" rather than the padded
    // default such as "a Page 0001".
    const RunResult r = Run({"--out", o.string(), "--mode", c.mode, "--zero-padding", "0", a});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    const std::string first = std::string("a Page 1") + c.ext, second = std::string("a Page 2") + c.ext;
    EXPECT_EQ(Files(o), (std::vector<std::string>{first, second}));
    // Only the leading bytes are compared, which proves the content is PNG and not just the
    // extension.
    EXPECT_EQ(ReadFile(o / first).substr(0, c.magic.size()), c.magic);
  }
}

// ---- folders ---------------------------------------------------------------------

TEST_F(CliRun, FolderInputTakesImagesByExtensionAndSubFoldersOnlyWhenRecursive) {
  // One page with tag 1, placed at the top of the folder that is given as input.
  Gray("a.tif", 1, 1);
  Gray("b.TIF", 2, 2);  // the extension's case does not matter
  Gray("d.tiff", 1, 4);
  Gray("sub/c.tif", 1, 3);
  // Two files that must not be taken: one of another type, and one whose name only contains ".tif"
  // without ending in it.
  std::ofstream(in / "notes.txt") << "not an image";
  std::ofstream(in / "x.tif.bak") << "not an image";

  // Without --recursive, only the top-level images are merged: a, then b's two pages, then d. The
  // sub-folder's c.tif is not included.
  RunResult r = Run({"--out", out.string(), in.string()});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  auto pages = ReadPages((out / "merged.tif").string());
  std::vector<int> got;
  // An unreadable page is recorded as -1, so the positions of the other pages still line up with
  // the expected list.
  for (const auto& p : pages) got.push_back(p.rgba.empty() ? -1 : static_cast<int>(TIFFGetR(p.At(0, 0))));
  EXPECT_EQ(got, (std::vector<int>{GrayValue(0, 1), GrayValue(0, 2), GrayValue(1, 2), GrayValue(0, 4)}));

  // With --recursive, c.tif from the sub-folder is added after all the top-level files.
  r = Run({"--out", out.string(), "--recursive", in.string()});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  pages = ReadPages((out / "merged.tif").string());
  got.clear();
  for (const auto& p : pages) got.push_back(p.rgba.empty() ? -1 : static_cast<int>(TIFFGetR(p.At(0, 0))));
  EXPECT_EQ(got, (std::vector<int>{GrayValue(0, 1), GrayValue(0, 2), GrayValue(1, 2), GrayValue(0, 4),
                                   GrayValue(0, 3)}));

  // Files of other types are counted in one line.
  EXPECT_EQ(r.err, "Warning: " + in.string() + ": 2 files of another type skipped\n");
  // A folder that gives nothing is an error naming it, before anything is written; a
  // link whose file is gone fails the run.
  fs::create_directories(dir / "empty");
  // A folder holding only a non-image, which the error below must count as "1 file of another
  // type".
  std::ofstream(dir / "empty" / "readme.txt") << "no image";
  // One empty folder among good inputs refuses the whole run with exit 2, and out2 is never
  // created.
  r = Run({"--out", (dir / "out2").string(), in.string(), (dir / "empty").string()});
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.err.find((dir / "empty").string() + ": no .tif, .tiff, .jpg, .jpe, .jpeg or .png file in this folder "
                       "(1 file of another type)"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(dir / "out2"));
  // A symbolic link in the folder whose target does not exist. It ends in .tif, so it is taken as
  // an input and then fails.
  fs::create_symlink(dir / "gone.tif", in / "e.tif");
  r = Run({"--out", out.string(), in.string()});
  // The broken link gives exit 1, not 2: it is found while reading, after the run has started.
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_NE(r.err.find("e.tif"), std::string::npos) << r.err;
  // The four good pages are still merged despite the broken link.
  EXPECT_EQ(ReadPages((out / "merged.tif").string()).size(), 4u);
}

// ---- the settings store ----------------------------------------------------------

TEST_F(CliRun, WindowSettingsApplyOnlyWhenAskedAndAreNeverSavedBack) {
  // A two-page gray input for the store tests.
  const std::string a = Gray("a.tif", 2, 1);
  // A baseline run without any store, kept byte for byte to compare against later.
  RunResult r = Run({"-o", out.string(), a});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  const std::string plain = ReadFile(out / "merged.tif");
  // The output is removed so the next run starts from an empty folder.
  fs::remove_all(out);
  // What the window saves: every key, extract to JPEG at quality 40, a quarter of the size.
  WriteStore("imageformat.ItemIndex=2\njpegquality.Value=40\nresizingmethod.ItemIndex=6\n"
             "tiffcompression.ItemIndex=4\ncopyrighttag.Value=stored\nsavein.Text=" + (dir / "stored-out").string() +
             "\nmultitifffilename.Value=book.tif\n");
  // The store's bytes, kept so the test can later prove no run wrote back to it.
  const std::string before = ReadFile(StorePath());
  // A store exists now, but without --window-settings it must not be read. The output must match
  // the baseline exactly.
  r = Run({"-o", out.string(), a});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(Files(out), std::vector<std::string>{"merged.tif"});
  EXPECT_TRUE(ReadFile(out / "merged.tif") == plain) << "the window's settings changed a plain run";

  // Asked for, they apply; options still win, for this run only.
  r = Run({"--window-settings", "-m", "merge", a});
  // With --window-settings and no -o, the output folder and merge file name both come from the
  // store's savein.Text and multitifffilename.Value.
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  auto pages = ReadPages((dir / "stored-out" / "book.tif").string());
  ASSERT_EQ(pages.size(), 2u);
  // tiffcompression.ItemIndex=4 must give PackBits. The dry-run test below shows the same index as
  // "--compression packbits".
  EXPECT_EQ(pages[0].compression, COMPRESSION_PACKBITS);
  EXPECT_EQ(pages[0].copyright, "stored");
  // A width of 4 from the 16-pixel source is the quarter size that the stored resize setting asks
  // for.
  EXPECT_EQ(pages[0].w, 4u);
  r = Run({"--window-settings", "-m", "merge", "-o", (out / "other.tif").string(), "-c", "none", "--copyright", "given",
           "--resize", "as-is", a});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  pages = ReadPages((out / "other.tif").string());
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(pages[0].compression, COMPRESSION_NONE);
  EXPECT_EQ(pages[0].copyright, "given");
  // --resize as-is keeps the source width of 16.
  EXPECT_EQ(pages[0].w, 16u);
  // Neither run changed the store's bytes.
  EXPECT_EQ(ReadFile(StorePath()), before);
  // Nothing else was created under the settings home; the store file is the only file there.
  EXPECT_EQ(Files(ConfigHome()), std::vector<std::string>{"quirepage2/quirepage2.ini"});
}

// A 400-dpi Group 4 fax, made by ImageMagick, merged with the defaults: still Group 4,
// still 400 dpi, the same pixels, no copyright stamped.
TEST_F(CliRun, DefaultsKeepEachPagesCodingAndResolution) {
  // A three-page bilevel fax at 400 dpi, stored as Group 4.
  const fs::path fax = in / "fax.tif";
  const std::string make = "convert -size 1728x300 xc:white -fill black -draw 'rectangle 100,40 900,120' "
                           "\\( -size 1728x300 xc:white -fill black -draw 'circle 500,150 560,150' \\) "
                           "\\( -size 1728x300 xc:white -fill black -draw 'rectangle 10,10 30,290' \\) "
                           "-type bilevel -density 400 -units PixelsPerInch -compress Group4 " + Quote(fax.string());
  // This test also needs ImageMagick's convert to build its input.
  ASSERT_EQ(std::system(make.c_str()), 0);
  // The source pages are read first so their decoded pixels can be compared one for one with the
  // merged pages.
  const auto source = ReadPages(fax.string());
  ASSERT_EQ(source.size(), 3u);
  ASSERT_EQ(source[0].compression, COMPRESSION_CCITTFAX4);
  // The merge uses the defaults only, with the target named directly by -o.
  const RunResult r = Run({"-o", (out / "fax-merged.tif").string(), fax.string()});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  const auto pages = ReadPages((out / "fax-merged.tif").string());
  ASSERT_EQ(pages.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(pages[i].compression, COMPRESSION_CCITTFAX4);
    EXPECT_FLOAT_EQ(pages[i].xres, 400.0f);
    EXPECT_EQ(pages[i].copyright, "");
    // The decoded RGBA buffers must be identical, so nothing was lost in the re-coding.
    EXPECT_TRUE(pages[i].rgba == source[i].rgba);
  }
  // The merged file may be at most 2048 bytes larger than the source, which could not hold if the
  // pages were stored uncompressed.
  EXPECT_LT(fs::file_size(out / "fax-merged.tif"), fs::file_size(fax) + 2048);
  // Asked for, a resolution is stamped.
  const RunResult stamped = Run({"-o", (out / "fax-300.tif").string(), "--dpi", "300", fax.string()});
  // An explicit --dpi is stamped over the page's own 400 dpi.
  ASSERT_EQ(stamped.code, 0) << stamped.err;
  EXPECT_FLOAT_EQ(ReadPages((out / "fax-300.tif").string()).at(0).xres, 300.0f);
}

// A run that never writes settings must leave no settings home behind, and the home folder stays
// empty.
TEST_F(CliRun, RunWithoutStoreCreatesNone) {
  const std::string a = Gray("a.tif", 1, 1);
  const RunResult r = Run({"--out", out.string(), "--mode", "png", a});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_FALSE(fs::exists(ConfigHome())) << "a store was written";
  EXPECT_TRUE(Files(dir / "home").empty());
}

// ---- settings it does not hide -------------------------------------------------

TEST_F(CliRun, SettingsFileAndWindowSettingsChooseTheFileAndUnknownKeysAreWarnedAbout) {
  const std::string a = Gray("a.tif", 1, 1);
  WriteStore("copyrighttag.Value=window\n");
  const fs::path other = dir / "other.ini";
  // other.ini has a section header and a misspelled key on its third line. That line number
  // appears in the expected warning.
  std::ofstream(other) << "[quirepage2]\ncopyrighttag.Value=other\njpegqualty.Value=90\n";
  struct Case {
    Args args;
    const char* copyright;
    const char* warning;
  };
  const std::vector<Case> cases = {
      {{}, "", nullptr},
      {{"--window-settings"}, "window", nullptr},
      {{"--settings", other.string()}, "other", "line 3: unknown setting jpegqualty.Value (ignored)"},
      {{"--window-settings", "--no-settings"}, "", nullptr},  // the last word wins
      {{"--window-settings", "--settings", other.string()}, "other", "jpegqualty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.copyright);
    Args args = c.args;
    // Every case appends the same target and input. A -o path ending in .tif is taken as the merge
    // file itself.
    for (const auto& x : {std::string("-o"), (out / "m.tif").string(), a}) args.push_back(x);
    const RunResult r = Run(args);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(ReadPages((out / "m.tif").string()).at(0).copyright, c.copyright);
    // When no warning is expected, stderr must be completely empty, not just free of one message.
    if (c.warning == nullptr) EXPECT_EQ(r.err, "");
    else EXPECT_NE(r.err.find(c.warning), std::string::npos) << r.err;
  }
  // A --settings file that does not exist is a usage-level error, exit 2, naming that file.
  RunResult r = Run({"--settings", (dir / "none.ini").string(), "-o", out.string(), a});
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.err.find("none.ini"), std::string::npos) << r.err;
  // Asked for but never saved: said so, and the defaults apply.
  fs::remove_all(ConfigHome());
  // The store is gone, so --window-settings alone must still succeed with the defaults and say
  // that nothing was saved.
  r = Run({"--window-settings", "-o", out.string(), a});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("the window has saved no settings"), std::string::npos) << r.err;
}

// The store picks a resize method whose percentage is out of range.
TEST_F(CliRun, BadStoredValueWarnsWithKeyAndFileAndTheRunUsesTheDefault) {
  const std::string a = Gray("a.tif", 1, 1);
  // 500 is outside the accepted range of 5 to 100.
  WriteStore("resizingmethod.ItemIndex=2\npercentage.Value=500\n");
  RunResult r = Run({"--window-settings", "-o", out.string(), a});
  ASSERT_EQ(r.code, 0) << r.err;
  const auto warnings = Lines(r.err);
  // Exactly one warning line, for the bad key only.
  ASSERT_EQ(warnings.size(), 1u) << r.err;
  // The warning gives the key, the raw value, the store path, the accepted range and the default
  // used, in the window's own wording.
  EXPECT_EQ(warnings[0], "Warning: stored setting percentage.Value=\"500\" in " + StorePath().string() +
                             " is invalid (accepted: a whole number from 5 to 100); \"Percentage (%)\" is \"100\"");
  // The default of 100 % keeps the 16-pixel width.
  EXPECT_EQ(ReadPages((out / "merged.tif").string()).at(0).w, 16u);  // 100 %
  fs::remove_all(out);
  // --percent 50 replaces the bad stored value, so there is no warning, and 16 pixels become 8.
  r = Run({"--window-settings", "-o", out.string(), "--percent", "50", a});
  EXPECT_EQ(r.err, "") << "replaced by an option: no warning";
  ASSERT_EQ(r.code, 0) << r.err;
  const auto pages = ReadPages((out / "merged.tif").string());
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0].w, 8u);
}

// A wrong value under every stored key: the run goes on with the defaults and says so
// once per key, in the words the window uses.
TEST_F(CliRun, AWrongValueUnderEveryStoredKeyWarnsOnceEachAndTheDefaultsAreUsed) {
  // A two-page input merged under a store in which every key that can be invalid holds an invalid
  // value.
  const std::string a = Gray("a.tif", 2, 1);
  std::string body;
  std::vector<std::string> expected;
  // Builds the store body and the expected warnings together from the same item list, one key per
  // line.
  for (const quire::TSettingItem& item : quire::SettingItems()) {
    // Items with no store key, and text or folder items, are left out. Only the other types get a
    // bad value.
    if (item.StoreKey == nullptr || item.Type == quire::stText || item.Type == quire::stFolder) continue;
    // The bad value depends on the type: "17" for items stored by index, "maybe" for a switch,
    // "12abc" for a whole number, and "a/b" for any other type.
    const std::string text = quire::StoredByIndex(item) ? "17"
                             : item.Type == quire::stSwitch ? "maybe"
                             : item.Type == quire::stWhole  ? "12abc"
                                                            : "a/b";
    body += std::string(item.StoreKey) + "=" + text + "\n";
    // The expected text comes from StoredValueWarning in app/engine/settings.h, so the wording is
    // checked against that function rather than a copy of it.
    expected.push_back(quire::StoredValueWarning(item, item.StoreKey, text, StorePath().string()));
  }
  WriteStore(body);
  const RunResult r = Run({"--window-settings", "-o", out.string(), a});
  ASSERT_EQ(r.code, 0) << r.err;
  // stderr must hold exactly these warnings, one per key, in item-list order.
  EXPECT_EQ(Lines(r.err), expected);
  const auto pages = ReadPages((out / "merged.tif").string());
  ASSERT_EQ(pages.size(), 2u);
  // All defaults applied, so the page width is unchanged.
  EXPECT_EQ(pages[0].w, 16u);  // as read: no resize
}

// A dry run with a stored compression, two options and the rest left to defaults.
TEST_F(CliRun, DryRunShowsEachSettingWithItsSource) {
  const std::string a = Gray("a.tif", 1, 1);
  WriteStore("tiffcompression.ItemIndex=4\n");
  const RunResult r = Run({"-n", "--window-settings", "-o", out.string(), "--keep-aspect", a});
  ASSERT_EQ(r.code, 0) << r.err;
  const auto lines = Lines(r.out);
  // Returns the first plan line that starts with the given text, or an empty string. find on an
  // empty string gives npos, so a missing line fails the check.
  auto line = [&](const std::string& start) {
    for (const auto& l : lines)
      if (l.rfind(start, 0) == 0) return l;
    return std::string();
  };
  // A stored value shows the store's path and the key it came from.
  EXPECT_NE(line("  --compression packbits").find("store " + StorePath().string() + " (tiffcompression.ItemIndex)"),
            std::string::npos) << r.out;
  // An option is listed under the spelling that was used: -o here, even though the line reads
  // --out.
  EXPECT_NE(line("  --out ").find("option -o"), std::string::npos) << r.out;
  EXPECT_NE(line("  --keep-aspect").find("option --keep-aspect"), std::string::npos) << r.out;
  // Values nobody set are marked as defaults.
  EXPECT_NE(line("  --mode merge").find("default"), std::string::npos) << r.out;
  EXPECT_NE(line("  --keep-dpi").find("default"), std::string::npos) << r.out;
  // The dry run created no output folder.
  EXPECT_FALSE(fs::exists(out));
}

// The store is written before help runs, to see how help reports it.
TEST_F(CliRun, HelpNamesTheStoreAndVersionPrintsOneLine) {
  WriteStore("tiffcompression.ItemIndex=2\n");
  RunResult r = Run({"-h"});
  EXPECT_EQ(r.code, 0);
  // Without --window-settings, help names the store and says it was not read.
  EXPECT_NE(r.out.find(StorePath().string() + " (not read: give --window-settings)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("[auto]"), std::string::npos) << r.out;
  // Unread store values do not appear as defaults in the help text.
  EXPECT_EQ(r.out.find("[from the settings file:"), std::string::npos) << r.out;
  r = Run({"--help", "--window-settings"});
  EXPECT_NE(r.out.find(StorePath().string() + " (read)"), std::string::npos) << r.out;
  // Help text is wrapped over several lines. Joining them with single spaces lets a phrase split
  // across lines be found.
  std::string flat;  // the help text unwrapped
  // The min guards a line of only spaces or an empty line: find_first_not_of then gives npos,
  // which min turns into size(), and substr returns "".
  for (const auto& l : Lines(r.out)) flat += " " + l.substr(std::min(l.find_first_not_of(' '), l.size()));
  // Once read, stored ItemIndex=2 appears as g4 beside the default [auto].
  EXPECT_NE(flat.find("[auto] [from the settings file: g4]"), std::string::npos) << r.out;
  r = Run({"--version"});
  EXPECT_EQ(r.code, 0);
  // --version prints exactly one line, starting with the program name.
  EXPECT_EQ(r.out.rfind("quirepage-batch ", 0), 0u);
  EXPECT_EQ(Lines(r.out).size(), 1u);
}

// ---- document order ----------------------------------------------------------------

TEST_F(CliRun, PageSelectionsInMergeAndExtract) {
  // a has five pages with tag 1 and b has two with tag 2.
  const std::string a = Gray("a.tif", 5, 1), b = Gray("b.tif", 2, 2);
  // A ":" after the path picks pages. "4-5,1" takes pages 4, 5 and then 1 in that order, so the
  // selection sets the order.
  RunResult r = Run({"-o", out.string(), "-q", a + ":4-5,1", b + ":2"});
  ASSERT_EQ(r.code, 0) << r.err;
  auto pages = ReadPages((out / "merged.tif").string());
  std::vector<int> got;
  for (const auto& p : pages) got.push_back(p.rgba.empty() ? -1 : static_cast<int>(TIFFGetR(p.At(0, 0))));
  // Pages are numbered from 1 on the command line and from 0 in GrayValue, so page 4 of a is
  // GrayValue(3, 1).
  EXPECT_EQ(got, (std::vector<int>{GrayValue(3, 1), GrayValue(4, 1), GrayValue(0, 1), GrayValue(1, 2)}));

  const fs::path x = dir / "x";
  // When extracting, the output names keep each page's number within its file, 2 and 3, rather
  // than counting from 1.
  r = Run({"-o", x.string(), "-m", "png", "--zero-padding", "0", a + ":2-3"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(Files(x), (std::vector<std::string>{"a Page 2.png", "a Page 3.png"}));

  // Page 6 of a five-page file is refused with exit 2, and the message gives the real page count.
  r = Run({"-o", x.string(), a + ":6"});
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.err.find("has 5 pages"), std::string::npos) << r.err;
}

TEST_F(CliRun, AppendAddsToTheTargetAndTheTargetIsLeftOutOfItsOwnFolder) {
  // a has two pages and b has one.
  const std::string a = Gray("a.tif", 2, 1), b = Gray("b.tif", 1, 2);
  // First run into the input folder itself, then the same command again.
  RunResult r = Run({"-o", in.string(), in.string()});
  ASSERT_EQ(r.code, 0) << r.err;
  // The second run finds that merged.tif among the folder's inputs. It must be left out, or its
  // own pages would be merged back into it.
  r = Run({"-o", in.string(), in.string()});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Leaving out " + (in / "merged.tif").string() + ": it is the merge target"), std::string::npos)
      << r.out;
  // Still 3 pages: the earlier target was neither re-read nor added to.
  EXPECT_EQ(ReadPages((in / "merged.tif").string()).size(), 3u);

  // A plain merge of a creates the target that --append then extends.
  r = Run({"-o", out.string(), a});
  ASSERT_EQ(r.code, 0) << r.err;
  // --append adds b and then a's page 2 after the two existing pages, giving (0,1), (1,1), (0,2),
  // (1,1).
  r = Run({"-o", out.string(), "--append", b, a + ":2"});
  ASSERT_EQ(r.code, 0) << r.err;
  const auto pages = ReadPages((out / "merged.tif").string());
  std::vector<int> got;
  for (const auto& p : pages) got.push_back(p.rgba.empty() ? -1 : static_cast<int>(TIFFGetR(p.At(0, 0))));
  EXPECT_EQ(got, (std::vector<int>{GrayValue(0, 1), GrayValue(1, 1), GrayValue(0, 2), GrayValue(1, 1)}));
  // The appended file must pass tiffinfo as well.
  ExpectTiffinfoClean(out / "merged.tif");
}

// Three files whose number order differs from plain character order. The capital S checks that
// case does not decide the order either.
TEST_F(CliRun, FolderContentsInNaturalOrder) {
  Gray("scan10.tif", 1, 10);
  Gray("scan2.tif", 1, 2);
  Gray("Scan1.tif", 1, 1);
  // A dry run is enough, because the plan lists the inputs in the order they would be read.
  const RunResult r = Run({"-o", out.string(), "-n", in.string()});
  ASSERT_EQ(r.code, 0) << r.err;
  std::vector<std::string> inputs;
  for (const auto& l : Lines(r.out))
    if (l.find(": 1 page") != std::string::npos) inputs.push_back(fs::path(l.substr(0, l.find(':'))).filename());
  EXPECT_EQ(inputs, (std::vector<std::string>{"Scan1.tif", "scan2.tif", "scan10.tif"}));
}

// ---- options that do what they say ---------------------------------------------------

TEST_F(CliRun, WidthWithKeepAspectBoundsOneSideAndTheLogShowsTheSizeWritten) {
  // A 64 by 32 gray page, with a ratio of 2 to 1.
  WriteTiff((in / "w.tif").string(), kGray, 1, 1, 64, 32);
  // A width of 16 with --keep-aspect gives a height of 32 × 16 / 64 = 8.
  RunResult r = Run({"-o", out.string(), "--resize", "pixels", "--width", "16", "--keep-aspect", (in / "w.tif").string()});
  ASSERT_EQ(r.code, 0) << r.err;
  // The log pads the new height, so the text reads "16 x  8" with two spaces.
  EXPECT_NE(r.out.find("Resizing from 64 x 32 to 16 x  8"), std::string::npos) << r.out;
  const auto pages = ReadPages((out / "merged.tif").string());
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0].w, 16u);
  EXPECT_EQ(pages[0].h, 8u);
  // --width without --resize pixels is a usage error, and the message names the option that is
  // missing.
  r = Run({"-o", out.string(), "--width", "16", (in / "w.tif").string()});
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.err.find("--resize pixels"), std::string::npos) << r.err;
}

// ---- files are never lost ----------------------------------------------------------

TEST_F(CliRun, InterruptedMergeNeverReplacesATargetAndLeavesNoTemporary) {
  // Enough pages that the run is still going 300 ms after it starts writing, however
  // fast pages are made.
  const std::string first = (in / "big0.tif").string();
  // A two-page 700 by 600 RGB input. Listed 48 times below, it gives 96 pages to merge.
  WriteTiff(first, kRgb, 2, 0, 700, 600);
  Args args = {"--out", out.string(), "--compression", "lzw"};
  for (int i = 0; i < 48; ++i) args.push_back(first);
  // The existing target has five pages with tag 7. Its bytes must come through every interruption
  // unchanged.
  const std::string old = Gray("old.tif", 5, 7);
  fs::create_directories(out);
  fs::copy_file(old, out / "merged.tif");
  const std::string before = ReadFile(out / "merged.tif");
  // Starts a run, waits until its temporary appears, waits 300 ms more unless the signal is
  // SIGKILL so some pages are written, sends the signal, then reaps the child and collects its
  // output.
  const auto interrupt = [&](int sig) {
    const pid_t pid = Start(args);
    // If no temporary is seen before the process ends, the run finished too soon to test an
    // interruption.
    EXPECT_TRUE(WaitForTemporary(out, pid)) << "the run ended before it was interrupted";
    if (sig != SIGKILL) std::this_thread::sleep_for(std::chrono::milliseconds(300));
    kill(pid, sig);
    int st = 0;
    waitpid(pid, &st, 0);
    return Collect(st);
  };
  // Killed outright: nothing is left but the old target.
  interrupt(SIGKILL);
  // A killed run cannot react, yet the old target must still be intact.
  EXPECT_TRUE(ReadFile(out / "merged.tif") == before) << "the old target was replaced";
  // A killed run must also leave no temporary file behind.
  EXPECT_EQ(Files(out), std::vector<std::string>{"merged.tif"}) << "a killed run left a temporary";

  // Stopped: the old target stays byte for byte, the pages so far go beside it.
  for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
    // Labels each failure with the name of the signal being tested.
    SCOPED_TRACE(strsignal(sig));
    const RunResult r = interrupt(sig);
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    // The size check comes first because substr throws when its start lies past the end of the
    // string.
    EXPECT_TRUE(r.err.size() >= 9 && r.err.substr(r.err.size() - 9) == "Stopped.\n") << r.err;
    EXPECT_NE(r.out.find("Stopped: merged.tif is left as it was; the pages written are in merged (stopped).tif"),
              std::string::npos) << r.out;
    EXPECT_TRUE(ReadFile(out / "merged.tif") == before) << "the old target was replaced";
    // The pages written so far are kept next to the old target, under " (stopped)".
    EXPECT_EQ(Files(out), (std::vector<std::string>{"merged (stopped).tif", "merged.tif"}));
    const auto pages = ReadPages((out / "merged (stopped).tif").string());
    EXPECT_GE(pages.size(), 1u);
    // At least one page and fewer than all 96. args holds four option words, so args.size() − 4 is
    // the 48 inputs of two pages each.
    EXPECT_LT(pages.size(), 2 * (args.size() - 4));
    for (const auto& p : pages) EXPECT_EQ(p.w, 700u);
    ExpectTiffinfoClean(out / "merged (stopped).tif");
    // Removing the partial file lets the next signal start from the same folder.
    fs::remove(out / "merged (stopped).tif");
  }

  // With no target there, the pages so far become it, as the run says it stopped.
  fs::remove(out / "merged.tif");
  // With no old target, a stopped run saves its pages directly under the target name.
  const RunResult r = interrupt(SIGINT);
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  // A stopped run never prints "All Done.", even though it wrote a file.
  EXPECT_EQ(r.out.find("All Done."), std::string::npos) << r.out;
  EXPECT_EQ(Files(out), std::vector<std::string>{"merged.tif"});
  const auto pages = ReadPages((out / "merged.tif").string());
  EXPECT_GE(pages.size(), 1u);
  EXPECT_LT(pages.size(), 2 * (args.size() - 4));
  ExpectTiffinfoClean(out / "merged.tif");
}

// A merge whose target cannot be saved at the end: its pages count as not written, and
// the last line says so.
TEST_F(CliRun, AMergeThatCannotBeSavedCountsItsPagesAsNotWritten) {
  // Twenty-four copies of a two-page input: 48 pages in all.
  const std::string big = (in / "big0.tif").string();
  WriteTiff(big, kRgb, 2, 0, 700, 600);
  Args args = {"--out", out.string(), "--compression", "lzw"};
  for (int i = 0; i < 24; ++i) args.push_back(big);
  fs::create_directories(out);
  const pid_t pid = Start(args);
  // The target name can only be blocked while the merge is still writing its temporary.
  ASSERT_TRUE(WaitForTemporary(out, pid)) << "the run ended before its target was blocked";
  // A non-empty folder under the target's name means the temporary cannot be put there at the end.
  fs::create_directories(out / "merged.tif" / "keep");  // a folder takes the target's name
  int st = 0;
  waitpid(pid, &st, 0);
  const RunResult r = Collect(st);
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  const auto err = Lines(r.err);
  // Exactly two stderr lines: the save failure and the summary.
  ASSERT_EQ(err.size(), 2u) << r.err;
  EXPECT_EQ(err[0].rfind("Not saved " + (out / "merged.tif").string() + ": ", 0), 0u) << err[0];
  // All 48 pages count as failed, because none of them reached the target.
  EXPECT_NE(err[0].find("; its 48 pages are not written"), std::string::npos) << err[0];
  EXPECT_EQ(err[1], "Done, with failures: 0 written, 48 failed.");
  EXPECT_TRUE(fs::is_directory(out / "merged.tif"));
  // The failed save must not leave its temporary behind.
  EXPECT_TRUE(Files(out).empty()) << "a temporary was left";
}

TEST_F(CliRun, AppendRefusesATargetThatIsNoWholeTiffAndLeavesIt) {
  const std::string a = Gray("a.tif", 2, 1);
  // A JPEG copy of a's page 1, used below as a target that is not a TIFF.
  ASSERT_EQ(Run({"-o", (dir / "jpg").string(), "--mode", "jpeg", a + ":1"}).code, 0);
  // Starts from a's own bytes, so only the first-directory offset is damaged.
  std::string damagedChain = ReadFile(a);
  // The first-directory offset points past the end of the file.
  const std::uint32_t past = static_cast<std::uint32_t>(damagedChain.size()) + 100;
  // Writes the four bytes at offsets 4 to 7, where a TIFF header keeps the first directory's
  // offset, least significant byte first.
  for (int k = 0; k < 4; ++k) damagedChain[4 + k] = static_cast<char>(past >> (8 * k));
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"a JPEG named merged.tif", ReadFile(dir / "jpg" / "a Page 0001.jpg")},
      {"a TIFF whose first directory is past its end", damagedChain},
      {"an empty file", ""},
  };
  // Each case places a bad target and then tries --append.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(out);
    fs::create_directories(out);
    // The bad bytes are written under the target's name, as the file to be appended to.
    std::ofstream(out / "merged.tif", std::ios::binary) << c.bytes;
    const RunResult r = Run({"-o", out.string(), "--append", a});
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("Cannot append to"), std::string::npos) << r.err;
    // The target is checked before any input page is read.
    EXPECT_EQ(r.out.find("Processing"), std::string::npos) << "a page was read: " << r.out;
    // The refused target keeps its bytes exactly, and no other file appears.
    EXPECT_EQ(ReadFile(out / "merged.tif"), c.bytes);
    EXPECT_EQ(Files(out), std::vector<std::string>{"merged.tif"});
  }
}

// Two user files and a FIFO, all named in the shape .merged.tif.*.tmp beside the target.
TEST_F(CliRun, UserFilesNamedLikeTemporariesAndAFifoSurviveARunAndDoNotBlockIt) {
  const std::string a = Gray("a.tif", 2, 1);
  fs::create_directories(out);
  // The user's own files, whose "mine" contents must survive the run.
  const std::vector<std::string> users = {".merged.tif.backup.tmp", ".merged.tif.my-notes.tmp"};
  for (const auto& u : users) std::ofstream(out / u) << "mine";
  // The FIFO's name also fits that shape. If the run opened it for writing, it could block waiting
  // for a reader.
  ASSERT_EQ(mkfifo((out / ".merged.tif.quirepage-AbCd12.tmp").c_str(), 0600), 0);
  const RunResult r = RunBounded({"-o", out.string(), a});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  for (const auto& u : users) EXPECT_EQ(ReadFile(out / u), "mine");
  // The FIFO is still there as a FIFO, not removed or replaced by a regular file.
  EXPECT_TRUE(fs::is_fifo(out / ".merged.tif.quirepage-AbCd12.tmp"));
  EXPECT_EQ(ReadPages((out / "merged.tif").string()).size(), 2u);
}

TEST_F(CliRun, FullDiskKeepsTheOldTargetByteForByteAndLeavesNoHalfFile) {
  // Mounting needs root, so the test is skipped otherwise.
  if (geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
  const fs::path small = dir / "small";
  fs::create_directories(small);
  // A 96 KB tmpfs, so that the disk can be filled on purpose.
  if (mount("tmpfs", small.c_str(), "tmpfs", 0, "size=96k") != 0) GTEST_SKIP() << "no tmpfs here";
  // Detaches the mount when the test leaves scope, including when an ASSERT returns early.
  struct Unmount {
    fs::path p;
    ~Unmount() { umount2(p.c_str(), MNT_DETACH); }
  } unmount{small};
  const std::string old = Gray("old.tif", 5, 7);
  fs::copy_file(old, small / "merged.tif");
  const std::string before = ReadFile(small / "merged.tif");
  const std::string big = (in / "big.tif").string();
  // Three 200 by 100 RGB pages, about 60,000 bytes each uncompressed, far more than the space
  // left.
  WriteTiff(big, kRgb, 3, 0, 200, 100);
  // Leave about 2 KB free: the first page of any output fills the disk.
  struct statvfs vfs {};
  ASSERT_EQ(statvfs(small.c_str(), &vfs), 0);
  // The free space is the number of available blocks times the fragment size.
  const auto freeBytes = static_cast<std::int64_t>(vfs.f_bavail) * static_cast<std::int64_t>(vfs.f_frsize);
  // The filler leaves about 2048 bytes free.
  std::ofstream(small / "filler", std::ios::binary) << std::string(static_cast<std::size_t>(freeBytes - 2048), 'f');

  // Merge, PNG and JPEG each must fail the same way.
  for (const char* mode : {"merge", "png", "jpeg"}) {
    SCOPED_TRACE(mode);
    // --compression none keeps a merged page from shrinking to fit into the space left.
    const RunResult r = Run({"--quiet", "--out", small.string(), "--mode", mode, "--compression", "none", big});
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("Cannot write "), std::string::npos) << r.err;
    // The old target is unchanged whichever mode failed.
    EXPECT_EQ(ReadFile(small / "merged.tif"), before);
    // Only the filler and the old target remain: no half-written output and no temporary.
    EXPECT_EQ(Files(small), (std::vector<std::string>{"filler", "merged.tif"})) << "a half file or a temporary was left";
  }
}

// a has two pages and b has one. The target below is a by another name.
TEST_F(CliRun, InputsAreNeverOverwrittenWhateverTheirSpelling) {
  const std::string a = Gray("a.tif", 2, 1), b = Gray("b.tif", 1, 2);
  fs::create_directories(out);
  const std::string before = ReadFile(a);
  // The merge target is the input a.tif by a hard link, a symbolic link, a bind mount.
  const auto hardLink = [&] { fs::create_hard_link(a, out / "merged.tif"); return true; };
  const auto symLink = [&] { fs::create_symlink(a, out / "merged.tif"); return true; };
  const auto bindMount = [&] {
    fs::create_directories(dir / "mnt");
    // A bind mount needs root. When it cannot be made, the maker returns false and the case is
    // skipped.
    return geteuid() == 0 && mount(in.c_str(), (dir / "mnt").c_str(), nullptr, MS_BIND, nullptr) == 0;
  };
  const struct {
    const char* what;
    std::function<bool()> make;
    fs::path folder;
    const char* name;
  } spellings[] = {
      {"hard link", hardLink, out, "merged.tif"},
      {"symbolic link", symLink, out, "merged.tif"},
      {"bind mount", bindMount, dir / "mnt", "a.tif"},
  };
  for (const auto& sp : spellings) {
    SCOPED_TRACE(sp.what);
    fs::remove(out / "merged.tif");
    if (!sp.make()) continue;  // mounting needs root
    // Each spelling must be refused with exit 2 before a's bytes change.
    const RunResult r = Run({"--out", sp.folder.string(), "--merge-name", sp.name, b, a});
    // The mount is removed right after the run, before the checks, so it is gone before the next
    // case.
    if (std::string(sp.what) == "bind mount") umount2((dir / "mnt").c_str(), MNT_DETACH);
    EXPECT_EQ(r.code, 2) << r.out << r.err;
    EXPECT_NE(r.err.find("one of the listed input files"), std::string::npos) << r.err;
    EXPECT_EQ(ReadFile(a), before);
  }
  fs::remove(out / "merged.tif");

  // Extracting: a page whose output is a link to an input is not written; the rest are.
  fs::create_hard_link(a, out / "a Page 0001.tif");
  const RunResult r = Run({"--out", out.string(), "--mode", "tiff", a});
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  // Only that page is refused. Page 2 is written, so the summary reads 1 written, 1 failed.
  EXPECT_EQ(r.err, "Not saving a Page 0001.tif: it is one of the input files\nDone, with failures: 1 written, 1 failed.\n");
  EXPECT_EQ(ReadFile(a), before);
  EXPECT_EQ(ReadPages((out / "a Page 0002.tif").string()).size(), 1u);
}

TEST_F(CliRun, AnOutputThatCannotBeCreatedIsCountedAndTheRunGoesOn) {
  // 251 characters + " Page 0001.tif" is longer than a file name may be.
  const std::string longName = std::string(251, 'n') + ".tif";
  // Both pages of the long-named input fail, and b's single page is written.
  const std::string l = Gray(longName, 2, 1), b = Gray("b.tif", 1, 2);
  const RunResult r = Run({"--quiet", "--out", out.string(), "--mode", "tiff", l, b});
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  // Three stderr lines: one failure per page of the long-named input, then the summary.
  EXPECT_EQ(Lines(r.err).size(), 3u) << r.err;
  // The system's own reason for the failed create appears in the message.
  EXPECT_NE(r.err.find("File name too long"), std::string::npos) << r.err;
  EXPECT_EQ(Lines(r.err).back(), "Done, with failures: 1 written, 2 failed.");
  // Only b's page is written, named by its file name alone, like other one-page inputs.
  EXPECT_EQ(Files(out), std::vector<std::string>{"b.tif"});
  EXPECT_EQ(r.out, "") << "--quiet prints nothing but failures and warnings";
}

// A FIFO given as input, and name templates that would leave the output folder.
TEST_F(CliRun, NonRegularInputsAndEscapingNameTemplatesAreRefusedBeforeAnythingIsWritten) {
  const std::string a = Gray("a.tif", 2, 1);
  const std::string fifo = (in / "pipe.tif").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const struct {
    Args args;
    const char* mention;
  } cases[] = {
      {{"--out", out.string(), fifo}, "not a regular file"},
      {{"--out", out.string(), "--mode", "tiff", "--name-format", "../x_[pageno]", a}, "(accepted: a name without \"/\" or \"..\""},
      {{"--out", out.string(), "--mode", "png", "--name-format", "sub/x[pageno]", a}, "(accepted: a name without \"/\" or \"..\""},
      {{"--out", out.string(), "--dry-run", "--mode", "png", "--name-format", "../x", a}, "(accepted: a name without \"/\" or \"..\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mention);
    const RunResult r = Run(c.args);
    EXPECT_EQ(r.code, 2) << r.out << r.err;
    EXPECT_NE(r.err.find(c.mention), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(out));
    // Nothing new appears beside these three entries.
    EXPECT_EQ(Files(dir), (std::vector<std::string>{"in/a.tif", "stderr.txt", "stdout.txt"}));
  }
  // A merge name with a folder in it, or a merge target no TIFF can be written to
  // (a pipe: it cannot seek, and no one may be reading it).
  const std::string abs = (dir / "x.tif").string();
  const struct {
    Args args;
    const char* mention;
  } targets[] = {
      {{"--out", out.string(), "--merge-name", "../x.tif", a}, "a file name without"},
      {{"--out", out.string(), "--merge-name", abs, a}, "a file name without"},
      {{"--out", out.string(), "--dry-run", "--merge-name", "../x.tif", a}, "a file name without"},
      {{"--out", in.string(), "--merge-name", "pipe.tif", a}, "cannot take a TIFF"},
  };
  for (const auto& c : targets) {
    SCOPED_TRACE(c.mention);
    // The bounded runner is used here because a FIFO target with no reader could leave a run
    // waiting.
    const RunResult r = RunBounded(c.args);
    EXPECT_EQ(r.code, 2) << r.out << r.err;
    EXPECT_NE(r.err.find(c.mention), std::string::npos) << r.err;
    // Every refusal comes before any page is read.
    EXPECT_EQ(r.out.find("Processing"), std::string::npos) << "a page was read: " << r.out;
    EXPECT_EQ(Files(dir), (std::vector<std::string>{"in/a.tif", "stderr.txt", "stdout.txt"}));
  }
  // Extracting, a page whose TIFF would go to a pipe fails; the others are written.
  fs::create_directories(out);
  // A FIFO sits at page 1's output name while extracting.
  ASSERT_EQ(mkfifo((out / "a Page 0001.tif").c_str(), 0600), 0);
  const RunResult x = RunBounded({"--out", out.string(), "--mode", "tiff", a});
  EXPECT_EQ(x.code, 1) << x.out << x.err;
  // Only that page fails. Page 2 is still written as a TIFF.
  EXPECT_NE(x.err.find("Cannot write a Page 0001.tif"), std::string::npos) << x.err;
  EXPECT_EQ(ReadPages((out / "a Page 0002.tif").string()).size(), 1u);
  // The FIFO is left in place as a FIFO.
  EXPECT_TRUE(fs::is_fifo(out / "a Page 0001.tif"));
  fs::remove_all(out);
  // A folder holding the FIFO lists its regular files only.
  const RunResult r = Run({"--out", out.string(), in.string()});
  EXPECT_EQ(r.code, 0) << r.err;
}

TEST_F(CliRun, DryRunAndRunNameCollidingPagesAlike) {
  // Both pages of a.tif get the same name; b.png's output would be the input b.tif.
  const std::string a = Gray("a.tif", 2, 1), b = Gray("b.tif", 1, 2);
  // Makes b.png from b.tif, so b.png's page would get the same output name as the input b.tif.
  ASSERT_EQ(Run({"--out", (dir / "png").string(), "--mode", "png", b}).code, 0);
  fs::rename(dir / "png" / "b.png", in / "b.png");
  // The template has no page number, so both of a's pages get the same name, and the second
  // becomes "a x (2).tif".
  const Args common = {"--out", in.string(), "--mode", "tiff", "--name-format", "[Filename] x", "--dpi", "150"};
  Args dry = common, real = common;
  for (const auto& x : {a, (in / "b.png").string(), b}) {
    dry.push_back(x);
    real.push_back(x);
  }
  // Adding --dry-run after the inputs gives the plan for the same command.
  dry.push_back("--dry-run");
  const RunResult plan = Run(dry);
  ASSERT_EQ(plan.code, 0) << plan.err;
  const RunResult r = Run(real);
  std::vector<std::string> planned, written;
  for (const auto& l : Lines(plan.out))
    if (l.rfind("  page ", 0) == 0) planned.push_back(l.substr(l.find("-> ") + 3));
  for (const auto& l : Lines(r.out))
    if (l.rfind("Saving ", 0) == 0) written.push_back(l.substr(7));
  const std::string i = in.string() + "/";
  // b.png's page is planned as "(not written)" because its name would be the input b.tif. The
  // one-page b.tif then takes "b (2).tif".
  EXPECT_EQ(planned, (std::vector<std::string>{i + "a x.tif", i + "a x (2).tif", "(not written)", i + "b (2).tif"}));
  // The real run saves exactly the names the plan gave, in the same order.
  EXPECT_EQ(written, (std::vector<std::string>{"a x.tif", "a x (2).tif", "b (2).tif"}));
  // The refused page makes the run exit 1.
  EXPECT_EQ(r.code, 1);  // b.png's page was refused
}

}  // namespace
}  // namespace quire
