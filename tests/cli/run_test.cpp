// Runs of the real quirepage-batch binary on files made here, checked with libtiff
// and tiffinfo. Every run gets its own HOME and XDG_CONFIG_HOME.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/libtiff_pages.h"
#include "tests/support/scratch.h"

namespace quire {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

std::string Quote(const std::string& s) {
  std::string r = "'";
  for (char c : s) r += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return r + "'";
}

std::string ReadFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> r;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) r.push_back(l);
  return r;
}

struct RunResult {
  int code = -1;
  std::string out, err;
};

// Page contents as libtiff reads them: size, compression, bits and RGBA pixels.
struct Page {
  std::uint32_t w = 0, h = 0;
  std::uint16_t compression = 0, bits = 0, spp = 0;
  float xres = 0;
  std::string copyright;
  std::vector<std::uint32_t> rgba;  // top-left origin
  std::uint32_t At(std::uint32_t x, std::uint32_t y) const { return rgba[y * w + x]; }
};

std::vector<Page> ReadPages(const std::string& path) {
  std::vector<Page> pages;
  TIFFSetWarningHandler(nullptr);
  TIFF* t = TIFFOpen(path.c_str(), "r");
  if (t == nullptr) return pages;
  do {
    Page p;
    TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &p.w);
    TIFFGetField(t, TIFFTAG_IMAGELENGTH, &p.h);
    TIFFGetFieldDefaulted(t, TIFFTAG_COMPRESSION, &p.compression);
    TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &p.bits);
    TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &p.spp);
    TIFFGetField(t, TIFFTAG_XRESOLUTION, &p.xres);
    char* d = nullptr;
    if (TIFFGetField(t, TIFFTAG_COPYRIGHT, &d) && d != nullptr) p.copyright = d;
    p.rgba.assign(static_cast<std::size_t>(p.w) * p.h, 0);
    if (!TIFFReadRGBAImageOriented(t, p.w, p.h, p.rgba.data(), ORIENTATION_TOPLEFT, 0)) p.rgba.clear();
    pages.push_back(std::move(p));
  } while (TIFFReadDirectory(t));
  TIFFClose(t);
  return pages;
}

// What the inputs hold, so outputs can be compared pixel by pixel.
std::uint8_t GrayValue(int page, int tag) { return static_cast<std::uint8_t>(10 * (page + 1) + tag); }
bool BilevelBlack(std::uint32_t x, std::uint32_t y, int page) {
  // Text-like: short dark runs on a white page, different on every page.
  return (y / 3) % 4 != 3 && ((x + 5 * static_cast<std::uint32_t>(page)) * 7 + (y / 3) * 13) % 23 < 6;
}
std::uint8_t RgbSample(std::uint32_t x, std::uint32_t y, int c, int page) {
  return static_cast<std::uint8_t>(c == 0 ? x * 5 + static_cast<std::uint32_t>(page) * 3
                                   : c == 1 ? y * 9 + 7
                                            : (x + y) * 3 + static_cast<std::uint32_t>(page) * 40);
}

enum TKind { kGray, kBilevel, kRgb };

void WriteTiff(const std::string& path, TKind kind, int pages, int tag, std::uint32_t w, std::uint32_t h,
               std::uint16_t compression = COMPRESSION_NONE) {
  qptest::TTiffPages layout;
  layout.kind = kind == kRgb ? qptest::TTiffKind::Rgb : kind == kBilevel ? qptest::TTiffKind::Bilevel : qptest::TTiffKind::Gray;
  layout.width = w;
  layout.height = h;
  layout.pages = pages;
  layout.compression = compression;
  layout.rowsPerStrip = 16;
  layout.predictor = compression == COMPRESSION_LZW && kind != kBilevel;
  layout.pageTags = true;
  layout.sample = [kind, tag](int p, std::uint32_t x, std::uint32_t y, int c) -> std::uint8_t {
    if (kind == kGray) return GrayValue(p, tag);
    if (kind == kBilevel) return BilevelBlack(x, y, p) ? 1 : 0;
    return RgbSample(x, y, c, p);
  };
  ASSERT_TRUE(qptest::WriteTiffPages(path, layout)) << path;
}

class CliRun : public ::testing::Test {
protected:
  void SetUp() override {
    fs::create_directories(dir / "home");
    in = dir / "in";
    out = dir / "out";
    fs::create_directories(in);
  }
  // A failed test's files stay for a look.
  void TearDown() override {
    if (HasFailure()) scratch.Keep();
  }

  std::string Gray(const std::string& name, int pages, int tag) {
    const std::string p = (in / name).string();
    WriteTiff(p, kGray, pages, tag, 16, 8);
    return p;
  }

