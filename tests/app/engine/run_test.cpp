// End-to-end runs of the batch engine on real files, checked with libtiff.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "app/engine/batch.h"
#include "tests/app/engine/engine_test_host.h"
#include "app/engine/resize.h"
#include "tests/support/files.h"
#include "tests/support/libtiff_pages.h"
#include "tests/support/scratch.h"
#include "tests/tiff/tiffbuild.h"
#include "tiff/tiffdir_write.h"

namespace quire {
namespace {

namespace fs = std::filesystem;

using enginetest::TTestHost;

// A scratch folder per test.
class RunTest : public ::testing::Test {
protected:
  // Each test writes into dir/out unless it sets savein itself. The input files go under dir/in.
  void SetUp() override {
    fs::create_directories(dir / "in");
    fs::create_directories(dir / "out");
    engine.Settings().savein = (dir / "out").string();
  }

  // A gray TIFF written by libtiff; page p is filled with the value 10 * (p + 1) + tag.
  std::string MakeTiff(const std::string& name, int pages, int w = 16, int h = 8, int tag = 0) {
    const std::string path = (dir / "in" / name).string();
    qptest::TTiffPages layout;
    layout.width = static_cast<std::uint32_t>(w);
    layout.height = static_cast<std::uint32_t>(h);
    layout.pages = pages;
    // The sample ignores position and channel, so each page is one flat gray. Its first pixel then
    // names both file and page: tag 1, page index 1 gives 21. The result is cast to a byte, so
    // with tag 0 only the first 25 pages keep distinct values.
    layout.sample = [tag](int p, std::uint32_t, std::uint32_t, int) { return static_cast<std::uint8_t>(10 * (p + 1) + tag); };
    // EXPECT rather than ASSERT lets the helper still return the path, so a failed write shows up
    // later as a wrong page list.
    EXPECT_TRUE(qptest::WriteTiffPages(path, layout)) << path;
    return path;
  }

  // One entry per directory. The zero and -1 defaults stay whenever libtiff cannot supply the
  // field.
  struct PageInfo {
    std::uint32_t w = 0, h = 0;
    int value = -1;  // gray of the first pixel (through libtiff's RGBA reader)
    float xres = 0;
    std::string description;
  };
  static std::vector<PageInfo> ReadPages(const std::string& path) {
    std::vector<PageInfo> pages;
    // Passing a null handler turns off libtiff's warnings for the whole process, not only for this
    // reader.
    TIFFSetWarningHandler(nullptr);
    TIFF* t = TIFFOpen(path.c_str(), "r");
    // A missing or unopenable file gives an empty list, so Values returns {} and the comparisons
    // fail without a crash.
    if (t == nullptr) return pages;
    do {
      PageInfo pi;
      TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &pi.w);
      TIFFGetField(t, TIFFTAG_IMAGELENGTH, &pi.h);
      // xres stays 0 when the page has no resolution tag, because TIFFGetField leaves the target
      // untouched when it fails.
      TIFFGetField(t, TIFFTAG_XRESOLUTION, &pi.xres);
      char* desc = nullptr;
      if (TIFFGetField(t, TIFFTAG_IMAGEDESCRIPTION, &desc) && desc != nullptr) pi.description = desc;
      std::vector<std::uint32_t> rgba(static_cast<std::size_t>(pi.w) * pi.h);
      // With top-left orientation rgba[0] is the page's first pixel. For gray input the red
      // channel equals the gray level, which is what value records.
      if (TIFFReadRGBAImageOriented(t, pi.w, pi.h, rgba.data(), ORIENTATION_TOPLEFT, 0))
        pi.value = static_cast<int>(TIFFGetR(rgba[0]));
      pages.push_back(pi);
    } while (TIFFReadDirectory(t));
    TIFFClose(t);
    return pages;
  }

  // Gives the first-pixel value of each page in file order, the form most tests compare against.
  std::vector<int> Values(const std::string& path) {
    std::vector<int> v;
    for (const auto& p : ReadPages(path)) v.push_back(p.value);
    return v;
  }

