// libtiff and its tools as an independent reader of the files our writer makes:
// message capture, tiffinfo -D, tags, raw scanlines and RGBA pixels.
#pragma once

#include <tiffio.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "io/stream.h"
#include "tests/support/files.h"
#include "tests/support/scratch.h"

namespace twtest {

// One list for the whole process, shared by every test; CaptureLibtiff empties it, so it holds
// only what libtiff reported since the last CaptureLibtiff.
inline std::vector<std::string>& LibtiffMessages() {
  static std::vector<std::string> m;
  return m;
}

// Handlers are installed on the first call only and stay installed; every call clears the captured
// messages. The lambda captures nothing, so it converts to the plain function pointer the libtiff
// setters take. Each message is formatted into 1024 bytes, longer text being cut by vsnprintf, and
// stored as "module: message", with an empty module when libtiff passes null.
inline void CaptureLibtiff() {
  static bool installed = false;
  if (!installed) {
    const auto h = [](const char* module, const char* fmt, va_list ap) {
      char buf[1024];
      std::vsnprintf(buf, sizeof buf, fmt, ap);
      LibtiffMessages().push_back(std::string(module ? module : "") + ": " + buf);
    };
    TIFFSetErrorHandler(h);
    TIFFSetWarningHandler(h);
    installed = true;
  }
  LibtiffMessages().clear();
}

inline std::string TmpPath(const std::string& name) { return qptest::TempPath("tiffwrite_" + name); }

using qptest::LoadBytes;
using qptest::SaveBytes;

// Output of a command with its standard error.
inline std::string Run(const std::string& cmd) {
  std::string out;
  // Standard error is merged in by 2>&1, and pclose closes the pipe when p leaves scope; if popen
  // fails, the text "popen failed" is returned as the output.
  std::unique_ptr<FILE, int (*)(FILE*)> p(popen((cmd + " 2>&1").c_str(), "r"), pclose);
  if (!p) return "popen failed";
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p.get())) > 0) out.append(buf, n);
  return out;
}

// tiffinfo -D lines that report a problem (empty when the file is clean).
inline std::string TiffinfoProblems(const std::string& path) {
  // The path is wrapped in single quotes for the shell. Each output line, the last even without a
  // newline, is kept when it contains Warning, Error, error, Unknown or Bad value; matching is
  // case-sensitive, so only these spellings count.
  const std::string out = Run("tiffinfo -D '" + path + "'");
  std::string bad;
  std::size_t pos = 0;
  while (pos < out.size()) {
    std::size_t eol = out.find('\n', pos);
    if (eol == std::string::npos) eol = out.size();
    const std::string line = out.substr(pos, eol - pos);
    if (line.find("Warning") != std::string::npos || line.find("Error") != std::string::npos ||
        line.find("Unknown") != std::string::npos || line.find("error") != std::string::npos ||
        line.find("Bad value") != std::string::npos)
      bad += line + "\n";
    pos = eol + 1;
  }
  return bad;
}

// Owns a libtiff handle opened for reading; tif stays null when TIFFOpen fails, and callers check
// it before other calls. Copying is deleted so the handle is closed once.
struct TiffFile {
  TIFF* tif = nullptr;
  explicit TiffFile(const std::string& path) { tif = TIFFOpen(path.c_str(), "r"); }
  ~TiffFile() {
    if (tif) TIFFClose(tif);
  }
  TiffFile(const TiffFile&) = delete;
  TiffFile& operator=(const TiffFile&) = delete;
  // TIFFSetDirectory returns 1 on success, which Page turns into true.
  bool Page(int index) { return TIFFSetDirectory(tif, static_cast<tdir_t>(index)) == 1; }
  // Each getter returns its default when TIFFGetField reports the tag absent; U16 defaults to -1
  // so an absent tag differs from any stored 16-bit value.
  std::uint32_t U32(ttag_t tag, std::uint32_t def = 0) {
    std::uint32_t v = def;
    return TIFFGetField(tif, tag, &v) ? v : def;
  }
  int U16(ttag_t tag, int def = -1) {
    std::uint16_t v = 0;
    return TIFFGetField(tif, tag, &v) ? v : def;
  }
  // "<absent>" covers a missing tag and a null string, so tests can tell it from an empty one.
  std::string Text(ttag_t tag) {
    char* s = nullptr;
    return TIFFGetField(tif, tag, &s) && s ? std::string(s) : std::string("<absent>");
  }
  // Raw decoded rows (compression and predictor undone).
  std::vector<std::vector<std::uint8_t>> Scanlines() {
    // Every row is TIFFScanlineSize bytes; one failed row makes the whole result empty, which the
    // callers' row-count asserts then catch.
    std::vector<std::vector<std::uint8_t>> rows;
    const std::uint32_t h = U32(TIFFTAG_IMAGELENGTH);
    const tmsize_t n = TIFFScanlineSize(tif);
    for (std::uint32_t y = 0; y < h; ++y) {
      std::vector<std::uint8_t> row(static_cast<std::size_t>(n));
      if (TIFFReadScanline(tif, row.data(), y, 0) < 0) return {};
      rows.push_back(std::move(row));
    }
    return rows;
  }
  // Pixels as libtiff's RGBA interface shows them, row 0 at the top (0xAABBGGRR).
  std::vector<std::uint32_t> RGBA() {
    // An empty result means libtiff could not give RGBA for the page, so a size check against
    // width times height detects the failure.
    const std::uint32_t w = U32(TIFFTAG_IMAGEWIDTH), h = U32(TIFFTAG_IMAGELENGTH);
    std::vector<std::uint32_t> px(static_cast<std::size_t>(w) * h);
    if (!TIFFReadRGBAImageOriented(tif, w, h, px.data(), ORIENTATION_TOPLEFT, 0)) return {};
    return px;
  }
  int Pages() { return TIFFNumberOfDirectories(tif); }
};

}  // namespace twtest