  std::string Command(const Args& args) {
    const fs::path o = dir / "stdout.txt", e = dir / "stderr.txt";
    std::string cmd = "env HOME=" + Quote((dir / "home").string()) +
                      " XDG_CONFIG_HOME=" + Quote(ConfigHome().string()) + " " + Quote(QP_BATCH_EXE);
    for (const auto& a : args) cmd += " " + Quote(a);
    cmd += " <" + Quote("/dev/null") + " >" + Quote(o.string()) + " 2>" + Quote(e.string());
    return cmd;
  }
  RunResult Collect(int st) {
    RunResult r;
    r.code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    r.out = ReadFile(dir / "stdout.txt");
    r.err = ReadFile(dir / "stderr.txt");
    return r;
  }
  RunResult Run(const Args& args) { return Collect(std::system(Command(args).c_str())); }
  // Starts a run in the background; the pid is the program's own.
  pid_t Start(const Args& args) {
    const std::string cmd = "exec " + Command(args);
    const pid_t pid = fork();
    if (pid == 0) {
      execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    return pid;
  }
  // Waits until the run holds a file open in folder: it is writing its output (an
  // unnamed temporary shows only there).
  static bool WaitForTemporary(const fs::path& folder, pid_t pid) {
    const std::string inside = fs::canonical(folder).string() + "/";
    for (int i = 0; i < 6000; ++i) {
      std::error_code ec;
      for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
           it.increment(ec)) {
        const std::string link = fs::read_symlink(it->path(), ec).string();
        if (!ec && link.rfind(inside, 0) == 0) return true;
      }
      if (waitpid(pid, nullptr, WNOHANG) == pid) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  // A run that must end on its own: killed after a minute instead of hanging the test.
  RunResult RunBounded(const Args& args) {
    return Collect(std::system(("timeout -s KILL 60 " + Command(args)).c_str()));
  }

  fs::path ConfigHome() const { return dir / "cfg"; }
  fs::path StorePath() const { return ConfigHome() / "quirepage2" / "quirepage2.ini"; }
  void WriteStore(const std::string& body) {
    fs::create_directories(StorePath().parent_path());
    std::ofstream(StorePath()) << "[quirepage2]\n" << body;
  }

  static std::vector<std::string> Files(const fs::path& d) {
    std::vector<std::string> r;
    std::error_code ec;
    if (!fs::exists(d, ec)) return r;
    for (const auto& e : fs::recursive_directory_iterator(d))
      if (e.is_regular_file()) r.push_back(fs::relative(e.path(), d).string());
    std::sort(r.begin(), r.end());
    return r;
  }

  // tiffinfo decodes every strip; it must report nothing on stderr.
  void ExpectTiffinfoClean(const fs::path& file) {
    const fs::path e = dir / "tiffinfo.err";
    const std::string cmd = "tiffinfo -D " + Quote(file.string()) + " >/dev/null 2>" + Quote(e.string());
    const int st = std::system(cmd.c_str());
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << file;
    EXPECT_EQ(ReadFile(e), "") << file;
  }

  qptest::ScratchDir scratch{std::string("cli-") + ::testing::UnitTest::GetInstance()->current_test_info()->name()};
  fs::path dir = scratch.Path();
  fs::path in, out;
};

// ---- exit status 2 ---------------------------------------------------------------

TEST_F(CliRun, UsageAndSettingErrorsExitTwoWithOneLineAndWriteNothing) {
  const std::string good = Gray("good.tif", 2, 0);
  std::ofstream(in / "notes.txt") << "text";
  const std::string missing = (in / "missing.tif").string();
  const std::string o = out.string();
  struct Case {
    Args args;
    const char* store;  // INI body, or nullptr for no store
    const char* mention;
  };
  const std::vector<Case> cases = {
      {{"--out", o, missing}, nullptr, "missing.tif"},
      {{"--out", o, good, missing}, nullptr, "missing.tif"},  // checked before the good one runs
      {{"--out", o}, nullptr, "INPUT"},
      {{good}, nullptr, "--out"},                             // no output folder anywhere
      {{"--out", o, (in / "notes.txt").string()}, nullptr, "notes.txt"},
      {{"--out", o, "--compression", "zip", good}, nullptr, "none, g3, g4, jpeg, packbits, lzw"},
      {{"--out", o, "--bogus", good}, nullptr, "--bogus"},
      {{"--out", o, good, "--dpi"}, nullptr, "--dpi"},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    fs::remove_all(ConfigHome(), ec);
    if (c.store != nullptr) WriteStore(c.store);
    const RunResult r = Run(c.args);
    SCOPED_TRACE(c.mention);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.out, "");
    const auto lines = Lines(r.err);
    ASSERT_EQ(lines.size(), 1u) << r.err;
    EXPECT_EQ(lines[0].rfind("quirepage-batch: ", 0), 0u) << r.err;
    EXPECT_NE(lines[0].find(c.mention), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(out)) << "something was written";
  }
}

TEST_F(CliRun, HelpPrintsUsageAndExitsZero) {
  const RunResult r = Run({"--help"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out.rfind("usage: quirepage-batch", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("--compression"), std::string::npos);
  EXPECT_EQ(r.err, "");
}

// ---- merge -----------------------------------------------------------------------

TEST_F(CliRun, MergeKeepsInputAndPageOrderLogsInOrderAndStartsAfreshEachRun) {
  const std::string a = Gray("a.tif", 3, 1), b = Gray("b.tif", 2, 2);
  const Args args = {"--out", out.string(), "--dpi", "300", "--copyright", "(c) Quire", b, a};
  RunResult r = Run(args);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(Lines(r.out), (std::vector<std::string>{"Processing b.tif Page 1", "Processing b.tif Page 2",
                                                    "Processing a.tif Page 1", "Processing a.tif Page 2",
                                                    "Processing a.tif Page 3", "Merging and Saving merged.tif",
                                                    "All Done."}));
  EXPECT_EQ(r.err, "");  // stderr is no terminal here: no progress bar
  // A second run replaces the file instead of appending to it.
  r = Run({"--quiet", "--out", out.string(), "--dpi", "300", "--copyright", "(c) Quire", b, a});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Merging and Saving merged.tif\nAll Done.\n");  // no "Processing" lines
  EXPECT_EQ(Files(out), std::vector<std::string>{"merged.tif"});
  const auto pages = ReadPages((out / "merged.tif").string());
  ASSERT_EQ(pages.size(), 5u);
  const int expected[5][2] = {{0, 2}, {1, 2}, {0, 1}, {1, 1}, {2, 1}};  // (page, tag)
  for (std::size_t i = 0; i < 5; ++i) {
    ASSERT_EQ(pages[i].w, 16u);
    ASSERT_EQ(pages[i].h, 8u);
    ASSERT_FALSE(pages[i].rgba.empty());
    EXPECT_EQ(TIFFGetR(pages[i].At(3, 4)), GrayValue(expected[i][0], expected[i][1])) << "page " << i;
    EXPECT_FLOAT_EQ(pages[i].xres, 300.0f);
    EXPECT_EQ(pages[i].copyright, "(c) Quire");
  }
  ExpectTiffinfoClean(out / "merged.tif");
}

TEST_F(CliRun, DamagedTiffAmongInputsExitsOneAndTheOthersAreMerged) {
  const std::string a = Gray("a.tif", 2, 1), c = Gray("c.tif", 1, 3);
  std::ofstream(in / "b.tif", std::ios::binary) << "II*\0this is no TIFF at all";
  // A real TIFF whose strips are cut off.
  const std::string cut = Gray("d.tif", 1, 4);
  fs::resize_file(cut, 20);
  const RunResult r = Run({"--out", out.string(), a, (in / "b.tif").string(), cut, c});
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  // Each failure shows on stderr with its reason.
  EXPECT_NE(r.err.find("Cannot read b.tif: the file ends inside the TIFF header\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Cannot read d.tif: the first page directory cannot be read\n"), std::string::npos) << r.err;
  EXPECT_EQ(Lines(r.out).back(), "Merging and Saving merged.tif");
  EXPECT_EQ(Lines(r.err).back(), "Done, with failures: 3 written, 2 failed.");
  const auto pages = ReadPages((out / "merged.tif").string());
  ASSERT_EQ(pages.size(), 3u);
  EXPECT_EQ(TIFFGetR(pages[0].At(0, 0)), GrayValue(0, 1));
  EXPECT_EQ(TIFFGetR(pages[1].At(0, 0)), GrayValue(1, 1));
  EXPECT_EQ(TIFFGetR(pages[2].At(0, 0)), GrayValue(0, 3));
}

TEST_F(CliRun, G4MergeOfBilevelPages) {
  const std::uint32_t w = 203, h = 61;  // width not a multiple of 8
  WriteTiff((in / "p.tif").string(), kBilevel, 3, 0, w, h);
  WriteTiff((in / "q.tif").string(), kBilevel, 1, 0, w, h);
  const RunResult r =
      Run({"--out", out.string(), "--compression", "g4", (in / "p.tif").string(), (in / "q.tif").string()});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  const fs::path merged = out / "merged.tif";
  ExpectTiffinfoClean(merged);
  const auto pages = ReadPages(merged.string());
  ASSERT_EQ(pages.size(), 4u);
  const int source[4] = {0, 1, 2, 0};
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(pages[i].compression, COMPRESSION_CCITTFAX4);
    EXPECT_EQ(pages[i].bits, 1);
    ASSERT_EQ(pages[i].w, w);
    ASSERT_EQ(pages[i].h, h);
    ASSERT_FALSE(pages[i].rgba.empty());
    int wrong = 0;
    for (std::uint32_t y = 0; y < h; ++y)
      for (std::uint32_t x = 0; x < w; ++x)
        wrong += (TIFFGetR(pages[i].At(x, y)) == 0) != BilevelBlack(x, y, source[i]);
    EXPECT_EQ(wrong, 0);
  }
}

TEST_F(CliRun, LzwMergeOfRgbPages) {
  const std::uint32_t w = 37, h = 23;
  WriteTiff((in / "r.tif").string(), kRgb, 2, 0, w, h);
  // LZW with the horizontal predictor on the way in too.
  WriteTiff((in / "s.tif").string(), kRgb, 1, 0, w, h, COMPRESSION_LZW);
  const RunResult r =
      Run({"--out", out.string(), "--compression=lzw", (in / "r.tif").string(), (in / "s.tif").string()});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  const fs::path merged = out / "merged.tif";
  ExpectTiffinfoClean(merged);
  const auto pages = ReadPages(merged.string());
  ASSERT_EQ(pages.size(), 3u);
  const int source[3] = {0, 1, 0};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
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
        wrong += TIFFGetR(px) != RgbSample(x, y, 0, source[i]) || TIFFGetG(px) != RgbSample(x, y, 1, source[i]) ||
                 TIFFGetB(px) != RgbSample(x, y, 2, source[i]);
      }
    EXPECT_EQ(wrong, 0);
  }
}