  // Members are built in declaration order: scratch must exist before dir reads its path, and host
  // before engine, which is built from it.
  qptest::ScratchDir scratch{"run"};
  fs::path dir = scratch.Path();
  TTestHost host;
  TBatchEngine engine{host};
};

TEST_F(RunTest, MergeTwoFilesLogsAndKeepsListOrder) {
  // No imageformat is set, so the run merges, which is why the target is merged.tif.
  engine.Settings().tiffcompression = "None";
  engine.AddFile(MakeTiff("a.tif", 3, 16, 8, 0));
  engine.AddFile(MakeTiff("b.tif", 3, 16, 8, 1));
  // The page count is taken when the file is listed, as a string.
  ASSERT_EQ(engine.Files()[0].Col_NoOfPages, "3");
  engine.Start();
  const std::vector<std::string> expected = {
      "Processing a.tif Page 1", "Processing a.tif Page 2", "Processing a.tif Page 3",
      "Processing b.tif Page 1", "Processing b.tif Page 2", "Processing b.tif Page 3",
      "Merging and Saving merged.tif", "All Done."};
  EXPECT_EQ(host.Lines, expected);
  // Max and Position are both the six listed pages: the progress range and where it ended.
  EXPECT_EQ(host.Max, 6);
  EXPECT_EQ(host.Position, 6);
  EXPECT_EQ(host.Saves, 1);
  EXPECT_EQ(Values((dir / "out" / "merged.tif").string()), (std::vector<int>{10, 20, 30, 11, 21, 31}));
  EXPECT_EQ(engine.Stats().PagesWritten, 6);
  EXPECT_EQ(engine.Stats().PagesFailed, 0);
}

TEST_F(RunTest, MergePastTheClassicLimitBecomesBigTIFFUnlessHeldClassic) {
  // This changes a shared limit for the writer. It is set back to 0 at the end so later tests do
  // not run under it.
  SetTIFFClassicLimit(19500);  // four pages of 4800 bytes and their directories pass it
  engine.Settings().tiffcompression = "None";
  engine.AddFile(MakeTiff("a.tif", 4, 80, 60, 0));
  const std::string merged = (dir / "out" / "merged.tif").string();
  // The same list is merged twice, promotion allowed first and then held classic; each Start
  // rewrites merged.tif.
  for (const bool classic : {false, true}) {
    SCOPED_TRACE(classic);
    host.Lines.clear();
    engine.Settings().classictiff = classic ? "true" : "false";
    engine.Start();
    const auto notes = std::count_if(host.Lines.begin(), host.Lines.end(), [](const std::string& l) {
      return l.find("BigTIFF") != std::string::npos;
    });
    // Promotion is announced in exactly one line; held classic, it is never mentioned.
    EXPECT_EQ(notes, classic ? 0 : 1);
    const std::vector<std::uint8_t> head = qptest::LoadBytes(merged);
    ASSERT_GE(head.size(), 4u);
    // Byte 2 of the header tells the variants apart: 42 for classic TIFF, 43 for BigTIFF.
    EXPECT_EQ(head[2], classic ? 42 : 43);
    // Held classic, the fourth page would pass the limit, so it is dropped and counted failed
    // while the first three stay.
    EXPECT_EQ(Values(merged), classic ? (std::vector<int>{10, 20, 30}) : (std::vector<int>{10, 20, 30, 40}));
    EXPECT_EQ(engine.Stats().PagesFailed, classic ? 1 : 0);
    if (classic) {
      EXPECT_TRUE(std::any_of(host.Lines.begin(), host.Lines.end(), [](const std::string& l) {
        return l.rfind("Cannot write merged.tif: ", 0) == 0 && l.find("4 GiB") != std::string::npos;
      }));
    }
  }
  SetTIFFClassicLimit(0);
}

TEST_F(RunTest, ExtractedPagePastTheClassicLimitIsBigTIFF) {
  // 2000 bytes is below a single 80 x 60 gray page of 4800 bytes, so even one extracted page is
  // promoted.
  SetTIFFClassicLimit(2000);
  engine.Settings().tiffcompression = "None";
  engine.Settings().imageformat = kExtractTIFF;
  engine.AddFile(MakeTiff("big.tif", 1, 80, 60, 0));
  engine.Start();
  // The limit is reset straight after the run, before the ASSERT below can end the test early.
  SetTIFFClassicLimit(0);
  EXPECT_NE(std::find(host.Lines.begin(), host.Lines.end(), "Saving big.tif (as BigTIFF: it passes 4 GiB)"),
            host.Lines.end());
  const std::string out = (dir / "out" / "big.tif").string();
  const std::vector<std::uint8_t> head = qptest::LoadBytes(out);
  ASSERT_GE(head.size(), 4u);
  EXPECT_EQ(head[2], 43);
  EXPECT_EQ(Values(out), std::vector<int>{10});
}

TEST_F(RunTest, GrayJPEGPagesStayGray) {
  const std::string in = (dir / "in" / "grayjpeg.tif").string();
  qptest::TTiffPages layout;
  layout.width = 48;
  layout.height = 32;
  layout.rowsPerStrip = 16;
  layout.compression = COMPRESSION_JPEG;
  // x * 5 + y varies across the page, so the JPEG path gets real detail rather than a flat gray.
  layout.sample = [](int, std::uint32_t x, std::uint32_t y, int) { return static_cast<std::uint8_t>(x * 5 + y); };
  ASSERT_TRUE(qptest::WriteTiffPages(in, layout));
  engine.Settings().imageformat = kExtractTIFF;
  engine.AddFile(in);
  engine.Start();
  ASSERT_EQ(engine.Stats().PagesWritten, 1);
  TIFF* t = TIFFOpen((dir / "out" / "grayjpeg.tif").string().c_str(), "r");
  ASSERT_NE(t, nullptr);
  std::uint16_t spp = 0, photometric = 0;
  // The defaulted form yields 1 even when the tag is absent, so a writer that leaves it out still
  // passes.
  TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &spp);
  TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &photometric);
  TIFFClose(t);
  EXPECT_EQ(spp, 1);
  // One sample and min-is-black: the page was not widened to RGB on its way through.
  EXPECT_EQ(photometric, PHOTOMETRIC_MINISBLACK);
}

