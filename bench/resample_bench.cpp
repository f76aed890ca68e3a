// Resampling benchmark: our resampler against ImageMagick (convert) and libvips
// (vips resize) on the same pages, back to back.
//
// Our figure is the in-process time of TIEImageProc::ResampleTo (source and
// target in memory). A peer's figure is the wall time of its command minus the
// wall time of a command that only loads the same file, so that decoding the
// input and starting the program are not counted:
//   ImageMagick: convert in -filter F -resize WxH! null:   minus  convert in null:
//   libvips:     vips resize in out.v S --kernel K          minus  vips avg in
// Every figure is the median of --runs runs (default 5).
//
// Usage: resample_bench [--runs N] [--ours-only] [--threads N] [--cpu] [--tmp DIR]
//   --cpu: report our process CPU time instead of wall time (for tuning on a
//   busy machine; with more than one thread it adds up the threads).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include <unistd.h>

#include "resample/resample.h"

using namespace quire;

namespace {

using Clock = std::chrono::steady_clock;

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

bool gCpu = false;

double CpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

double TimeMs(const std::function<void()>& fn) {
  const auto t0 = Clock::now();
  const double c0 = CpuMs();
  fn();
  if (gCpu) return CpuMs() - c0;
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

std::uint32_t gSeed = 12345;
std::uint32_t Rand() {
  gSeed = gSeed * 1664525u + 1013904223u;
  return gSeed >> 8;
}

// A photo-like page: smooth colour fields, a little grain and some hard edges.
void MakePhoto(TIEBitmap& b, int w, int h) {
  b.SetLocation(ieMemory);
  b.Allocate(w, h, ie24RGB);
  for (int y = 0; y < h; ++y) {
    std::uint8_t* row = b.GetScanLine(y);
    for (int x = 0; x < w; ++x) {
      const double fx = x / double(w), fy = y / double(h);
      double r = 128 + 90 * std::sin(6.1 * fx + 2.3 * fy) + 20 * std::sin(40 * fx * fy);
      double g = 120 + 80 * std::cos(4.7 * fy - 1.3 * fx) + 25 * std::sin(23 * fx);
      double bl = 110 + 70 * std::sin(3.3 * (fx + fy)) + 30 * std::cos(31 * fy);
      if (((x / 350) + (y / 270)) % 5 == 0) r = 255 - r, g = 255 - g;  // hard edges
      const int n = int(Rand() % 17) - 8;
      row[3 * x + 0] = std::uint8_t(std::clamp(int(bl) + n, 0, 255));
      row[3 * x + 1] = std::uint8_t(std::clamp(int(g) + n, 0, 255));
      row[3 * x + 2] = std::uint8_t(std::clamp(int(r) + n, 0, 255));
    }
  }
}

// A bilevel text page: lines of glyph-like black blobs on white, some rules.
void MakeBilevel(TIEBitmap& b, int w, int h) {
  b.SetLocation(ieMemory);
  b.Allocate(w, h, ie1g);
  b.Fill(1);
  auto black = [&](int x, int y) {
    if (x >= 0 && y >= 0 && x < w && y < h) b.GetScanLine(y)[x >> 3] &= std::uint8_t(~(0x80 >> (x & 7)));
  };
  for (int line = 200; line + 40 < h - 200; line += 60) {
    int x = 180;
    while (x < w - 200) {
      const int gw = 12 + int(Rand() % 20), gh = 20 + int(Rand() % 14);
      for (int yy = 0; yy < gh; ++yy)
        for (int xx = 0; xx < gw; ++xx)
          if ((xx < 4 || xx >= gw - 4 || yy < 4 || (Rand() % 7) == 0)) black(x + xx, line + 34 - gh + yy);
      x += gw + 4 + ((Rand() % 9) == 0 ? 24 : 0);
    }
    if (line % 1200 == 200)
      for (int xx = 180; xx < w - 180; ++xx) black(xx, line + 45), black(xx, line + 46);
  }
}

void WritePPM(const TIEBitmap& b, const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) { std::perror(path.c_str()); std::exit(1); }
  const int w = b.Width(), h = b.Height();
  if (b.PixelFormat() == ie24RGB) {
    std::fprintf(f, "P6\n%d %d\n255\n", w, h);
    std::vector<std::uint8_t> line(size_t(w) * 3);
    for (int y = 0; y < h; ++y) {
      const std::uint8_t* row = b.GetScanLine(y);
      for (int x = 0; x < w; ++x) {
        line[3 * x] = row[3 * x + 2];
        line[3 * x + 1] = row[3 * x + 1];
        line[3 * x + 2] = row[3 * x];
      }
      std::fwrite(line.data(), 1, line.size(), f);
    }
  } else {  // PBM: 1 is black there
    std::fprintf(f, "P4\n%d %d\n", w, h);
    const size_t n = size_t(w + 7) / 8;
    std::vector<std::uint8_t> line(n);
    for (int y = 0; y < h; ++y) {
      const std::uint8_t* row = b.GetScanLine(y);
      for (size_t i = 0; i < n; ++i) line[i] = std::uint8_t(~row[i]);
      std::fwrite(line.data(), 1, n, f);
    }
  }
  std::fclose(f);
}

double RunCmd(const std::string& cmd, int runs) {
  std::vector<double> t;
  for (int i = 0; i < runs; ++i)
    t.push_back(TimeMs([&] {
      if (std::system((cmd + " >/dev/null 2>&1").c_str()) != 0) {
        std::fprintf(stderr, "command failed: %s\n", cmd.c_str());
        std::exit(1);
      }
    }));
  return Median(t);
}

bool HaveTool(const char* name) {
  return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

struct Filter {
  TResampleFilter ours;
  const char* name;
  const char* im;    // ImageMagick -filter
  const char* vips;  // vips resize --kernel
};

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  bool oursOnly = false;
  std::string tmp = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--runs") && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
    else if (!std::strcmp(argv[i], "--ours-only")) oursOnly = true;
    else if (!std::strcmp(argv[i], "--cpu")) gCpu = oursOnly = true;
    else if (!std::strcmp(argv[i], "--threads") && i + 1 < argc) SetResampleThreadCount(std::atoi(argv[++i]));
    else if (!std::strcmp(argv[i], "--tmp") && i + 1 < argc) tmp = argv[++i];
  }
  const bool haveIM = !oursOnly && HaveTool("convert");
  const bool haveVips = !oursOnly && HaveTool("vips");