// ---- extract and dry run ---------------------------------------------------------

TEST_F(CliRun, ExtractNamesPagesByTemplateAndDryRunPlansTheSameNames) {
  const std::string a = Gray("a.tif", 3, 1);
  const std::string one = Gray("one.tif", 1, 2);
  const std::string twin = Gray("sub/one.tif", 1, 3);  // same name from another folder
  const Args common = {"--out", out.string(), "--mode", "tiff", "--name-format", "[Filename]-[PageNo]of[TotalPages]",
                       "--zero-padding", "2"};
  Args dry = common;
  for (const auto& x : {std::string("--dry-run"), a, one, twin}) dry.push_back(x);
  const RunResult plan = Run(dry);
  ASSERT_EQ(plan.code, 0) << plan.err;
  const std::string o = out.string() + "/";
  // The settings in effect come first, then a blank line and the plan.
  auto planLines = Lines(plan.out);
  const auto blank = std::find(planLines.begin(), planLines.end(), "");
  ASSERT_NE(blank, planLines.end()) << plan.out;
  EXPECT_EQ(planLines.front(), "Settings in effect:");
  planLines.erase(planLines.begin(), blank + 1);
  EXPECT_EQ(planLines, (std::vector<std::string>{
                                 a + ": 3 pages", "  page 1 -> " + o + "a-01of03.tif", "  page 2 -> " + o + "a-02of03.tif",
                                 "  page 3 -> " + o + "a-03of03.tif", one + ": 1 page", "  page 1 -> " + o + "one.tif",
                                 twin + ": 1 page", "  page 1 -> " + o + "one (2).tif"}));
  EXPECT_FALSE(fs::exists(out)) << "a dry run wrote something";

  Args real = common;
  for (const auto& x : {a, one, twin}) real.push_back(x);
  const RunResult r = Run(real);
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(Files(out), (std::vector<std::string>{"a-01of03.tif", "a-02of03.tif", "a-03of03.tif", "one (2).tif",
                                                  "one.tif"}));
  const struct {
    const char* name;
    int page, tag;
  } expected[] = {{"a-01of03.tif", 0, 1}, {"a-02of03.tif", 1, 1}, {"a-03of03.tif", 2, 1}, {"one.tif", 0, 2},
                  {"one (2).tif", 0, 3}};
  for (const auto& e : expected) {
    const auto pages = ReadPages((out / e.name).string());
    ASSERT_EQ(pages.size(), 1u) << e.name;
    ASSERT_FALSE(pages[0].rgba.empty()) << e.name;
    EXPECT_EQ(TIFFGetR(pages[0].At(1, 1)), GrayValue(e.page, e.tag)) << e.name;
  }
  EXPECT_NE(r.out.find("Saving a-02of03.tif"), std::string::npos) << r.out;
}