TEST_F(RunTest, MergeReplacesAnOldTargetEvenWhenTheFirstFileIsMissing) {
  engine.Settings().tiffcompression = "LZW";
  const std::string old = MakeTiff("old.tif", 4, 16, 8, 5);
  // The old target has four pages valued 15 to 45. It sits in the output folder before the run.
  fs::copy_file(old, dir / "out" / "merged.tif");
  // gone.tif is never created; it is still listed and processed in order.
  engine.AddFile((dir / "in" / "gone.tif").string());
  engine.AddFile(MakeTiff("b.tif", 2, 16, 8, 1));
  engine.Start();
  EXPECT_EQ(host.Lines[0], "Processing gone.tif");
  EXPECT_EQ(host.Lines[1], (dir / "in" / "gone.tif").string() + " Not Found");
  // Only this run's pages: nothing of the old file is mixed in.
  EXPECT_EQ(Values((dir / "out" / "merged.tif").string()), (std::vector<int>{11, 21}));
  // The missing file counts as one failed page.
  EXPECT_EQ(engine.Stats().PagesFailed, 1);
}

TEST_F(RunTest, StopInTheMiddleAndAtTheLastPage) {
  engine.Settings().imageformat = kExtractTIFF;
  engine.AddFile(MakeTiff("a.tif", 3));
  engine.AddFile(MakeTiff("b.tif", 2));
  // Stop while page 2 of a.tif is processed: it is written, page 3 is abandoned.
  int pagesSeen = 0;
  // OnYield fires many times while the same line is last. The pagesSeen guard makes Stop happen
  // only once.
  host.OnYield = [&] {
    if (!host.Lines.empty() && host.Lines.back() == "Processing a.tif Page 2" && pagesSeen++ == 0) engine.Stop();
  };
  engine.Start();
  const std::vector<std::string> expected = {"Processing a.tif Page 1", "Saving a Page 0001.tif",
                                             "Processing a.tif Page 2", "Saving a Page 0002.tif",
                                             "Processing a.tif Page 3", "Stopping Process Now", "Stopped."};
  // Page 2 is finished and saved before the stop takes effect, and b.tif is never touched. Page
  // names carry four-digit numbers because a.tif has several pages.
  EXPECT_EQ(host.Lines, expected);
  EXPECT_TRUE(engine.Stats().Stopped);

  // Stop during the last page of a file: no "Stopping" line, the run ends at the next file.
  host.Lines.clear();
  // The counter must be reset, or the guard's first-time test would never pass again.
  pagesSeen = 0;
  host.OnYield = [&] {
    if (!host.Lines.empty() && host.Lines.back() == "Processing a.tif Page 3" && pagesSeen++ == 0) engine.Stop();
  };
  engine.Start();
  ASSERT_GE(host.Lines.size(), 2u);
  // The last page of a.tif is still saved; the stop ends the run before b.tif starts.
  EXPECT_EQ(host.Lines[host.Lines.size() - 2], "Saving a Page 0003.tif");
  EXPECT_EQ(host.Lines.back(), "Stopped.");
}

// The last event of a run says what is on disk: finished, partly failed, stopped, and a
// merge whose target could not be saved (its pages count as not written).
TEST_F(RunTest, TheRunsLastEventAndLineSayWhatIsOnDisk) {
  const std::string a = MakeTiff("a.tif", 3), b = MakeTiff("b.tif", 2);
  std::ofstream(dir / "in" / "bad.tif", std::ios::binary) << "II*\0no TIFF here";
  const std::string bad = (dir / "in" / "bad.tif").string();
  const fs::path target = dir / "out" / "merged.tif";
  // The four endings the run can report. eNotSaved is the merge whose target save fails at the
  // end.
  enum TEnd { eFinished, ePartly, eStopped, eNotSaved };
  const struct {
    TEnd end;
    std::vector<std::string> inputs;
    TRunEvent::TKind kind;
    int written, failed, notDone;
    const char* last;
  } cases[] = {
      {eFinished, {a, b}, TRunEvent::reFinished, 5, 0, 0, "All Done."},
      {ePartly, {a, bad, b}, TRunEvent::reFinished, 5, 1, 0, "Done, with failures: 5 written, 1 failed."},
      {eStopped, {a, b}, TRunEvent::reStopped, 2, 0, 3, "Stopped."},
      {eNotSaved, {a, b}, TRunEvent::reFinished, 0, 5, 0, "Done, with failures: 0 written, 5 failed."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.last);
    // Each case starts with no target, neither a file nor the folder a case may have left there.
    fs::remove_all(target);
    engine.ClearList();
    for (const auto& in : c.inputs) engine.AddFile(in);
    host.Lines.clear();
    host.Events.clear();
    int read = 0;
    // Counts the reWritten events seen so far. read remembers the last count, so each action runs
    // once, on the yield where a new page is first counted.
    host.OnYield = [&] {
      const int now = static_cast<int>(std::count_if(host.Events.begin(), host.Events.end(),
                                                     [](const TRunEvent& e) { return e.Kind == TRunEvent::reWritten; }));
      if (now == read) return;
      read = now;
      // The stop comes after two pages are written, so the other three of the five are reported
      // not done.
      if (c.end == eStopped && now == 2) engine.Stop();
      // A folder takes the target's name while the merge is written: it cannot be saved.
      if (c.end == eNotSaved && now == 1) {
        fs::create_directories(target / "keep");
        // The file inside keeps the folder from being empty.
        std::ofstream(target / "keep" / "x") << "x";
      }
    };
    engine.Start();
    ASSERT_FALSE(host.Events.empty());
    const TRunEvent& end = host.Events.back();
    EXPECT_EQ(end.Kind, c.kind);
    EXPECT_EQ(end.Written, c.written);
    EXPECT_EQ(end.Failed, c.failed);
    EXPECT_EQ(end.NotDone, c.notDone);
    // bad.tif counts as one listed page, so the partly failed case has 6 pages against 5.
    EXPECT_EQ(end.Pages, c.end == ePartly ? 6 : 5);
    EXPECT_EQ(host.Lines.back(), c.last);
    EXPECT_EQ(engine.Stats().PagesWritten, c.written);
    // What is counted written is what the target holds.
    if (c.end == eNotSaved) {
      // LastOf gives null when no event of that kind arrived, which the ASSERT turns into a clean
      // failure.
      const TRunEvent* lost = host.LastOf(TRunEvent::reNotSaved);
      ASSERT_NE(lost, nullptr);
      EXPECT_EQ(lost->Pages, 5);
      EXPECT_EQ(lost->Output, target.string());
      EXPECT_FALSE(lost->Reason.empty());
      EXPECT_TRUE(fs::is_directory(target));
      // The merging line appears once, so a failed save is not retried.
      EXPECT_EQ(std::count(host.Lines.begin(), host.Lines.end(), "Merging and Saving merged.tif"), 1);
    } else {
      // For the stopped case this holds because no target was there before: the pages so far
      // become the target.
      EXPECT_EQ(static_cast<int>(ReadPages(target.string()).size()), c.written);
    }
    // Every failure names its file and its reason.
    for (const TRunEvent& e : host.Events) {
      if (e.Kind != TRunEvent::reFailed) continue;
      EXPECT_EQ(e.Input, bad);
      EXPECT_EQ(e.Page, 1);
      EXPECT_FALSE(e.Reason.empty());
      // bad.tif has a single page, so the line carries no page number.
      EXPECT_EQ(e.Line, "Cannot read bad.tif: " + e.Reason);
    }
  }
}

