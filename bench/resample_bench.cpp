// Resampling benchmark: our resampler against ImageMagick (convert) and libvips
// (vips resize) on the same pages, back to back.
//
// Our figure is the in-process time of TIEImageProc::ResampleTo (source and
// target in memory). The peers read the same pages from their own
// memory-mapped formats (ImageMagick .mpc, libvips .v, converted once from PPM
// or PBM), so decoding is not counted; a peer's figure is the wall time of its
// command minus the wall time of a command that only maps and reads the file:
//   ImageMagick: convert in.mpc -filter F -resize WxH! null:  minus  convert in.mpc null:
//   libvips:     vips resize in.v out.v S --kernel K           minus  vips avg in.v
// Ours and the peers run in turn within each repetition (the machine is
// shared), and every figure is the median over the repetitions (--runs, default
// 5) of that repetition's time or difference. Wall time is what a user waits;
// CPU time (user + system, all threads; getrusage of the children for the peers)
// is the work done, which a busy machine disturbs much less.
//
// Usage: resample_bench [--runs N] [--ours-only] [--threads N] [--tmp DIR]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

#include "resample/resample.h"

using namespace quire;

namespace {

using Clock = std::chrono::steady_clock;

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

double CpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

double ChildCpuMs() {
  rusage ru{};
  getrusage(RUSAGE_CHILDREN, &ru);
  return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
}

struct Cost {
  double wall = 0, cpu = 0;
  Cost operator-(const Cost& o) const { return {wall - o.wall, cpu - o.cpu}; }
};

Cost Measure(const std::function<void()>& fn) {
  const auto t0 = Clock::now();
  const double c0 = CpuMs();
  fn();
  return {std::chrono::duration<double, std::milli>(Clock::now() - t0).count(), CpuMs() - c0};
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
  if (!f) {
    std::perror(path.c_str());
    std::exit(1);
  }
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

Cost RunCmd(const std::string& cmd) {
  const double c0 = ChildCpuMs();
  const auto t0 = Clock::now();
  if (std::system((cmd + " >/dev/null 2>&1").c_str()) != 0) {
    std::fprintf(stderr, "command failed: %s\n", cmd.c_str());
    std::exit(1);
  }
  return {std::chrono::duration<double, std::milli>(Clock::now() - t0).count(), ChildCpuMs() - c0};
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
    if (!std::strcmp(argv[i], "--runs") && i + 1 < argc)
      runs = std::max(1, std::atoi(argv[++i]));
    else if (!std::strcmp(argv[i], "--ours-only"))
      oursOnly = true;
    else if (!std::strcmp(argv[i], "--threads") && i + 1 < argc)
      SetResampleThreadCount(std::atoi(argv[++i]));
    else if (!std::strcmp(argv[i], "--tmp") && i + 1 < argc)
      tmp = argv[++i];
  }
  const bool haveIM = !oursOnly && HaveTool("convert");
  const bool haveVips = !oursOnly && HaveTool("vips");

  TIEBitmap photo, page;
  MakePhoto(photo, 4000, 3000);
  MakeBilevel(page, 2480, 3508);
  const std::string base = tmp + "/qp-resample-bench-" + std::to_string(getpid());
  std::vector<std::string> scratch;
  auto peerFiles = [&](const TIEBitmap& b, const char* name, const char* ext) {
    const std::string raw = base + "-" + name + ext, mpc = base + "-" + name + ".mpc", v = base + "-" + name + ".v";
    WritePPM(b, raw);
    if (haveIM) RunCmd("convert " + raw + " " + mpc);
    if (haveVips) RunCmd("vips copy " + raw + " " + v);
    for (const char* e : {ext, ".mpc", ".cache", ".v"}) scratch.push_back(base + "-" + name + e);
    return std::make_pair(mpc, v);
  };
  std::pair<std::string, std::string> photoFiles, pageFiles;
  if (haveIM || haveVips) {
    photoFiles = peerFiles(photo, "photo", ".ppm");
    pageFiles = peerFiles(page, "page", ".pbm");
  }
  const std::string outV = base + "-out.v";
  scratch.push_back(outV);

  struct Case {
    const char* name;
    TIEBitmap* src;
    const std::pair<std::string, std::string>* files;
    int dw, dh;
    const char* scale;
  };
  const Case cases[] = {{"photo 4000x3000 -> 2000x1500", &photo, &photoFiles, 2000, 1500, "0.5"},
                        {"photo 4000x3000 -> 3000x2250", &photo, &photoFiles, 3000, 2250, "0.75"},
                        {"bilevel 2480x3508 -> 1240x1754", &page, &pageFiles, 1240, 1754, "0.5"}};
  const Filter filters[] = {{rfLanczos3, "Lanczos3", "Lanczos", "lanczos3"},
                            {rfTriangle, "Triangle", "Triangle", "linear"},
                            {rfBicubic, "Bicubic", "Triangle", "linear"},
                            {rfFastLinear, "FastLinear", "Triangle", "linear"}};

  std::printf("threads: %d, runs: %d; medians in ms; peers: command - load-only command\n", ResampleThreadCount(),
              runs);
  std::printf("%-32s %-10s | %8s %8s %8s %7s %9s | %8s %8s %8s %7s %9s\n", "case", "filter", "ours", "IM", "vips",
              "IM/ours", "ours/vips", "ours", "IM", "vips", "IM/ours", "ours/vips");
  std::printf("%-32s %-10s | %-44s| %s\n", "", "", "wall", "cpu");
  for (const Case& c : cases) {
    for (const Filter& f : filters) {
      TIEImageProc proc(c.src);
      std::vector<double> ow, oc, iw, ic, vw, vc;
      const std::string size = std::to_string(c.dw) + "x" + std::to_string(c.dh) + "!";
      for (int i = 0; i < runs; ++i) {
        TIEBitmap target;
        const Cost o = Measure([&] { proc.ResampleTo(target, c.dw, c.dh, f.ours, false); });
        ow.push_back(o.wall);
        oc.push_back(o.cpu);
        if (haveIM) {
          const std::string& in = c.files->first;
          const Cost d = RunCmd("convert " + in + " -filter " + f.im + " -resize " + size + " null:") -
                         RunCmd("convert " + in + " null:");
          iw.push_back(d.wall);
          ic.push_back(d.cpu);
        }
        if (haveVips) {
          const std::string& in = c.files->second;
          const Cost d = RunCmd("vips resize " + in + " " + outV + " " + c.scale + " --kernel " + f.vips) -
                         RunCmd("vips avg " + in);
          vw.push_back(d.wall);
          vc.push_back(d.cpu);
        }
      }
      auto med = [](const std::vector<double>& v) { return v.empty() ? NAN : Median(v); };
      const double a = med(ow), b = med(iw), d = med(vw), e = med(oc), g = med(ic), h = med(vc);
      std::printf("%-32s %-10s | %8.1f %8.1f %8.1f %7.2f %9.2f | %8.1f %8.1f %8.1f %7.2f %9.2f\n", c.name, f.name, a, b,
                  d, b / a, a / d, e, g, h, g / e, e / h);
      std::fflush(stdout);
    }
  }
  for (const std::string& f : scratch) std::remove(f.c_str());
  return 0;
}