TEST_F(CliRun, ExtractToPngWritesPng) {
  const std::string a = Gray("a.tif", 2, 1);
  const struct {
    const char* mode;
    const char* ext;
    std::string magic;
  } cases[] = {{"png", ".png", "\x89PNG"}};
  for (const auto& c : cases) {
    const fs::path o = out / c.mode;
    const RunResult r = Run({"--out", o.string(), "--mode", c.mode, "--zero-padding", "0", a});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    const std::string first = std::string("a Page 1") + c.ext, second = std::string("a Page 2") + c.ext;
    EXPECT_EQ(Files(o), (std::vector<std::string>{first, second}));
    EXPECT_EQ(ReadFile(o / first).substr(0, c.magic.size()), c.magic);
  }
}

// ---- folders ---------------------------------------------------------------------

TEST_F(CliRun, FolderInputTakesImagesByExtensionAndSubFoldersOnlyWhenRecursive) {
  Gray("a.tif", 1, 1);
  Gray("b.TIF", 2, 2);  // the extension's case does not matter
  Gray("d.tiff", 1, 4);
  Gray("sub/c.tif", 1, 3);
  std::ofstream(in / "notes.txt") << "not an image";
  std::ofstream(in / "x.tif.bak") << "not an image";

  RunResult r = Run({"--out", out.string(), in.string()});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  auto pages = ReadPages((out / "merged.tif").string());
  std::vector<int> got;
  for (const auto& p : pages) got.push_back(p.rgba.empty() ? -1 : static_cast<int>(TIFFGetR(p.At(0, 0))));
  EXPECT_EQ(got, (std::vector<int>{GrayValue(0, 1), GrayValue(0, 2), GrayValue(1, 2), GrayValue(0, 4)}));

  r = Run({"--out", out.string(), "--recursive", in.string()});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  pages = ReadPages((out / "merged.tif").string());
  got.clear();
  for (const auto& p : pages) got.push_back(p.rgba.empty() ? -1 : static_cast<int>(TIFFGetR(p.At(0, 0))));
  EXPECT_EQ(got, (std::vector<int>{GrayValue(0, 1), GrayValue(0, 2), GrayValue(1, 2), GrayValue(0, 4),
                                   GrayValue(0, 3)}));

  // A folder that gives nothing is said so; a link whose file is gone fails the run.
  fs::create_directories(dir / "empty");
  r = Run({"--out", out.string(), (dir / "empty").string()});
  EXPECT_NE(r.err.find("No TIFF, JPEG or PNG file in " + (dir / "empty").string()), std::string::npos) << r.err;
  fs::create_symlink(dir / "gone.tif", in / "e.tif");
  r = Run({"--out", out.string(), in.string()});
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_NE(r.err.find("e.tif"), std::string::npos) << r.err;
  EXPECT_EQ(ReadPages((out / "merged.tif").string()).size(), 4u);
}

// ---- the settings store ----------------------------------------------------------

TEST_F(CliRun, StoredSettingsAreTheDefaultsAndAreNotSavedBack) {
  const std::string a = Gray("a.tif", 2, 1);
  // Packbits is choice 4 of the compression list.
  WriteStore("multitifffilename.Value=book.tif\nsavein.Text=" + out.string() +
             "\ntiffcompression.ItemIndex=4\ncopyrighttag.Value=stored\n");
  const std::string before = ReadFile(StorePath());

  RunResult r = Run({a});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Merging and Saving book.tif"), std::string::npos) << r.out;
  auto pages = ReadPages((out / "book.tif").string());
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(pages[0].compression, COMPRESSION_PACKBITS);
  EXPECT_EQ(pages[0].copyright, "stored");

  // Options win for this run only.
  r = Run({"--merge-name", "other.tif", "--compression", "none", "--copyright", "given", a});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  pages = ReadPages((out / "other.tif").string());
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(pages[0].compression, COMPRESSION_NONE);
  EXPECT_EQ(pages[0].copyright, "given");
  EXPECT_EQ(ReadFile(StorePath()), before);
  EXPECT_EQ(Files(ConfigHome()), std::vector<std::string>{"quirepage2/quirepage2.ini"});
}

TEST_F(CliRun, RunWithoutStoreCreatesNone) {
  const std::string a = Gray("a.tif", 1, 1);
  const RunResult r = Run({"--out", out.string(), "--mode", "png", a});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_FALSE(fs::exists(ConfigHome())) << "a store was written";
  EXPECT_TRUE(Files(dir / "home").empty());
}

// ---- settings it does not hide -------------------------------------------------