TEST_F(RunTest, AStoppedMergeNeverReplacesATargetThatIsThere) {
  const std::string old = MakeTiff("old.tif", 4, 16, 8, 5);
  const fs::path out = dir / "out";
  const std::string target = (out / "merged.tif").string();
  engine.AddFile(MakeTiff("a.tif", 3, 16, 8, 1));
  const auto stopAt = [&](const std::string& line) {
    host.Lines.clear();
    // line is captured by value and done is a mutable flag, so each installed hook stops the run
    // exactly once.
    host.OnYield = [&, line, done = false]() mutable {
      if (!done && !host.Lines.empty() && host.Lines.back() == line) {
        done = true;
        engine.Stop();
      }
    };
  };
  const auto bytes = [](const fs::path& p) { return qptest::LoadBytes(p.string()); };
  // The old four-page target is in place for the two stopped runs below.
  fs::copy_file(old, target);
  // Stopped while page 2 is read: pages 1 and 2 go beside the target, twice over.
  for (const char* beside : {"merged (stopped).tif", "merged (stopped 2).tif"}) {
    SCOPED_TRACE(beside);
    stopAt("Processing a.tif Page 2");
    engine.Start();
    // Stopping mid-merge leaves the old target byte for byte as it was.
    EXPECT_EQ(bytes(target), bytes(old));
    EXPECT_EQ(Values((out / beside).string()), (std::vector<int>{11, 21}));
    ASSERT_GE(host.Lines.size(), 3u);
    // Taking the line before last skips the final "Stopped." line.
    EXPECT_EQ(host.Lines[host.Lines.size() - 2],
              std::string("Stopped: merged.tif is left as it was; the pages written are in ") + beside);
  }
  // Stopped at the last page: the run is whole and replaces the target as usual.
  stopAt("Processing a.tif Page 3");
  engine.Start();
  EXPECT_EQ(Values(target), (std::vector<int>{11, 21, 31}));
  // With no target there, the pages so far become it.
  fs::remove(target);
  stopAt("Processing a.tif Page 2");
  engine.Start();
  EXPECT_EQ(Values(target), (std::vector<int>{11, 21}));
  std::vector<std::string> names;
  // Only the target and the two side files remain. No other file is left in the folder.
  for (const auto& e : fs::directory_iterator(out)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"merged (stopped 2).tif", "merged (stopped).tif", "merged.tif"}));
}

