// Camera and editor files through every output, with and without stamping, compared
// with their sources tag for tag as exiftool reads them ("-a -u -G1 -n"), and
// checked by "exiftool -validate" for warnings their sources did not have.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "app/engine/batch.h"
#include "engine_test_host.h"
#include "tests/support/files.h"
#include "tests/support/scratch.h"

namespace quire {
namespace {

namespace fs = std::filesystem;
using enginetest::TTestHost;

// "Group:Tag" -> value; a tag met again in the same group gets a "+" per repeat.
using TTags = std::map<std::string, std::string>;

std::string Shell(const std::string& cmd) {
  FILE* f = popen(cmd.c_str(), "r");
  if (f == nullptr) return {};
  std::string out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  pclose(f);
  return out;
}

std::string Quoted(const std::vector<std::string>& paths) {
  std::string s;
  for (const std::string& p : paths) s += " '" + p + "'";
  return s;
}

// "[Group]   Tag   : value" -> key "Group:Tag" and the value; false for other lines.
bool SplitLine(const std::string& l, std::string& key, std::string& value) {
  if (l.empty() || l[0] != '[') return false;
  const std::size_t close = l.find(']');
  if (close == std::string::npos) return false;
  std::size_t tag = l.find_first_not_of(' ', close + 1);
  if (tag == std::string::npos) return false;
  const std::size_t tagEnd = l.find(' ', tag);
  const std::size_t colon = l.find(": ", tagEnd == std::string::npos ? tag : tagEnd);
  if (tagEnd == std::string::npos || colon == std::string::npos) return false;
  key = l.substr(1, close - 1) + ":" + l.substr(tag, tagEnd - tag);
  value = l.substr(colon + 2);
  return true;
}

std::vector<std::string> LinesOf(const std::string& out) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < out.size()) {
    std::size_t end = out.find('\n', at);
    if (end == std::string::npos) end = out.size();
    lines.push_back(out.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

// One exiftool run over every file: "======== path" heads each file's lines.
std::map<std::string, TTags> ReadTags(const std::vector<std::string>& paths, const std::string& options) {
  std::map<std::string, TTags> all;
  TTags* cur = nullptr;
  for (const std::string& l : LinesOf(Shell("exiftool " + options + " -a -u -G1 -n -s" + Quoted(paths) + " 2>/dev/null"))) {
    if (l.rfind("======== ", 0) == 0) {
      cur = &all[l.substr(9)];
      continue;
    }
    std::string key, value;
    if (cur == nullptr || !SplitLine(l, key, value)) continue;
    while (cur->count(key) != 0) key += "+";
    (*cur)[key] = value;
  }
  return all;
}

// The embedded pictures of each file (EXIF thumbnail, maker-note preview), as
// exiftool extracts them: "path|Tag" -> base64 bytes.
std::map<std::string, std::string> ReadPictures(const std::vector<std::string>& paths) {
  std::map<std::string, std::string> all;
  std::string current;
  const std::string out = Shell("exiftool -j -b -a -G1 -ThumbnailImage -PreviewImage" + Quoted(paths) + " 2>/dev/null");
  for (const std::string& l : LinesOf(out)) {
    // JSON lines:  "SourceFile": "path",   "IFD1:ThumbnailImage": "base64:...",
    const std::size_t q1 = l.find('"'), q2 = q1 == std::string::npos ? q1 : l.find('"', q1 + 1);
    const std::size_t v1 = q2 == std::string::npos ? q2 : l.find('"', q2 + 1);
    const std::size_t v2 = v1 == std::string::npos ? v1 : l.rfind('"');
    if (v2 == std::string::npos || v2 <= v1) continue;
    const std::string name = l.substr(q1 + 1, q2 - q1 - 1), value = l.substr(v1 + 1, v2 - v1 - 1);
    if (name == "SourceFile") current = value;
    else if (name.find("ThumbnailImage") != std::string::npos || name.find("PreviewImage") != std::string::npos)
      all[current + "|" + name] = value;
  }
  return all;
}

struct TMode {
  const char* name;
  std::string imageformat;
  bool tiff;        // the output is a TIFF: its page directory is the writer's own
  const char* ext;  // of the output
};

// Groups that describe the file and its coding rather than the page's metadata,
// which every conversion makes anew.
bool FormatGroup(const std::string& g) {
  static const std::set<std::string> groups = {"ExifTool", "System", "File",     "Composite", "JFIF",
                                                "PNG",      "PNG-pHYs", "APP14",  "Adobe",     "SPIFF",
                                                "MPF0",     "MPImage1", "MPImage2"};
  return groups.count(g) != 0;
}

// Groups only a JPEG file can hold (segments of their own, or data after the
// picture's end): a TIFF or PNG has no place for them.
bool JPEGOnlyGroup(const std::string& g) {
  static const std::set<std::string> groups = {
      "FlashPix", "FLIR",     "GoPro", "InfiRay",   "FotoStation",  "PhotoMechanic", "JVC",        "RMETA",
      "AFCP",     "Ducky",    "Meta",  "MetaIFD",   "PreviewImage", "MPF",           "JFXX",       "CIFF",
      "AVI1",     "AdobeCM",  "GraphConv", "JPEG-HDR", "JSON",      "JUMBF",         "MediaJukebox", "NITF",
      "PictureInfo", "Qualcomm"};
  return groups.count(g) != 0;
}

// Page-directory tags that describe the pixels and their coding.
bool LayoutTag(const std::string& t) {
  static const std::set<std::string> tags = {
      "ImageWidth", "ImageHeight", "BitsPerSample", "Compression", "PhotometricInterpretation", "StripOffsets",
      "SamplesPerPixel", "RowsPerStrip", "StripByteCounts", "PlanarConfiguration", "Predictor", "SubfileType",
      "ExtraSamples", "SampleFormat", "TileWidth", "TileLength", "TileOffsets", "TileByteCounts", "FillOrder",
      "T4Options", "T6Options", "YCbCrSubSampling", "ColorMap", "OtherImageLength"};
  return tags.count(t) != 0;
}

// Positions in the file (thumbnail and preview offsets): they move with the data.
// The images themselves are compared apart.
bool PositionTag(const std::string& t) {
  const auto ends = [&t](const std::string& s) { return t.size() >= s.size() && t.compare(t.size() - s.size(), s.size(), s) == 0; };
  return ends("Offset") || ends("Start");
}

// Fields the stamped run sets.
bool StampedTag(const std::string& key) {
  static const std::set<std::string> tags = {
      "IFD0:XResolution",  "IFD0:YResolution", "IFD0:ResolutionUnit", "IFD0:Copyright", "XMP-dc:Rights",
      "Photoshop:XResolution", "Photoshop:YResolution", "Photoshop:DisplayedUnitsX", "Photoshop:DisplayedUnitsY"};
  return tags.count(key) != 0;
}

std::string BaseKey(const std::string& key) {
  std::string k = key;
  while (!k.empty() && k.back() == '+') k.pop_back();
  return k;
}

bool Compared(const std::string& key, const TMode& mode, bool stamped) {
  const std::string base = BaseKey(key);
  const std::string group = base.substr(0, base.find(':'));
  const std::string tag = base.substr(base.find(':') + 1);
  if (FormatGroup(group) || PositionTag(tag)) return false;
  if (group == "IFD0" && LayoutTag(tag)) return false;
  // A TIFF's second directory is its next page: the EXIF thumbnail has no place there.
  if (mode.tiff && group == "IFD1") return false;
  return !(stamped && StampedTag(base));
}

// Differences particular to one source, with the reason.
struct TException {
  const char* file;
  bool tiff, jpeg, png;  // the outputs it concerns
  const char* what;      // a group ("Casio") or a key ("IFD0:XResolution")
  const char* reason;
};
const TException kExceptions[] = {
    {"Casio2.jpg", true, false, false, "Casio",
     "its note points at a preview outside itself: it cannot move, and is left out with a log line"},
    {"CasioQVCI.jpg", true, false, true, "Casio", "held in a QVCI segment, which only a JPEG has"},
    {"ExifTool.jpg", true, false, true, "PrintIM", "held in an APP6 segment of its own, which only a JPEG has"},
    {"AFCP.jpg", true, false, true, "IPTC2", "the IPTC of the AFCP trailer, which only a JPEG has"},
    {"FotoStation.jpg", true, false, true, "IPTC2", "the IPTC of the FotoStation trailer, which only a JPEG has"},
    {"exif_gps.jpg", true, true, true, "IFD0:XResolution",
     "a resolution of 4294967295 in unit 65535 is none: Keep Source DPI falls back to the DPI setting"},
    {"exif_gps.jpg", true, true, true, "IFD0:YResolution", "as XResolution"},
    {"exif_gps.jpg", true, true, true, "IFD0:ResolutionUnit", "as XResolution"},
};

bool Excepted(const std::string& file, const std::string& key, const TMode& mode) {
  const std::string group = key.substr(0, key.find(':'));
  for (const TException& e : kExceptions) {
    const bool output = mode.tiff ? e.tiff : mode.ext == std::string(".jpg") ? e.jpeg : e.png;
    if (output && file == e.file && (key == e.what || group == e.what)) return true;
  }
  return false;
}

// A difference the conversion itself causes.
bool Expected(const std::string& kind, const std::string& key, const TMode& mode, const std::string& file) {
  const std::string base = BaseKey(key);
  const std::string group = base.substr(0, base.find(':'));
  if (Excepted(file, base, mode)) return true;
  if (kind == "lost" && mode.ext != std::string(".jpg") && JPEGOnlyGroup(group)) return true;
  // TIFF asks for a resolution: a page without one in its EXIF gets the one it is written at.
  if (kind == "added" && mode.tiff &&
      (base == "IFD0:XResolution" || base == "IFD0:YResolution" || base == "IFD0:ResolutionUnit"))
    return true;
  return false;
}

std::vector<std::string> Differences(const TTags& in, const TTags& out, const TMode& mode, bool stamped,
                                     const std::string& file) {
  std::vector<std::string> d;
  auto note = [&](const std::string& kind, const std::string& k, const std::string& text) {
    if (!Expected(kind, k, mode, file)) d.push_back(kind + " " + k + text);
  };
  for (const auto& [k, v] : in) {
    if (!Compared(k, mode, stamped)) continue;
    const auto it = out.find(k);
    if (it == out.end()) note("lost", k, " = " + v.substr(0, 60));
    else if (it->second != v) note("changed", k, ": " + v.substr(0, 60) + " -> " + it->second.substr(0, 60));
  }
  for (const auto& [k, v] : out)
    if (Compared(k, mode, stamped) && in.count(k) == 0) note("added", k, " = " + v.substr(0, 60));
  return d;
}

// Validation warnings a conversion must cause. Into TIFF: EXIF tags and values the
// EXIF standard allows in JPEG files only, and the tags TIFF asks of an EXIF
// directory (TIFF/EP's GPS rule among them), which camera JPEGs never had to
// have. Into JPEG from a TIFF: YCbCrPositioning, which a TIFF page never needed.
bool ExpectedWarning(const std::string& w, const TMode& mode, const std::string& file, bool stamped) {
  const auto has = [&w](const char* s) { return w.find(s) != std::string::npos; };
  // The original-decision data of this Canon lies past the EXIF block, in data after
  // the picture, which only the same JPEG file keeps.
  if (file == "Canon1DmkIII.jpg" && mode.ext != std::string(".jpg") && has("Invalid original decision data"))
    return true;
  // The AFCP trailer counts its offsets from the file's start; a stamped EXIF block
  // is longer, and exiftool adjusts them (as it says).
  if (file == "AFCP.jpg" && stamped && has("Adjusted AFCP offsets")) return true;
  if (mode.tiff)
    return has("is not allowed in TIFF") || has("Missing required TIFF") ||
           has("Invalid value for ExifIFD tag 0xa001 ColorSpace");
  return has("Missing required JPEG IFD0 tag 0x0213 YCbCrPositioning");
}

std::vector<std::string> Sources() {
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(qptest::CorpusPath("exiftool"))) files.push_back(e.path().string());
  for (const char* f : {"iptc.jpg", "empty_gps_ifd.jpg", "flower.jpg", "broken_exif_dpi.jpg", "exif_gps.jpg"})
    files.push_back(qptest::CorpusPath(std::string("pillow/") + f));
  std::sort(files.begin(), files.end());
  return files;
}

class MetadataRoundTrip : public ::testing::Test {
protected:
  // Runs every source alone through the mode; returns source -> output.
  std::map<std::string, std::string> RunAll(const TMode& mode, bool stamped) {
    std::map<std::string, std::string> outputs;
    for (const std::string& src : Sources()) {
      // One folder per source: ExifTool.jpg and ExifTool.tif would share a name.
      const fs::path out = dir / (std::string(mode.name) + (stamped ? "-stamped" : "-kept")) / fs::path(src).filename();
      TBatchEngine engine(host);
      TBatchSettings& s = engine.Settings();
      s.savein = out.string();
      s.imageformat = mode.imageformat;
      s.multitifffilename = "merged.tif";
      s.tiffcompression = "LZW";
      s.dotsperinch = "123";
      s.keepsourcedpi = stamped ? "false" : "true";
      s.copyrighttag = stamped ? "(c) Round Trip" : "";
      engine.AddFile(src);
      const std::size_t before = host.Lines.size();
      engine.Start();
      EXPECT_EQ(engine.Stats().PagesFailed, 0) << src;
      for (const auto& e : fs::directory_iterator(out)) outputs[src] = e.path().string();
      logs[outputs[src]].assign(host.Lines.begin() + static_cast<std::ptrdiff_t>(before), host.Lines.end());
    }
    return outputs;
  }

  // What each run logged, by its output.
  std::map<std::string, std::vector<std::string>> logs;
  qptest::ScratchDir scratch{"metadata-roundtrip"};
  fs::path dir = scratch.Path();
  TTestHost host;
};

TEST_F(MetadataRoundTrip, EveryTagSurvivesEveryOutputMode) {
  const TMode modes[] = {{"tif", kExtractTIFF, true, ".tif"},
                         {"jpg", kExtractJPEG, false, ".jpg"},
                         {"png", kExtractPNG, false, ".png"},
                         {"merge", kMergeMode, true, ".tif"}};
  std::vector<std::tuple<std::string, std::string, const TMode*, bool>> pairs;
  for (const TMode& mode : modes)
    for (const bool stamped : {false, true})
      for (const auto& [src, out] : RunAll(mode, stamped)) pairs.emplace_back(src, out, &mode, stamped);
  std::vector<std::string> all = Sources();
  for (const auto& p : pairs) all.push_back(std::get<1>(p));
  const std::map<std::string, TTags> tags = ReadTags(all, "");
  const std::map<std::string, TTags> warnings = ReadTags(all, "-validate -warning -error");
  const std::map<std::string, std::string> pictures = ReadPictures(all);
  for (const auto& [src, out, mode, stamped] : pairs) {
    SCOPED_TRACE(fs::path(src).filename().string() + " to " + mode->name + (stamped ? " stamped" : ""));
    const std::string file = fs::path(src).filename().string();
    const std::vector<std::string> d = Differences(tags.at(src), tags.at(out), *mode, stamped, file);
    EXPECT_TRUE(d.empty()) << ::testing::PrintToString(d);
    if (stamped && mode->name != std::string("png")) {
      EXPECT_EQ(tags.at(out).count("IFD0:Copyright") ? tags.at(out).at("IFD0:Copyright") : "", "(c) Round Trip");
    }
    // A JPEG or PNG carries the EXIF block as it came: its pictures come out whole.
    // Those in segments only a JPEG has are left out of a PNG, and the log says so.
    const auto logged = [&](const std::string& text) {
      const std::vector<std::string>& lines = logs[out];
      return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
    };
    for (const auto& [k, v] : pictures) {
      if (mode->tiff || k.rfind(src + "|", 0) != 0) continue;
      const std::string tag = k.substr(src.size() + 1);
      const auto it = pictures.find(out + "|" + tag);
      if (mode->ext != std::string(".jpg") && JPEGOnlyGroup(tag.substr(0, tag.find(':')))) {
        EXPECT_TRUE(it == pictures.end()) << tag << " altered";
        EXPECT_TRUE(logged(file + ": a JFXX thumbnail") || logged(file + ": FlashPix data")) << tag << " left out unsaid";
        continue;
      }
      EXPECT_TRUE(it != pictures.end() && it->second == v) << tag << " differs";
    }
    // A maker note left out is said so.
    for (const TException& e : kExceptions) {
      const bool concerned = mode->tiff ? e.tiff : mode->ext == std::string(".jpg") ? e.jpeg : e.png;
      if (concerned && file == e.file && std::string(e.reason).find("log line") != std::string::npos) {
        EXPECT_TRUE(logged(file + ": the camera's maker note is left out")) << e.what;
      }
    }
    std::vector<std::string> added;
    const TTags& before = warnings.count(src) ? warnings.at(src) : TTags{};
    for (const auto& [k, v] : warnings.count(out) ? warnings.at(out) : TTags{}) {
      bool known = false;
      for (const auto& [k0, v0] : before) known = known || v0 == v;
      if (!known && BaseKey(k).find("Warning") != std::string::npos && !ExpectedWarning(v, *mode, file, stamped)) added.push_back(v);
    }
    EXPECT_TRUE(added.empty()) << ::testing::PrintToString(added);
  }
}

}  // namespace
}  // namespace quire