TEST_F(CliRun, NoSettingsAndSettingsFileChooseTheStore) {
  const std::string a = Gray("a.tif", 1, 1);
  // A stored pixel box and copyright that would otherwise shrink and stamp every page.
  WriteStore("resizingmethod.ItemIndex=1\nmaxwidth.Value=4\nmaxheight.Value=4\nkeepratioaspect.State=true\n"
             "copyrighttag.Value=stored\nsavein.Text=" + (dir / "stored-out").string() + "\n");
  RunResult r = Run({"--no-settings", "-o", out.string(), a});
  ASSERT_EQ(r.code, 0) << r.err;
  auto pages = ReadPages((out / "merged.tif").string());
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0].w, 16u);
  EXPECT_EQ(pages[0].copyright, "");
  EXPECT_FALSE(fs::exists(dir / "stored-out"));

  // Without --no-settings the store applies...
  r = Run({a});
  ASSERT_EQ(r.code, 0) << r.err;
  pages = ReadPages((dir / "stored-out" / "merged.tif").string());
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0].w, 4u);
  EXPECT_EQ(pages[0].copyright, "stored");

  // ...and --settings FILE reads another one in its place.
  const fs::path other = dir / "other.ini";
  std::ofstream(other) << "[quirepage2]\ncopyrighttag.Value=other\n";
  r = Run({"--settings", other.string(), "-o", out.string(), a});
  ASSERT_EQ(r.code, 0) << r.err;
  pages = ReadPages((out / "merged.tif").string());
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0].w, 16u);
  EXPECT_EQ(pages[0].copyright, "other");

  r = Run({"--settings", (dir / "none.ini").string(), "-o", out.string(), a});
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.err.find("none.ini"), std::string::npos) << r.err;
}

TEST_F(CliRun, BadStoredValueWarnsWithKeyAndFileAndTheRunUsesTheDefault) {
  const std::string a = Gray("a.tif", 1, 1);
  WriteStore("resizingmethod.ItemIndex=2\npercentage.Value=500\n");
  RunResult r = Run({"-o", out.string(), a});
  ASSERT_EQ(r.code, 0) << r.err;
  const auto warnings = Lines(r.err);
  ASSERT_EQ(warnings.size(), 1u) << r.err;
  EXPECT_EQ(warnings[0], "Warning: stored setting percentage.Value=\"500\" in " + StorePath().string() +
                             " is invalid (accepted: a whole number from 5 to 100); \"Percentage (%)\" is \"100\"");
  EXPECT_EQ(ReadPages((out / "merged.tif").string()).at(0).w, 16u);  // 100 %
  fs::remove_all(out);
  r = Run({"-o", out.string(), "--percent", "50", a});
  EXPECT_EQ(r.err, "") << "replaced by an option: no warning";
  ASSERT_EQ(r.code, 0) << r.err;
  const auto pages = ReadPages((out / "merged.tif").string());
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0].w, 8u);
}

TEST_F(CliRun, DryRunShowsEachSettingWithItsSource) {
  const std::string a = Gray("a.tif", 1, 1);
  WriteStore("tiffcompression.ItemIndex=4\n");
  const RunResult r = Run({"-n", "-o", out.string(), "--keep-aspect", a});
  ASSERT_EQ(r.code, 0) << r.err;
  const auto lines = Lines(r.out);
  auto line = [&](const std::string& start) {
    for (const auto& l : lines)
      if (l.rfind(start, 0) == 0) return l;
    return std::string();
  };
  EXPECT_NE(line("  --compression packbits").find("store " + StorePath().string() + " (tiffcompression.ItemIndex)"),
            std::string::npos) << r.out;
  EXPECT_NE(line("  --out ").find("option -o"), std::string::npos) << r.out;
  EXPECT_NE(line("  --keep-aspect").find("option --keep-aspect"), std::string::npos) << r.out;
  EXPECT_NE(line("  --mode merge").find("default"), std::string::npos) << r.out;
  EXPECT_FALSE(fs::exists(out));
}

