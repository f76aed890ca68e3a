// Command-line parsing of quirepage-batch, in process.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/options.h"

namespace quire {
namespace {

using Args = std::vector<std::string>;

struct GoodCase {
  Args args;
  const char* item;  // settings field by designer name
  const char* expected;
};

TEST(CliOptions, GoodValuesSetTheSetting) {
  const std::vector<GoodCase> cases = {
      {{"--mode", "merge"}, "imageformat", kMergeMode},
      {{"--mode", "tiff"}, "imageformat", kExtractTIFF},
      {{"--mode", "JPEG"}, "imageformat", kExtractJPEG},
      {{"--mode=png"}, "imageformat", kExtractPNG},
      {{"--compression", "none"}, "tiffcompression", "None"},
      {{"--compression", "g3"}, "tiffcompression", "CCITT G3"},
      {{"--compression=G4"}, "tiffcompression", "CCITT G4"},
      {{"--compression", "jpeg"}, "tiffcompression", "JPEG"},
      {{"--compression", "packbits"}, "tiffcompression", "Packbits"},
      {{"--compression", "lzw"}, "tiffcompression", "LZW"},
      {{"--resize", "as-is"}, "resizingmethod", "As Is"},
      {{"--resize", "pixels"}, "resizingmethod", "Downsize by Pixels"},
      {{"--resize", "percent"}, "resizingmethod", "Downsize by Percentage"},
      {{"--resize", "3/4"}, "resizingmethod", "3/4x"},
      {{"--resize=1/2"}, "resizingmethod", "1/2x"},
      {{"--resize", "1/3"}, "resizingmethod", "1/3x"},
      {{"--resize", "1/4"}, "resizingmethod", "1/4x"},
      {{"--filter", "lanczos3"}, "samplingmethod", "Lanczos3"},
      {{"--filter", "ProjectWB"}, "samplingmethod", "ProjectWB"},
      {{"--filter=None"}, "samplingmethod", "None"},
      {{"--width", "2480"}, "maxwidth", "2480"},
      {{"--height=3508"}, "maxheight", "3508"},
      {{"--keep-aspect"}, "keepratioaspect", "true"},
      {{"--percent", "5"}, "percentage", "5"},
      {{"--percent", "100"}, "percentage", "100"},
      {{"--jpeg-quality", "10"}, "jpegquality", "10"},
      {{"--jpeg-quality=100"}, "jpegquality", "100"},
      {{"--progressive"}, "progressivejpeg", "true"},
      {{"--dpi", "600"}, "dotsperinch", "600"},
      {{"--name-format", "[Filename]_[PageNo]"}, "singlepagetiffnameformat", "[Filename]_[PageNo]"},
      {{"--zero-padding", "0"}, "zeropadding", "0"},
      {{"--zero-padding=10"}, "zeropadding", "10"},
      {{"--copyright", "(c) Quire"}, "copyrighttag", "(c) Quire"},
      {{"--copyright=a=b"}, "copyrighttag", "a=b"},  // only the first '=' splits
      {{"--merge-name", "book.tif"}, "multitifffilename", "book.tif"},
      {{"--out", "/tmp/x y"}, "savein", "/tmp/x y"},
      {{"--out=/tmp/z"}, "savein", "/tmp/z"},
  };
  for (const auto& c : cases) {
    TBatchSettings s;
    Args args = c.args;
    args.push_back("in.tif");
    TCliOptions o;
    ASSERT_NO_THROW(o = ParseCommandLine(args, s)) << c.args[0];
    EXPECT_EQ(*s.Value(c.item), c.expected) << c.args[0];
    EXPECT_EQ(o.Inputs, Args{"in.tif"}) << c.args[0];
  }
}

TEST(CliOptions, UnnamedSettingsKeepTheirStoredValues) {
  TBatchSettings s;
  s.multitifffilename = "book.tif";
  s.tiffcompression = "CCITT G4";
  s.savein = "/stored";
  ParseCommandLine({"--mode", "merge", "a.tif"}, s);
  EXPECT_EQ(s.multitifffilename, "book.tif");
  EXPECT_EQ(s.tiffcompression, "CCITT G4");
  EXPECT_EQ(s.savein, "/stored");
}

TEST(CliOptions, FlagsInputsAndDoubleDash) {
  TBatchSettings s;
  const TCliOptions o =
      ParseCommandLine({"a.tif", "--recursive", "dir", "--dry-run", "--quiet", "--", "--odd.tif", "-x.png"}, s);
  EXPECT_TRUE(o.Recursive);
  EXPECT_TRUE(o.DryRun);
  EXPECT_TRUE(o.Quiet);
  EXPECT_FALSE(o.Help);
  EXPECT_EQ(o.Inputs, (Args{"a.tif", "dir", "--odd.tif", "-x.png"}));
  EXPECT_TRUE(ParseCommandLine({"--help"}, s).Help);
  EXPECT_TRUE(ParseCommandLine({"-h"}, s).Help);
  // Later values win.
  ParseCommandLine({"--dpi", "72", "--dpi=300"}, s);
  EXPECT_EQ(s.dotsperinch, "300");
}

struct BadCase {
  Args args;
  std::vector<std::string> mustContain;
};

TEST(CliOptions, WrongValuesNameTheOptionAndTheAcceptedValues) {
  const std::vector<BadCase> cases = {
      {{"--mode", "pdf"}, {"--mode", "\"pdf\"", "merge, tiff, jpeg, png"}},
      {{"--mode="}, {"--mode", "merge, tiff, jpeg, png"}},
      {{"--compression", "zip"}, {"--compression", "\"zip\"", "none, g3, g4, jpeg, packbits, lzw"}},
      {{"--resize", "2x"}, {"--resize", "as-is, pixels, percent, 3/4, 1/2, 1/3, 1/4"}},
      {{"--filter", "Lanczos"}, {"--filter", "\"Lanczos\"", "None, Lanczos3", "ProjectBW"}},
      {{"--percent", "4"}, {"--percent", "\"4\"", "5 to 100"}},
      {{"--percent", "101"}, {"--percent", "5 to 100"}},
      {{"--jpeg-quality", "9"}, {"--jpeg-quality", "10 to 100"}},
      {{"--jpeg-quality", "high"}, {"--jpeg-quality", "\"high\"", "10 to 100"}},
      {{"--zero-padding", "11"}, {"--zero-padding", "0 to 10"}},
      {{"--dpi", "0"}, {"--dpi", "1 to 65535"}},
      {{"--dpi=70000"}, {"--dpi", "1 to 65535"}},
      {{"--width", "-1"}, {"--width", "whole number"}},
      {{"--height", "12px"}, {"--height", "\"12px\"", "whole number"}},
      {{"--out", ""}, {"--out"}},
      {{"--dry-run=yes"}, {"--dry-run", "takes no value"}},
      {{"--mode"}, {"--mode", "a value is missing"}},
      {{"a.tif", "--dpi"}, {"--dpi", "a value is missing"}},
      {{"--bogus", "a.tif"}, {"unknown option --bogus"}},
      {{"--bogus=1"}, {"unknown option --bogus"}},
      {{"-r", "a.tif"}, {"unknown option -r"}},
  };
  for (const auto& c : cases) {
    TBatchSettings s;
    try {
      ParseCommandLine(c.args, s);
      ADD_FAILURE() << "accepted: " << c.args[0];
    } catch (const EUsageError& e) {
      const std::string msg = e.what();
      EXPECT_EQ(msg.find('\n'), std::string::npos) << msg;
      for (const auto& part : c.mustContain) EXPECT_NE(msg.find(part), std::string::npos) << msg << " / " << part;
    }
  }
}

TEST(CliOptions, UsageListsEveryOption) {
  const std::string usage = UsageText();
  for (const char* o : {"--mode", "--out", "--merge-name", "--compression", "--resize", "--filter", "--width",
                        "--height", "--keep-aspect", "--percent", "--jpeg-quality", "--progressive", "--dpi",
                        "--name-format", "--zero-padding", "--copyright", "--recursive", "--dry-run",
                        "--quiet", "--help"})
    EXPECT_NE(usage.find(o), std::string::npos) << o;
}

}  // namespace
}  // namespace quire
