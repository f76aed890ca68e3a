// The fixture of the command-line tests: runs of the real quirepage-batch binary on
// files made here, checked with libtiff and tiffinfo. Every run gets its own HOME and
// XDG_CONFIG_HOME.
#pragma once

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

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

inline std::string Quote(const std::string& s) {
  std::string r = "'";
  for (char c : s) r += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return r + "'";
}

inline std::string ReadFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline std::vector<std::string> Lines(const std::string& text) {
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

inline std::vector<Page> ReadPages(const std::string& path) {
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
inline std::uint8_t GrayValue(int page, int tag) { return static_cast<std::uint8_t>(10 * (page + 1) + tag); }
inline bool BilevelBlack(std::uint32_t x, std::uint32_t y, int page) {
  // Text-like: short dark runs on a white page, different on every page.
  return (y / 3) % 4 != 3 && ((x + 5 * static_cast<std::uint32_t>(page)) * 7 + (y / 3) * 13) % 23 < 6;
}
inline std::uint8_t RgbSample(std::uint32_t x, std::uint32_t y, int c, int page) {
  return static_cast<std::uint8_t>(c == 0 ? x * 5 + static_cast<std::uint32_t>(page) * 3
                                   : c == 1 ? y * 9 + 7
                                            : (x + y) * 3 + static_cast<std::uint32_t>(page) * 40);
}

enum TKind { kGray, kBilevel, kRgb };

inline void WriteTiff(const std::string& path, TKind kind, int pages, int tag, std::uint32_t w, std::uint32_t h,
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
    cmd += " <" + Quote(stdinFile.empty() ? std::string("/dev/null") : stdinFile.string()) + " >" +
           Quote(o.string()) + " 2>" + Quote(e.string());
    // Relative inputs are relative to cwd when it is set.
    if (!cwd.empty()) cmd = "cd " + Quote(cwd.string()) + " && " + cmd;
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
  fs::path stdinFile;  // standard input of the runs; /dev/null when empty
  fs::path cwd;        // folder the runs start in; the test's own when empty
};

}  // namespace quire