TEST_F(CliRun, HelpNamesTheStoreAndVersionPrintsOneLine) {
  WriteStore("tiffcompression.ItemIndex=2\n");
  RunResult r = Run({"-h"});
  EXPECT_EQ(r.code, 0);
  EXPECT_NE(r.out.find(StorePath().string() + " (read)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("[lzw] [stored: g4]"), std::string::npos) << r.out;
  r = Run({"--help", "--no-settings"});
  EXPECT_NE(r.out.find("not read: --no-settings"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("[stored:"), std::string::npos) << r.out;
  r = Run({"--version"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out.rfind("quirepage-batch ", 0), 0u);
  EXPECT_EQ(Lines(r.out).size(), 1u);
}

// ---- document order ----------------------------------------------------------------

TEST_F(CliRun, PageSelectionsInMergeAndExtract) {
  const std::string a = Gray("a.tif", 5, 1), b = Gray("b.tif", 2, 2);
  RunResult r = Run({"-o", out.string(), "-q", a + ":4-5,1", b + ":2"});
  ASSERT_EQ(r.code, 0) << r.err;
  auto pages = ReadPages((out / "merged.tif").string());
  std::vector<int> got;
  for (const auto& p : pages) got.push_back(p.rgba.empty() ? -1 : static_cast<int>(TIFFGetR(p.At(0, 0))));
  EXPECT_EQ(got, (std::vector<int>{GrayValue(3, 1), GrayValue(4, 1), GrayValue(0, 1), GrayValue(1, 2)}));

  const fs::path x = dir / "x";
  r = Run({"-o", x.string(), "-m", "png", "--zero-padding", "0", a + ":2-3"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(Files(x), (std::vector<std::string>{"a Page 2.png", "a Page 3.png"}));

  r = Run({"-o", x.string(), a + ":6"});
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.err.find("has 5 pages"), std::string::npos) << r.err;
}

TEST_F(CliRun, AppendAddsToTheTargetAndTheTargetIsLeftOutOfItsOwnFolder) {
  const std::string a = Gray("a.tif", 2, 1), b = Gray("b.tif", 1, 2);
  // First run into the input folder itself, then the same command again.
  RunResult r = Run({"-o", in.string(), in.string()});
  ASSERT_EQ(r.code, 0) << r.err;
  r = Run({"-o", in.string(), in.string()});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Leaving out merged.tif: it is the merge target"), std::string::npos) << r.out;
  EXPECT_EQ(ReadPages((in / "merged.tif").string()).size(), 3u);

  r = Run({"-o", out.string(), a});
  ASSERT_EQ(r.code, 0) << r.err;
  r = Run({"-o", out.string(), "--append", b, a + ":2"});
  ASSERT_EQ(r.code, 0) << r.err;
  const auto pages = ReadPages((out / "merged.tif").string());
  std::vector<int> got;
  for (const auto& p : pages) got.push_back(p.rgba.empty() ? -1 : static_cast<int>(TIFFGetR(p.At(0, 0))));
  EXPECT_EQ(got, (std::vector<int>{GrayValue(0, 1), GrayValue(1, 1), GrayValue(0, 2), GrayValue(1, 1)}));
  ExpectTiffinfoClean(out / "merged.tif");
}

TEST_F(CliRun, FolderContentsInNaturalOrder) {
  Gray("scan10.tif", 1, 10);
  Gray("scan2.tif", 1, 2);
  Gray("Scan1.tif", 1, 1);
  const RunResult r = Run({"-o", out.string(), "-n", in.string()});
  ASSERT_EQ(r.code, 0) << r.err;
  std::vector<std::string> inputs;
  for (const auto& l : Lines(r.out))
    if (l.find(": 1 page") != std::string::npos) inputs.push_back(fs::path(l.substr(0, l.find(':'))).filename());
  EXPECT_EQ(inputs, (std::vector<std::string>{"Scan1.tif", "scan2.tif", "scan10.tif"}));
}

// ---- options that do what they say ---------------------------------------------------

TEST_F(CliRun, WidthWithKeepAspectBoundsOneSideAndTheLogShowsTheSizeWritten) {
  WriteTiff((in / "w.tif").string(), kGray, 1, 1, 64, 32);
  RunResult r = Run({"-o", out.string(), "--resize", "pixels", "--width", "16", "--keep-aspect", (in / "w.tif").string()});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("Resizing from 64 x 32 to 16 x  8"), std::string::npos) << r.out;
  const auto pages = ReadPages((out / "merged.tif").string());
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0].w, 16u);
  EXPECT_EQ(pages[0].h, 8u);
  r = Run({"-o", out.string(), "--width", "16", (in / "w.tif").string()});
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.err.find("--resize pixels"), std::string::npos) << r.err;
}

// ---- logs for scripts ----------------------------------------------------------------

TEST_F(CliRun, JsonLogHasOneObjectPerEvent) {
  const std::string a = Gray("a.tif", 2, 1);
  std::ofstream(in / "bad.tif", std::ios::binary) << "II*\0no TIFF";
  const RunResult r = Run({"-o", out.string(), "-m", "tiff", "--log", "json", a, (in / "bad.tif").string()});
  EXPECT_EQ(r.code, 1) << r.err;
  const auto lines = Lines(r.out);
  ASSERT_EQ(lines.size(), 6u) << r.out;
  for (const auto& l : lines) EXPECT_TRUE(l.front() == '{' && l.back() == '}') << l;
  EXPECT_EQ(lines[0], "{\"event\":\"read\",\"input\":\"" + a + "\",\"page\":1,\"width\":16,\"height\":8}");
  EXPECT_EQ(lines[1].rfind("{\"event\":\"written\",\"input\":\"" + a + "\",\"page\":1,\"width\":16,\"height\":8,"
                           "\"output\":\"" + (out / "a Page 0001.tif").string() + "\",\"bytes\":", 0), 0u)
      << lines[1];
  EXPECT_EQ(lines[4].rfind("{\"event\":\"failed\",\"input\":\"" + (in / "bad.tif").string() + "\",\"page\":1,", 0),
            0u) << lines[4];
  // The reason alone: the input names the file.
  EXPECT_NE(lines[4].find("\"reason\":\""), std::string::npos) << lines[4];
  EXPECT_EQ(lines[4].find("Cannot read"), std::string::npos) << lines[4];
  EXPECT_EQ(lines[5], "{\"event\":\"summary\",\"pages\":3,\"written\":2,\"failed\":1,\"stopped\":false}");
  // The bytes are the file's size.
  const std::string tail = lines[1].substr(lines[1].find("\"bytes\":") + 8);
  EXPECT_EQ(std::stoll(tail), static_cast<long long>(fs::file_size(out / "a Page 0001.tif")));
}

TEST_F(CliRun, JsonLogOfAMergeCountsTheTargetAsWritten) {
  const std::string a = Gray("a.tif", 2, 1);
  const RunResult r = Run({"-o", out.string(), "-m", "merge", "--log", "json", a});
  EXPECT_EQ(r.code, 0) << r.err;
  std::vector<long long> sizes;
  for (const auto& l : Lines(r.out)) {
    const std::size_t at = l.find("\"bytes\":");
    if (l.rfind("{\"event\":\"written\"", 0) == 0 && at != std::string::npos) sizes.push_back(std::stoll(l.substr(at + 8)));
  }
  // Each page's figure is the merge file so far, growing; the last is the file as renamed into place.
  ASSERT_EQ(sizes.size(), 2u) << r.out;
  EXPECT_LT(0, sizes[0]);
  EXPECT_LT(sizes[0], sizes[1]);
  EXPECT_EQ(sizes[1], static_cast<long long>(fs::file_size(out / "merged.tif")));
}

// ---- files are never lost ----------------------------------------------------------

TEST_F(CliRun, InterruptedMergeNeverReplacesATargetAndLeavesNoTemporary) {
  // Enough pages that the run is still going 300 ms after it starts writing, however
  // fast pages are made.
  const std::string first = (in / "big0.tif").string();
  WriteTiff(first, kRgb, 2, 0, 700, 600);
  Args args = {"--out", out.string(), "--compression", "lzw"};
  for (int i = 0; i < 48; ++i) args.push_back(first);
  const std::string old = Gray("old.tif", 5, 7);
  fs::create_directories(out);
  fs::copy_file(old, out / "merged.tif");
  const std::string before = ReadFile(out / "merged.tif");
  const auto interrupt = [&](int sig) {
    const pid_t pid = Start(args);
    EXPECT_TRUE(WaitForTemporary(out, pid)) << "the run ended before it was interrupted";
    if (sig != SIGKILL) std::this_thread::sleep_for(std::chrono::milliseconds(300));
    kill(pid, sig);
    int st = 0;
    waitpid(pid, &st, 0);
    return Collect(st);
  };
  // Killed outright: nothing is left but the old target.
  interrupt(SIGKILL);
  EXPECT_TRUE(ReadFile(out / "merged.tif") == before) << "the old target was replaced";
  EXPECT_EQ(Files(out), std::vector<std::string>{"merged.tif"}) << "a killed run left a temporary";

  // Stopped: the old target stays byte for byte, the pages so far go beside it.
  for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
    SCOPED_TRACE(strsignal(sig));
    const RunResult r = interrupt(sig);
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_TRUE(r.err.size() >= 9 && r.err.substr(r.err.size() - 9) == "Stopped.\n") << r.err;
    EXPECT_NE(r.out.find("Stopped: merged.tif is left as it was; the pages written are in merged (stopped).tif"),
              std::string::npos) << r.out;
    EXPECT_TRUE(ReadFile(out / "merged.tif") == before) << "the old target was replaced";
    EXPECT_EQ(Files(out), (std::vector<std::string>{"merged (stopped).tif", "merged.tif"}));
    const auto pages = ReadPages((out / "merged (stopped).tif").string());
    EXPECT_GE(pages.size(), 1u);
    EXPECT_LT(pages.size(), 2 * (args.size() - 4));
    for (const auto& p : pages) EXPECT_EQ(p.w, 700u);
    ExpectTiffinfoClean(out / "merged (stopped).tif");
    fs::remove(out / "merged (stopped).tif");
  }

  // With no target there, the pages so far become it, as the run says it stopped.
  fs::remove(out / "merged.tif");
  const RunResult r = interrupt(SIGINT);
  EXPECT_EQ(r.code, 1) << r.out << r.err;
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
  const std::string big = (in / "big0.tif").string();
  WriteTiff(big, kRgb, 2, 0, 700, 600);
  Args args = {"--out", out.string(), "--compression", "lzw"};
  for (int i = 0; i < 24; ++i) args.push_back(big);
  fs::create_directories(out);
  const pid_t pid = Start(args);
  ASSERT_TRUE(WaitForTemporary(out, pid)) << "the run ended before its target was blocked";
  fs::create_directories(out / "merged.tif" / "keep");  // a folder takes the target's name
  int st = 0;
  waitpid(pid, &st, 0);
  const RunResult r = Collect(st);
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  const auto err = Lines(r.err);
  ASSERT_EQ(err.size(), 2u) << r.err;
  EXPECT_EQ(err[0].rfind("Not saved merged.tif: ", 0), 0u) << err[0];
  EXPECT_NE(err[0].find("; its 48 pages are not written"), std::string::npos) << err[0];
  EXPECT_EQ(err[1], "Done, with failures: 0 written, 48 failed.");
  EXPECT_TRUE(fs::is_directory(out / "merged.tif"));
  EXPECT_TRUE(Files(out).empty()) << "a temporary was left";
}