TEST_F(RunTest, ZeroPagesUnknownModeAndEmptyList) {
  engine.Start();
  EXPECT_TRUE(host.Lines.empty());
  // With an empty list the host is never given a progress range, so Max keeps its initial -1.
  EXPECT_EQ(host.Max, -1);

  engine.AddFile(MakeTiff("a.tif", 1));
  // A listed page count of "0" makes the run skip this file with no line at all.
  engine.Files()[0].Col_NoOfPages = "0";
  engine.AddFile(MakeTiff("b.tif", 1));
  engine.Start();
  // b.tif has one page, so its line has no page number, and the progress range counts only that
  // page.
  EXPECT_EQ(host.Lines, (std::vector<std::string>{"Processing b.tif", "Merging and Saving merged.tif", "All Done."}));
  EXPECT_EQ(host.Max, 1);

  // A mode text that is none of the choices refuses the run before anything is done.
  host.Lines.clear();
  // The output folder is removed first so the test can show the refusal happens before the folder
  // is created.
  fs::remove_all(dir / "out");
  engine.Settings().imageformat = "Something else";
  try {
    engine.Start();
    ADD_FAILURE() << "the run started";
  } catch (const ESettingError& e) {
    // The message quotes both the setting's label and the value that was given.
    EXPECT_NE(std::string(e.what()).find("\"Image Format\" cannot be \"Something else\""), std::string::npos) << e.what();
  }
  EXPECT_TRUE(host.Lines.empty());
  EXPECT_FALSE(fs::exists(dir / "out"));
}

TEST_F(RunTest, ExtractNamesNeverCollideAcrossInputsNorHitAnInput) {
  engine.Settings().imageformat = kExtractTIFF;
  // Both inputs are named a.tif in different folders. A single page is saved under the file's own
  // name, and a clash gets " (2)".
  engine.AddFile(MakeTiff("x/a.tif", 1, 16, 8, 1));
  engine.AddFile(MakeTiff("y/a.tif", 1, 16, 8, 2));
  engine.Start();
  // Lines alternate Processing and Saving per file, so indexes 1 and 3 are the two save lines.
  EXPECT_EQ(host.Lines[1], "Saving a.tif");
  EXPECT_EQ(host.Lines[3], "Saving a (2).tif");
  EXPECT_EQ(Values((dir / "out" / "a.tif").string()), std::vector<int>{11});
  EXPECT_EQ(Values((dir / "out" / "a (2).tif").string()), std::vector<int>{12});

  // Output folder = input folder: the page would replace its own input.
  host.Lines.clear();
  engine.Files().clear();
  engine.AddFile(MakeTiff("same.tif", 1, 16, 8, 3));
  // The output folder is now the input folder, so the page's name would land on the input itself.
  engine.Settings().savein = (dir / "in").string();
  engine.Start();
  EXPECT_EQ(host.Lines[1], "Not saving same.tif: it is one of the input files");
  // The input still holds its own value 13.
  EXPECT_EQ(Values((dir / "in" / "same.tif").string()), std::vector<int>{13});
  EXPECT_EQ(engine.Stats().PagesFailed, 1);

  // A merge whose target is an input refuses to start.
  engine.Settings().imageformat = kMergeMode;
  // The merge target now names the listed input in the same folder, and the run is refused by
  // throwing.
  engine.Settings().multitifffilename = "same.tif";
  EXPECT_THROW(engine.Start(), ERunRefused);
}

TEST_F(RunTest, UnreadablePageIsNotWrittenFromAStaleImage) {
  engine.Settings().imageformat = kExtractTIFF;
  engine.AddFile(MakeTiff("good.tif", 1, 16, 8, 4));
  const std::string bad = (dir / "in" / "bad.tif").string();
  {
    FILE* f = std::fopen(bad.c_str(), "wb");
    // fputs writes up to the first NUL, so only the bytes before it reach the file. That is why
    // the reader says the file ends inside the header.
    std::fputs("II*\0garbage that is not a directory", f);
    std::fclose(f);
  }
  engine.AddFile(bad);
  // A file the reader cannot parse is still listed as one page, so it is tried once.
  EXPECT_EQ(engine.Files()[1].Col_NoOfPages, "1");  // not a TIFF to the reader: tried once
  engine.Start();
  EXPECT_EQ(host.Lines[2], "Processing bad.tif");
  EXPECT_EQ(host.Lines[3], "Cannot read bad.tif: the file ends inside the TIFF header");
  EXPECT_FALSE(fs::exists(dir / "out" / "bad.tif"));
  EXPECT_EQ(engine.Stats().PagesFailed, 1);
  // Position counts both pages, the failed one included.
  EXPECT_EQ(host.Position, 2);
}

TEST_F(RunTest, PagesGoneWhenTheirTurnComesFailInsteadOfRepeatingTheLastPage) {
  for (const char* mode : {kMergeMode, kExtractTIFF}) {
    SCOPED_TRACE(mode);
    // The previous mode's outputs are cleared so they cannot satisfy this mode's checks.
    fs::remove_all(dir / "out");
    host.Lines.clear();
    engine.Files().clear();
    engine.Settings().imageformat = mode;
    engine.AddFile(MakeTiff("a.tif", 3, 16, 8, 1));
    ASSERT_EQ(engine.Files()[0].Col_NoOfPages, "3");
    // Overwritten in place with one page of value 12, after being listed as three pages.
    MakeTiff("a.tif", 1, 16, 8, 2);  // the file shrinks after it was listed
    engine.Start();
    // Only page 1 exists now, and it is read from the new content. The two missing pages fail
    // instead of reusing a page already read.
    EXPECT_EQ(engine.Stats().PagesWritten, 1);
    EXPECT_EQ(engine.Stats().PagesFailed, 2);
    const auto cannot = std::count_if(host.Lines.begin(), host.Lines.end(), [](const std::string& l) {
      return l.rfind("Cannot read a.tif Page ", 0) == 0;
    });
    EXPECT_EQ(cannot, 2);
    const std::vector<std::string> outputs = {"merged.tif", "a Page 0001.tif"};
    // The name "a Page 0001.tif" comes from the listed count of three pages.
    const std::string written = mode == std::string(kMergeMode) ? outputs[0] : outputs[1];
    EXPECT_EQ(Values((dir / "out" / written).string()), std::vector<int>{12});
    EXPECT_FALSE(fs::exists(dir / "out" / "a Page 0002.tif"));
  }
}