  TIEBitmap photo, page;
  MakePhoto(photo, 4000, 3000);
  MakeBilevel(page, 2480, 3508);
  const std::string base = tmp + "/qp-resample-bench-" + std::to_string(getpid());
  const std::string photoFile = base + "-photo.ppm", pageFile = base + "-page.pbm", outV = base + "-out.v";
  if (haveIM || haveVips) {
    WritePPM(photo, photoFile);
    WritePPM(page, pageFile);
  }

  struct Case {
    const char* name;
    TIEBitmap* src;
    const std::string* file;
    int dw, dh;
    const char* scale;
  };
  const Case cases[] = {{"photo 4000x3000 -> 2000x1500", &photo, &photoFile, 2000, 1500, "0.5"},
                        {"photo 4000x3000 -> 3000x2250", &photo, &photoFile, 3000, 2250, "0.75"},
                        {"bilevel 2480x3508 -> 1240x1754", &page, &pageFile, 1240, 1754, "0.5"}};
  const Filter filters[] = {{rfLanczos3, "Lanczos3", "Lanczos", "lanczos3"},
                            {rfTriangle, "Triangle", "Triangle", "linear"},
                            {rfBicubic, "Bicubic", "Triangle", "linear"},
                            {rfFastLinear, "FastLinear", "Triangle", "linear"}};

  std::printf("threads: %d, runs: %d (medians, ms); peers: core time = command - load-only command\n",
              ResampleThreadCount(), runs);
  std::printf("%-32s %-10s %9s %9s %9s %8s %8s\n", "case", "filter", "ours", "IM", "vips", "IM/ours",
              "ours/vips");
  for (const Case& c : cases) {
    double imBase = 0, vipsBase = 0;
    if (haveIM) imBase = RunCmd("convert " + *c.file + " null:", runs);
    if (haveVips) vipsBase = RunCmd("vips avg " + *c.file, runs);
    for (const Filter& f : filters) {
      TIEImageProc proc(c.src);
      std::vector<double> t;
      for (int i = 0; i < runs; ++i) {
        TIEBitmap target;
        t.push_back(TimeMs([&] { proc.ResampleTo(target, c.dw, c.dh, f.ours, false); }));
      }
      const double ours = Median(t);
      double im = NAN, vips = NAN;
      if (haveIM) {
        const std::string size = std::to_string(c.dw) + "x" + std::to_string(c.dh) + "!";
        im = RunCmd("convert " + *c.file + " -filter " + f.im + " -resize " + size + " null:", runs) - imBase;
      }
      if (haveVips)
        vips = RunCmd("vips resize " + *c.file + " " + outV + " " + c.scale + " --kernel " + f.vips, runs) - vipsBase;
      std::printf("%-32s %-10s %9.1f %9.1f %9.1f %8.2f %8.2f\n", c.name, f.name, ours, im, vips, im / ours,
                  ours / vips);
      std::fflush(stdout);
    }
  }
  std::remove(photoFile.c_str());
  std::remove(pageFile.c_str());
  std::remove(outV.c_str());
  return 0;
}