TEST_F(CliRun, AppendRefusesATargetThatIsNoWholeTiffAndLeavesIt) {
  const std::string a = Gray("a.tif", 2, 1);
  ASSERT_EQ(Run({"-o", (dir / "jpg").string(), "--mode", "jpeg", a + ":1"}).code, 0);
  std::string damagedChain = ReadFile(a);
  // The first-directory offset points past the end of the file.
  const std::uint32_t past = static_cast<std::uint32_t>(damagedChain.size()) + 100;
  for (int k = 0; k < 4; ++k) damagedChain[4 + k] = static_cast<char>(past >> (8 * k));
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"a JPEG named merged.tif", ReadFile(dir / "jpg" / "a Page 0001.jpg")},
      {"a TIFF whose first directory is past its end", damagedChain},
      {"an empty file", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(out);
    fs::create_directories(out);
    std::ofstream(out / "merged.tif", std::ios::binary) << c.bytes;
    const RunResult r = Run({"-o", out.string(), "--append", a});
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("Cannot append to"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("Processing"), std::string::npos) << "a page was read: " << r.out;
    EXPECT_EQ(ReadFile(out / "merged.tif"), c.bytes);
    EXPECT_EQ(Files(out), std::vector<std::string>{"merged.tif"});
  }
}

TEST_F(CliRun, UserFilesNamedLikeTemporariesAndAFifoSurviveARunAndDoNotBlockIt) {
  const std::string a = Gray("a.tif", 2, 1);
  fs::create_directories(out);
  const std::vector<std::string> users = {".merged.tif.backup.tmp", ".merged.tif.my-notes.tmp"};
  for (const auto& u : users) std::ofstream(out / u) << "mine";
  ASSERT_EQ(mkfifo((out / ".merged.tif.quirepage-AbCd12.tmp").c_str(), 0600), 0);
  const RunResult r = RunBounded({"-o", out.string(), a});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  for (const auto& u : users) EXPECT_EQ(ReadFile(out / u), "mine");
  EXPECT_TRUE(fs::is_fifo(out / ".merged.tif.quirepage-AbCd12.tmp"));
  EXPECT_EQ(ReadPages((out / "merged.tif").string()).size(), 2u);
}