TEST_F(RunTest, StampsResolutionAndCopyrightAndResizes) {
  engine.Settings().imageformat = kExtractTIFF;
  engine.Settings().dotsperinch = "300";
  engine.Settings().copyrighttag = "(c) Quire";
  engine.Settings().resizingmethod = "Downsize by Pixels";
  engine.Settings().maxwidth = "800";
  engine.Settings().maxheight = "800";
  engine.Settings().keepratioaspect = "true";
  engine.AddFile(MakeTiff("wide.tif", 1, 2000, 1000));
  engine.Start();
  // 2000 x 1000 in an 800 box with aspect kept scales by 0.4 to 800 x 400. The line has two spaces
  // before the height.
  EXPECT_EQ(host.Lines[1], "Resizing from 2000 x 1000 to 800 x  400");
  const auto pages = ReadPages((dir / "out" / "wide.tif").string());
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0].w, 800u);
  EXPECT_EQ(pages[0].h, 400u);
  EXPECT_FLOAT_EQ(pages[0].xres, 300.0f);
  // The page is one flat gray, so resampling keeps its value at 10.
  EXPECT_EQ(pages[0].value, 10);
}

TEST_F(RunTest, ResizeMethodsGiveTheDocumentedSizes) {
  const struct {
    const char* method;
    int w, h;
    const char* box;
    bool keep;
    const char* percent;
    const char* log;
  } cases[] = {
      {"Downsize by Pixels", 1000, 2000, "800", true, "100", "Resizing from 1000 x 2000 to 400 x  800"},
      {"Downsize by Pixels", 500, 300, "800", true, "100", "Resizing from 500 x 300 to 500 x  300"},
      {"Downsize by Pixels", 500, 300, "800", false, "100", "Resizing from 500 x 300 to 800 x  800"},
      // The line reports the size written; the resampler fits 330 x 3 to the page's proportions.
      {"Downsize by Percentage", 1001, 10, "0", false, "33", "Resizing from 1001 x 10 to 300 x  3"},
      {"Downsize by Percentage", 64, 32, "0", false, "100", "Resizing from 64 x 32 to 64 x  32"},
      {"1/2x", 5, 3, "0", false, "100", "Resizing from 5 x 3 to 2 x  1"},
      {"3/4x", 100, 50, "0", false, "100", "Resizing from 100 x 50 to 75 x  38"},
  };
  for (const auto& c : cases) {
    TIEBitmap bmp(c.w, c.h, ie24RGB);
    bmp.Fill(0x808080);
    TBatchSettings s;
    s.resizingmethod = c.method;
    s.maxwidth = c.box;
    s.maxheight = c.box;
    s.keepratioaspect = c.keep ? "true" : "false";
    s.percentage = c.percent;
    // ResizeImage resizes the bitmap in place and returns the line to log.
    EXPECT_EQ(ResizeImage(bmp, ParseRunSettings(s)), c.log) << c.method << " " << c.w << "x" << c.h;
  }
}

TEST(ResizePolicy, ZeroSideOfTheBoxIsUnboundedWhenTheAspectIsKept) {
  const struct {
    int w, h;
    const char *mw, *mh;
    int ew, eh;
  } cases[] = {
      {2000, 1000, "800", "0", 800, 400},
      {1000, 2000, "800", "0", 800, 1600},
      {1000, 2000, "0", "500", 250, 500},
      {500, 300, "0", "0", 500, 300},
  };
  for (const auto& c : cases) {
    TIEBitmap bmp(c.w, c.h, ie24RGB);
    bmp.Fill(0x808080);
    TBatchSettings s;
    s.resizingmethod = "Downsize by Pixels";
    s.maxwidth = c.mw;
    s.maxheight = c.mh;
    s.keepratioaspect = "true";
    const std::string line = ResizeImage(bmp, ParseRunSettings(s));
    EXPECT_EQ(bmp.Width(), c.ew) << c.mw << "x" << c.mh;
    EXPECT_EQ(bmp.Height(), c.eh) << c.mw << "x" << c.mh;
    EXPECT_EQ(line, "Resizing from " + std::to_string(c.w) + " x " + std::to_string(c.h) + " to " +
                        std::to_string(c.ew) + " x  " + std::to_string(c.eh));
  }
}

}  // namespace
}  // namespace quire

