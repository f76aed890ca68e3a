#include "cli/options.h"

#include <algorithm>
#include <cctype>
#include <functional>
#include <map>

namespace quire {

namespace {

std::string Join(const std::vector<std::string>& v, const char* sep) {
  std::string r;
  for (std::size_t i = 0; i < v.size(); ++i) r += (i ? sep : "") + v[i];
  return r;
}

std::string Lower(std::string t) {
  std::transform(t.begin(), t.end(), t.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return t;
}

// Maps a command-line word to the setting's text; throws naming the accepted words.
std::string Choose(const std::string& option, const std::string& value,
                   const std::vector<std::pair<std::string, std::string>>& table) {
  for (const auto& [word, text] : table)
    if (Lower(value) == Lower(word)) return text;
  std::vector<std::string> words;
  for (const auto& e : table) words.push_back(e.first);
  throw EUsageError(option + ": invalid value \"" + value + "\" (accepted: " + Join(words, ", ") + ")");
}

int Number(const std::string& option, const std::string& value, int lo, int hi) {
  int v = 0;
  if (!TryStrToInt(value, v) || v < lo || v > hi)
    throw EUsageError(option + ": invalid value \"" + value + "\" (accepted: a whole number from " +
                      std::to_string(lo) + " to " + std::to_string(hi) + ")");
  return v;
}

}  // namespace

const char* UsageText() {
  return "usage: quirepage-batch [options] INPUT...\n"
         "Merges every page of the inputs into one multi-page TIFF, or extracts every page\n"
         "into its own TIFF, JPEG or PNG file. An INPUT is a .tif/.tiff/.jpg/.jpe/.jpeg/.png\n"
         "file or a folder searched for them. Saved settings of the window are the defaults.\n"
         "\n"
         "  --mode merge|tiff|jpeg|png       output mode\n"
         "  --out DIR                        output folder\n"
         "  --merge-name NAME                merge target file name\n"
         "  --compression none|g3|g4|jpeg|packbits|lzw\n"
         "                                   TIFF compression\n"
         "  --resize as-is|pixels|percent|3/4|1/2|1/3|1/4\n"
         "  --filter NAME                    None, Lanczos3, Bell, Triangle, Hermite, BSpline,\n"
         "                                   Mitchell, Nearest, Bilinear, Bicubic, Linear,\n"
         "                                   FastLinear, ProjectWB, ProjectBW\n"
         "  --width N, --height N            pixel box for --resize pixels\n"
         "  --keep-aspect                    keep the aspect ratio in the pixel box\n"
         "  --percent N                      percentage for --resize percent (5-100)\n"
         "  --jpeg-quality N                 JPEG quality (10-100)\n"
         "  --progressive                    progressive JPEG\n"
         "  --dpi N                          resolution stamped on every page\n"
         "  --name-format TEMPLATE           name of extracted pages: [Filename] [PageNo]\n"
         "                                   [TotalPages]\n"
         "  --zero-padding N                 digits of page numbers in names (0-10)\n"
         "  --copyright TEXT                 copyright text stamped on every page\n"
         "  --recursive                      search folders with their sub-folders\n"
         "  --dry-run                        list inputs, page counts and output names only\n"
         "  --quiet                          no log lines\n"
         "  --help                           this text\n"
         "\n"
         "Exit status: 0 every page written, 1 a page skipped or failed, 2 usage error.\n";
}

TCliOptions ParseCommandLine(const std::vector<std::string>& args, TBatchSettings& s) {
  TCliOptions o;
  using Setter = std::function<void(const std::string& opt, const std::string& v)>;
  const std::map<std::string, Setter> valued = {
      {"--mode", [&](auto& opt, auto& v) {
         s.imageformat = Choose(opt, v, {{"merge", kMergeMode}, {"tiff", kExtractTIFF},
                                         {"jpeg", kExtractJPEG}, {"png", kExtractPNG}});
       }},
      {"--out", [&](auto& opt, auto& v) {
         if (v.empty()) throw EUsageError(opt + ": the output folder must not be empty");
         s.savein = v;
       }},
      {"--merge-name", [&](auto&, auto& v) { s.multitifffilename = v; }},
      {"--compression", [&](auto& opt, auto& v) {
         s.tiffcompression = Choose(opt, v, {{"none", "None"}, {"g3", "CCITT G3"}, {"g4", "CCITT G4"},
                                             {"jpeg", "JPEG"}, {"packbits", "Packbits"}, {"lzw", "LZW"}});
       }},
      {"--resize", [&](auto& opt, auto& v) {
         s.resizingmethod = Choose(opt, v, {{"as-is", "As Is"}, {"pixels", "Downsize by Pixels"},
                                            {"percent", "Downsize by Percentage"}, {"3/4", "3/4x"},
                                            {"1/2", "1/2x"}, {"1/3", "1/3x"}, {"1/4", "1/4x"}});
       }},
      {"--filter", [&](auto& opt, auto& v) {
         std::vector<std::pair<std::string, std::string>> t;
         for (const auto& c : FindSettingItem("samplingmethod")->Choices) t.emplace_back(c, c);
         s.samplingmethod = Choose(opt, v, t);
       }},
      {"--width", [&](auto& opt, auto& v) { s.maxwidth = std::to_string(Number(opt, v, 0, 1 << 30)); }},
      {"--height", [&](auto& opt, auto& v) { s.maxheight = std::to_string(Number(opt, v, 0, 1 << 30)); }},
      {"--percent", [&](auto& opt, auto& v) { s.percentage = std::to_string(Number(opt, v, 5, 100)); }},
      {"--jpeg-quality", [&](auto& opt, auto& v) { s.jpegquality = std::to_string(Number(opt, v, 10, 100)); }},
      {"--dpi", [&](auto& opt, auto& v) { s.dotsperinch = std::to_string(Number(opt, v, 1, 65535)); }},
      {"--name-format", [&](auto&, auto& v) { s.singlepagetiffnameformat = v; }},
      {"--zero-padding", [&](auto& opt, auto& v) { s.zeropadding = std::to_string(Number(opt, v, 0, 10)); }},
      {"--copyright", [&](auto&, auto& v) { s.copyrighttag = v; }},
  };
  const std::map<std::string, std::function<void()>> flags = {
      {"--keep-aspect", [&] { s.keepratioaspect = "true"; }},
      {"--progressive", [&] { s.progressivejpeg = "true"; }},
      {"--recursive", [&] { o.Recursive = true; }},
      {"--dry-run", [&] { o.DryRun = true; }},
      {"--quiet", [&] { o.Quiet = true; }},
      {"--help", [&] { o.Help = true; }},
  };
  bool onlyInputs = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (onlyInputs || a.size() < 2 || a.compare(0, 2, "--") != 0) {
      if (!onlyInputs && a.size() > 1 && a[0] == '-' && a != "-h")
        throw EUsageError("unknown option " + a + " (see --help)");
      if (a == "-h") o.Help = true;
      else o.Inputs.push_back(a);
      continue;
    }
    if (a == "--") {
      onlyInputs = true;
      continue;
    }
    std::string name = a, value;
    const std::size_t eq = a.find('=');
    const bool inlineValue = eq != std::string::npos;
    if (inlineValue) {
      name = a.substr(0, eq);
      value = a.substr(eq + 1);
    }
    if (auto f = flags.find(name); f != flags.end()) {
      if (inlineValue) throw EUsageError(name + " takes no value");
      f->second();
    } else if (auto v = valued.find(name); v != valued.end()) {
      if (!inlineValue) {
        if (i + 1 >= args.size()) throw EUsageError(name + ": a value is missing");
        value = args[++i];
      }
      v->second(name, value);
    } else {
      throw EUsageError("unknown option " + name + " (see --help)");
    }
  }
  return o;
}

}  // namespace quire