TEST_F(CliRun, FullDiskKeepsTheOldTargetByteForByteAndLeavesNoHalfFile) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
  const fs::path small = dir / "small";
  fs::create_directories(small);
  if (mount("tmpfs", small.c_str(), "tmpfs", 0, "size=96k") != 0) GTEST_SKIP() << "no tmpfs here";
  struct Unmount {
    fs::path p;
    ~Unmount() { umount2(p.c_str(), MNT_DETACH); }
  } unmount{small};
  const std::string old = Gray("old.tif", 5, 7);
  fs::copy_file(old, small / "merged.tif");
  const std::string before = ReadFile(small / "merged.tif");
  const std::string big = (in / "big.tif").string();
  WriteTiff(big, kRgb, 3, 0, 200, 100);
  // Leave about 2 KB free: the first page of any output fills the disk.
  struct statvfs vfs {};
  ASSERT_EQ(statvfs(small.c_str(), &vfs), 0);
  const auto freeBytes = static_cast<std::int64_t>(vfs.f_bavail) * static_cast<std::int64_t>(vfs.f_frsize);
  std::ofstream(small / "filler", std::ios::binary) << std::string(static_cast<std::size_t>(freeBytes - 2048), 'f');

  for (const char* mode : {"merge", "png", "jpeg"}) {
    SCOPED_TRACE(mode);
    const RunResult r = Run({"--quiet", "--out", small.string(), "--mode", mode, "--compression", "none", big});
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("Cannot write "), std::string::npos) << r.err;
    EXPECT_EQ(ReadFile(small / "merged.tif"), before);
    EXPECT_EQ(Files(small), (std::vector<std::string>{"filler", "merged.tif"})) << "a half file or a temporary was left";
  }
}

TEST_F(CliRun, InputsAreNeverOverwrittenWhateverTheirSpelling) {
  const std::string a = Gray("a.tif", 2, 1), b = Gray("b.tif", 1, 2);
  fs::create_directories(out);
  const std::string before = ReadFile(a);
  // The merge target is the input a.tif by a hard link, a symbolic link, a bind mount.
  const auto hardLink = [&] { fs::create_hard_link(a, out / "merged.tif"); return true; };
  const auto symLink = [&] { fs::create_symlink(a, out / "merged.tif"); return true; };
  const auto bindMount = [&] {
    fs::create_directories(dir / "mnt");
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
    const RunResult r = Run({"--out", sp.folder.string(), "--merge-name", sp.name, b, a});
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
  EXPECT_EQ(r.err, "Not saving a Page 0001.tif: it is one of the input files\nDone, with failures: 1 written, 1 failed.\n");
  EXPECT_EQ(ReadFile(a), before);
  EXPECT_EQ(ReadPages((out / "a Page 0002.tif").string()).size(), 1u);
}

TEST_F(CliRun, AnOutputThatCannotBeCreatedIsCountedAndTheRunGoesOn) {
  // 251 characters + " Page 0001.tif" is longer than a file name may be.
  const std::string longName = std::string(251, 'n') + ".tif";
  const std::string l = Gray(longName, 2, 1), b = Gray("b.tif", 1, 2);
  const RunResult r = Run({"--quiet", "--out", out.string(), "--mode", "tiff", l, b});
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_EQ(Lines(r.err).size(), 3u) << r.err;
  EXPECT_NE(r.err.find("File name too long"), std::string::npos) << r.err;
  EXPECT_EQ(Lines(r.err).back(), "Done, with failures: 1 written, 2 failed.");
  EXPECT_EQ(Files(out), std::vector<std::string>{"b.tif"});
  EXPECT_EQ(Lines(r.out), (std::vector<std::string>{"Saving b.tif"})) << "--quiet drops Processing lines";
}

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
    const RunResult r = RunBounded(c.args);
    EXPECT_EQ(r.code, 2) << r.out << r.err;
    EXPECT_NE(r.err.find(c.mention), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("Processing"), std::string::npos) << "a page was read: " << r.out;
    EXPECT_EQ(Files(dir), (std::vector<std::string>{"in/a.tif", "stderr.txt", "stdout.txt"}));
  }
  // Extracting, a page whose TIFF would go to a pipe fails; the others are written.
  fs::create_directories(out);
  ASSERT_EQ(mkfifo((out / "a Page 0001.tif").c_str(), 0600), 0);
  const RunResult x = RunBounded({"--out", out.string(), "--mode", "tiff", a});
  EXPECT_EQ(x.code, 1) << x.out << x.err;
  EXPECT_NE(x.err.find("Cannot write a Page 0001.tif"), std::string::npos) << x.err;
  EXPECT_EQ(ReadPages((out / "a Page 0002.tif").string()).size(), 1u);
  EXPECT_TRUE(fs::is_fifo(out / "a Page 0001.tif"));
  fs::remove_all(out);
  // A folder holding the FIFO lists its regular files only.
  const RunResult r = Run({"--out", out.string(), in.string()});
  EXPECT_EQ(r.code, 0) << r.err;
}

TEST_F(CliRun, DryRunAndRunNameCollidingPagesAlike) {
  // Both pages of a.tif get the same name; b.png's output would be the input b.tif.
  const std::string a = Gray("a.tif", 2, 1), b = Gray("b.tif", 1, 2);
  ASSERT_EQ(Run({"--out", (dir / "png").string(), "--mode", "png", b}).code, 0);
  fs::rename(dir / "png" / "b.png", in / "b.png");
  const Args common = {"--out", in.string(), "--mode", "tiff", "--name-format", "[Filename] x"};
  Args dry = common, real = common;
  for (const auto& x : {a, (in / "b.png").string(), b}) {
    dry.push_back(x);
    real.push_back(x);
  }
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
  EXPECT_EQ(planned, (std::vector<std::string>{i + "a x.tif", i + "a x (2).tif", "(not written)", i + "b (2).tif"}));
  EXPECT_EQ(written, (std::vector<std::string>{"a x.tif", "a x (2).tif", "b (2).tif"}));
  EXPECT_EQ(r.code, 1);  // b.png's page was refused
}

}  // namespace
}  // namespace quire