namespace quire {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A 4 x 8 gray page in eight one-row strips; strip 5 (0-based) points past the end.
Bytes TiffWithAStripPastTheEnd() {
  tifftest::TiffBuilder b;
  std::vector<std::uint32_t> offsets, counts;
  for (int s = 0; s < 8; ++s) {
    // Every strip but one points at four appended bytes valued 30 times its index. Strip 5 points
    // far past the end of this small file.
    offsets.push_back(s == 5 ? 0x100000u : b.Append(Bytes(4, static_cast<std::uint8_t>(30 * s))));
    counts.push_back(4);
  }
  // One directory holds the page's size, layout and the strip offsets and counts above.
  b.SetFirstIFD(b.AddIFD({b.Long(256, {4}), b.Long(257, {8}), b.Short(258, {8}), b.Short(259, {1}),
                          b.Short(262, {1}), b.Long(273, offsets), b.Short(277, {1}), b.Long(278, {1}),
                          b.Long(279, counts)}));
  return b.buf;
}

// Page 1: 8-bit gray; page 2: RGB with 48-bit samples, a depth no reader takes.
Bytes TiffWithA48BitSecondPage() {
  tifftest::TiffBuilder b;
  const std::uint32_t gray = b.Append(Bytes(4, 9));
  // Three 48-bit samples for each of 4 pixels are 4 x 3 x 6 = 72 bytes, matching the count given
  // for the second page.
  const std::uint32_t rgb = b.Append(Bytes(72, 9));
  const std::uint32_t second = b.AddIFD({b.Long(256, {4}), b.Long(257, {1}), b.Short(258, {48, 48, 48}),
                                         b.Short(259, {1}), b.Short(262, {2}), b.Long(273, {rgb}),
                                         b.Short(277, {3}), b.Long(279, {72})});
  // The second argument chains the first directory to the second page's directory.
  b.SetFirstIFD(b.AddIFD({b.Long(256, {4}), b.Long(257, {1}), b.Short(258, {8}), b.Short(259, {1}),
                          b.Short(262, {1}), b.Long(273, {gray}), b.Short(277, {1}), b.Long(279, {4})},
                         second));
  return b.buf;
}

// A noisy picture written by our own JPEG or PNG writer, as bytes.
Bytes EncodedPicture(const fs::path& path) {
  TIEBitmap bmp;
  bmp.Allocate(64, 64, ie24RGB);
  // A fixed seed gives the same noise every run. Noise keeps the encoded data long enough to cut
  // inside it.
  std::mt19937 rng(3);
  for (int y = 0; y < 64; ++y)
    for (int x = 0; x < 3 * 64; ++x) bmp.GetScanLine(y)[x] = static_cast<std::uint8_t>(rng());
  TIEImageIO io(&bmp);
  io.SaveToFile(path.string(), -1);
  return qptest::LoadBytes(path.string());
}

std::size_t Find(const Bytes& b, std::initializer_list<std::uint8_t> marker) {
  // Gives the marker's first index, or b.size() when it is absent.
  return static_cast<std::size_t>(std::search(b.begin(), b.end(), marker.begin(), marker.end()) - b.begin());
}

bool Logged(const TTestHost& host, const std::string& line) {
  return std::find(host.Lines.begin(), host.Lines.end(), line) != host.Lines.end();
}

}  // namespace

TEST_F(RunTest, ReadFailuresReachTheLogWithTheirReason) {
  engine.Settings().imageformat = kExtractTIFF;
  Bytes jpeg = EncodedPicture(dir / "good.jpg");
  // Keeps the bytes up to 40 past the found marker, with no ending. The decoder then runs out of
  // data.
  Bytes cutJpeg(jpeg.begin(), jpeg.begin() + static_cast<std::ptrdiff_t>(Find(jpeg, {0xFF, 0xDA}) + 40));
  // Scan data cut short but the file still ends properly: libjpeg only warns and fills in.
  Bytes holeJpeg = cutJpeg;
  holeJpeg.insert(holeJpeg.end(), {0xFF, 0xD9});
  jpeg[Find(jpeg, {0xFF, 0xC0}) + 4] = 12;  // the frame's sample precision
  Bytes png = EncodedPicture(dir / "good.png");
  png[18] ^= 1;  // inside IHDR: its CRC no longer matches
  struct Case {
    std::string name;
    Bytes bytes;
    std::string line;
  };
  const Case cases[] = {
      {"cut.tif", TiffWithAStripPastTheEnd(), "Cannot read cut.tif: strip 5 lies past the end of the file"},
      {"deep.tif", TiffWithA48BitSecondPage(), "Cannot read deep.tif Page 2: unsupported bits per sample: 48"},
      {"short.jpg", cutJpeg, "Cannot read short.jpg: JPEG data ends early"},
      {"hole.jpg", holeJpeg, "Cannot read hole.jpg: Corrupt JPEG data: premature end of data segment"},
      {"precision.jpg", jpeg, "Cannot read precision.jpg: Unsupported JPEG data precision 12"},
      {"crc.png", png, "Cannot read crc.png: IHDR: CRC error"},
  };
  for (const Case& c : cases) {
    // All six files go into one list, so one run reports every reason.
    ASSERT_TRUE(qptest::SaveBytes((dir / "in" / c.name).string(), c.bytes));
    engine.AddFile((dir / "in" / c.name).string());
  }
  engine.Start();
  for (const Case& c : cases) EXPECT_TRUE(Logged(host, c.line)) << c.line;
  // Five files fail at their first page and deep.tif fails only at page 2, so six in all; page 1
  // of deep.tif is written.
  EXPECT_EQ(engine.Stats().PagesFailed, 6);
  // A page read past its damage is not written unless damaged pages are kept.
  EXPECT_FALSE(fs::exists(dir / "out" / "cut.tif"));
  host.Lines.clear();
  engine.Settings().keepdamaged = "true";
  // The same list is run again with damaged pages kept.
  engine.Start();
  EXPECT_TRUE(Logged(host, "Damaged cut.tif: strip 5 lies past the end of the file (written as far as it reads)"));
  EXPECT_TRUE(fs::exists(dir / "out" / "cut.tif"));
  // Three of the six failures now become damaged pages written as far as they read; the other
  // three still fail.
  EXPECT_EQ(engine.Stats().PagesDamaged, 3);
  EXPECT_EQ(engine.Stats().PagesFailed, 3);
}

TEST_F(RunTest, WriteFailuresCarryTheSystemsText) {
  engine.AddFile(MakeTiff("a.tif", 1));
  // A full disk: every write to /dev/full fails with ENOSPC.
  engine.Settings().imageformat = kMergeMode;
  engine.Settings().multitifffilename = "book.tif";
  std::error_code ec;
  // The target is a link to the device, so the merge's writes go to it. Where links or the device
  // are unavailable the test is skipped.
  fs::create_symlink("/dev/full", dir / "out" / "book.tif", ec);
  if (ec) GTEST_SKIP() << "no /dev/full here";
  engine.Start();
  // On failure the line after "Processing" is printed, to show what was logged instead.
  EXPECT_TRUE(Logged(host, "Cannot write book.tif: " + std::string(std::strerror(ENOSPC)))) << host.Lines[1];

  // An output folder that cannot be made: the page fails with the cause, the run goes on.
  std::ofstream(dir / "plain-file") << "x";
  engine.Settings().imageformat = kExtractTIFF;
  // A plain file stands where a parent folder is needed, so the output folder cannot be made.
  engine.Settings().savein = (dir / "plain-file" / "out").string();
  host.Lines.clear();
  engine.Start();
  EXPECT_TRUE(Logged(host, "Cannot write a.tif: Cannot create file \"" + (dir / "plain-file" / "out" / "a.tif").string() +
                               "\". " + std::strerror(ENOTDIR)));
  EXPECT_EQ(engine.Stats().PagesFailed, 1);
}

TEST_F(RunTest, ABrokenPageChainFailsAfterThePagesBeforeIt) {
  // Four pages from libtiff; each directory follows its page's data, so the fourth
  // directory ends the file.
  const std::string cutPath = MakeTiff("cut.tif", 4);
  Bytes cut = qptest::LoadBytes(cutPath);
  ASSERT_GT(cut.size(), 20u);
  // Dropping the last 20 bytes damages the fourth directory, which ends the file.
  cut.erase(cut.end() - 20, cut.end());
  ASSERT_TRUE(qptest::SaveBytes(cutPath, cut));
  // The third directory's next offset leads past the end of the file.
  const std::string pastPath = MakeTiff("past.tif", 4);
  Bytes past = qptest::LoadBytes(pastPath);
  // Reads n bytes at the offset as a little-endian number.
  auto le = [&](std::size_t at, int n) {
    std::uint32_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = (v << 8) | past[at + static_cast<std::size_t>(i)];
    return v;
  };
  // Byte 4 of the header holds the first directory's offset. Each directory is a 2-byte entry
  // count, 12 bytes per entry, then a 4-byte offset to the next directory.
  std::size_t dirAt = le(4, 4), nextField = 0;
  // After three steps, nextField is the third directory's next-offset field and dirAt is the
  // fourth directory.
  for (int page = 0; page < 3; ++page) {
    nextField = dirAt + 2 + 12 * le(dirAt, 2);
    dirAt = le(nextField, 4);
  }
  const std::uint32_t beyond = static_cast<std::uint32_t>(past.size()) + 1000;
  // Writes the new offset, 1000 bytes past the end, little-endian over the old one.
  for (int i = 0; i < 4; ++i) past[nextField + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(beyond >> (8 * i));
  ASSERT_TRUE(qptest::SaveBytes(pastPath, past));

  engine.Settings().imageformat = kMergeMode;
  engine.Settings().tiffcompression = "None";
  engine.AddFile(cutPath);
  engine.AddFile(pastPath);
  engine.Start();
  // Pages 1 to 3 of each file are merged in list order and page 4 of both is lost.
  EXPECT_EQ(Values((dir / "out" / "merged.tif").string()), (std::vector<int>{10, 20, 30, 10, 20, 30}));
  // The offset in the cut file's message is not fixed here, so only the line's start is matched.
  const std::string cutLine = "Cannot read cut.tif Page 4: page chain is damaged after page 3: the directory at offset ";
  EXPECT_TRUE(std::any_of(host.Lines.begin(), host.Lines.end(),
                          [&](const std::string& l) { return l.rfind(cutLine, 0) == 0; }));
  EXPECT_TRUE(Logged(host, "Cannot read past.tif Page 4: page chain is damaged after page 3: the next directory offset " +
                               std::to_string(beyond) + " lies past the end of the file (" +
                               std::to_string(past.size()) + " bytes)"));
  EXPECT_EQ(engine.Stats().PagesWritten, 6);
  // Each file loses only its fourth page, so two failures against six written.
  EXPECT_EQ(engine.Stats().PagesFailed, 2);
}

}  // namespace quire
