// Command-line parsing of quirepage-batch, in process.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/options.h"

namespace quire {
namespace {

using Args = std::vector<std::string>;

// One accepted spelling of an option, the settings field it must change, and the text that field
// must then hold.
struct GoodCase {
  Args args;
  const char* item;  // settings field by designer name
  const char* expected;
};

// Parses each case onto fresh settings. The table covers both "--opt value" and "--opt=value"
// forms and values in any letter case ("JPEG", "G4"). It also shows that one option can set two
// fields: --dpi appears twice so that both dotsperinch and keepsourcedpi are checked.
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
      {{"--compression", "auto"}, "tiffcompression", "Auto"},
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
      {{"--keep-dpi"}, "keepsourcedpi", "true"},
      {{"--percent", "5"}, "percentage", "5"},
      {{"--percent", "100"}, "percentage", "100"},
      {{"--jpeg-quality", "10"}, "jpegquality", "10"},
      {{"--jpeg-quality=100"}, "jpegquality", "100"},
      {{"--progressive"}, "progressivejpeg", "true"},
      {{"--dpi", "600"}, "dotsperinch", "600"},
      {{"--dpi", "600"}, "keepsourcedpi", "false"},  // a resolution given is stamped
      {{"--threads", "3"}, "threads", "3"},
      {{"-j", "0"}, "threads", "0"},
      {{"--reencode"}, "reencode", "true"},
      {{"--classic-tiff"}, "classictiff", "true"},
      {{"--no-verify-copies"}, "verifycopies", "false"},
      {{"--name-format", "[Filename]_[PageNo]"}, "singlepagetiffnameformat", "[Filename]_[PageNo]"},
      {{"--zero-padding", "0"}, "zeropadding", "0"},
      {{"--zero-padding=10"}, "zeropadding", "10"},
      {{"--copyright", "(c) Quire"}, "copyrighttag", "(c) Quire"},
      {{"--copyright=a=b"}, "copyrighttag", "a=b"},  // only the first '=' splits
      {{"--merge-name", "book.tif"}, "multitifffilename", "book.tif"},
      {{"--out", "/tmp/x y"}, "savein", "/tmp/x y"},
      {{"--out=/tmp/z"}, "savein", "/tmp/z"},
  };
  // Each case gets its own TBatchSettings so that no earlier case's value leaks in. "in.tif" is
  // appended so the test can prove the option took exactly its own value. For {"--mode", "merge",
  // "in.tif"}, Inputs must be {"in.tif"}; had the parser swallowed or dropped it, the check on
  // Inputs fails.
  for (const auto& c : cases) {
    TBatchSettings s;
    Args args = c.args;
    args.push_back("in.tif");
    TCliOptions o;
    // The assignment inside ASSERT_NO_THROW keeps the parsed options for the input check. The
    // first case that throws ends the test, and c.args[0] names the option.
    ASSERT_NO_THROW(o = ParseCommandLine(args, s)) << c.args[0];
    // Fields are compared as text read back by designer name, so switches read "true" or "false"
    // and numbers read as their decimal digits.
    EXPECT_EQ(*s.Value(c.item), c.expected) << c.args[0];
    EXPECT_EQ(o.Inputs, Args{"in.tif"}) << c.args[0];
  }
}

// ParseCommandLine writes only the fields of options actually given. Values already in s, as a
// store would leave them, must survive a parse that names other options.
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

// Options and inputs may be mixed in any order. After "--", every argument is an input even when
// it starts with a dash, so "--odd.tif" and "-x.png" are kept as file names.
TEST(CliOptions, FlagsInputsAndDoubleDash) {
  TBatchSettings s;
  const TCliOptions o =
      ParseCommandLine({"a.tif", "--recursive", "dir", "--dry-run", "--quiet", "--", "--odd.tif", "-x.png"}, s);
  EXPECT_TRUE(o.Recursive);
  EXPECT_TRUE(o.DryRun);
  EXPECT_TRUE(o.Quiet);
  EXPECT_FALSE(o.Help);
  EXPECT_EQ(o.Inputs, (Args{"a.tif", "dir", "--odd.tif", "-x.png"}));
  // Help is reported without any input being given.
  EXPECT_TRUE(ParseCommandLine({"--help"}, s).Help);
  EXPECT_TRUE(ParseCommandLine({"-h"}, s).Help);
  // Later values win.
  ParseCommandLine({"--dpi", "72", "--dpi=300"}, s);
  // The same s is reused, and the "--dpi=300" form overrides the earlier separate-value form.
  EXPECT_EQ(s.dotsperinch, "300");
}

// Arguments that must be refused, and fragments that must all appear in the one-line message.
struct BadCase {
  Args args;
  std::vector<std::string> mustContain;
};

// Each case must throw EUsageError whose text names the option as typed, short or long, and quotes
// the rejected value or states the accepted set or range. In "-qZ" the q is taken as a flag and
// the Z is the one reported. "--no-out" is refused because --out is not a switch.
TEST(CliOptions, WrongValuesNameTheOptionAndTheAcceptedValues) {
  const std::vector<BadCase> cases = {
      {{"--mode", "pdf"}, {"--mode", "\"pdf\"", "merge, tiff, jpeg, png"}},
      {{"--mode="}, {"--mode", "merge, tiff, jpeg, png"}},
      {{"--compression", "zip"}, {"--compression", "\"zip\"", "none, g3, g4, jpeg, packbits, lzw, auto"}},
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
      {{"-Z", "a.tif"}, {"unknown option -Z"}},
      {{"-qZ"}, {"unknown option -Z"}},
      {{"-o"}, {"-o", "a value is missing"}},
      {{"-c", "zip"}, {"-c", "\"zip\"", "none, g3"}},
      {{"--no-out"}, {"unknown option --no-out"}},       // only switches have a --no- form
      {{"--no-keep-aspect=1"}, {"--no-keep-aspect", "takes no value"}},
      {{"--merge-name", "book"}, {"--merge-name", "ending in .tif or .tiff"}},
      {{"--merge-name", "book.png"}, {"--merge-name", "ending in .tif or .tiff"}},
      {{"--log", "xml"}, {"--log", "text, json"}},
  };
  for (const auto& c : cases) {
    TBatchSettings s;
    try {
      // Reaching the next line means the parse accepted bad input. ADD_FAILURE records that and
      // lets the remaining cases run. An exception of another type escapes the catch and fails the
      // test.
      ParseCommandLine(c.args, s);
      ADD_FAILURE() << "accepted: " << c.args[0];
    } catch (const EUsageError& e) {
      const std::string msg = e.what();
      // The message must fit on one line.
      EXPECT_EQ(msg.find('\n'), std::string::npos) << msg;
      for (const auto& part : c.mustContain) EXPECT_NE(msg.find(part), std::string::npos) << msg << " / " << part;
    }
  }
}

// Checks that UsageText is built from the CliOptions table, so an entry added there cannot be
// missing from the usage text.
TEST(CliOptions, UsageListsEveryOptionOfTheTableWithItsDefault) {
  const std::string usage = UsageText();
  for (const auto& o : CliOptions()) {
    // A switch with Long "keep-aspect" must appear as "--[no-]keep-aspect". Other kinds appear as
    // plain "--mode".
    const std::string name = o.Kind == okSwitch ? std::string("--[no-]") + o.Long : std::string("--") + o.Long;
    EXPECT_NE(usage.find(name), std::string::npos) << name;
    if (o.Short != 0) {
      // With a short letter, the two spellings must be joined as "-m, --mode" for Short 'm' and
      // Long "mode".
      EXPECT_NE(usage.find(std::string("-") + o.Short + ", " + name), std::string::npos) << name;
    }
  }
  // Defaults shown in brackets after their options, such as "[merge]" for the mode and
  // "[merged.tif]" for the merge name.
  for (const char* d : {"[merge]", "[auto]", "[as-is]", "[Lanczos3]", "[75]", "[150]", "[4]", "[merged.tif]"})
    EXPECT_NE(usage.find(d), std::string::npos) << d;
  // Every line fits a terminal.
  for (std::size_t b = 0, e; b < usage.size(); b = e + 1) {
    // e - b is the length of the line starting at b, without its newline, and b then moves past
    // that newline.
    e = usage.find('\n', b);
    EXPECT_LE(e - b, 79u) << usage.substr(b, e - b);
  }
}

// Short options take their value either as the next argument ("-o /out") or attached ("-mpng").
// Several flags can be grouped behind one dash. --no- forms turn switches off.
TEST(CliOptions, ShortOptionsNoFormsAndGroupedFlags) {
  TBatchSettings s;
  // These fields are preset to "true", so the --no- forms must actively write "false" rather than
  // merely leave a default in place.
  s.keepratioaspect = "true";  // as a store might hold them
  s.progressivejpeg = "true";
  const TCliOptions o = ParseCommandLine(
      {"-o", "/out", "-mpng", "-c", "g4", "-qnr", "-a", "--no-keep-aspect", "--no-progressive", "--no-quiet",
       "--log=json", "--no-settings", "--settings", "x.ini", "a.tif"},
      s);
  EXPECT_EQ(s.savein, "/out");
  EXPECT_EQ(s.imageformat, kExtractPNG);
  EXPECT_EQ(s.tiffcompression, "CCITT G4");
  EXPECT_EQ(s.keepratioaspect, "false");
  EXPECT_EQ(s.progressivejpeg, "false");
  EXPECT_FALSE(o.Quiet);  // the later --no-quiet wins
  EXPECT_TRUE(o.DryRun);
  EXPECT_TRUE(o.Recursive);
  EXPECT_TRUE(o.Append);
  EXPECT_EQ(o.Log, lfJson);
  EXPECT_EQ(o.SettingsFile, "x.ini");  // the last of --settings, --window-settings, --no-settings
  EXPECT_FALSE(o.WindowSettings);
  EXPECT_EQ(o.Inputs, Args{"a.tif"});
  // Which settings the command line gave, as spelled.
  EXPECT_EQ(o.Given.at("savein"), "-o");
  // Given maps a field name to the option as typed, without its value, so the attached "-mpng" is
  // recorded as "-m".
  EXPECT_EQ(o.Given.at("imageformat"), "-m");
  EXPECT_EQ(o.Given.at("keepratioaspect"), "--no-keep-aspect");
  EXPECT_EQ(o.Given.count("tiffcompression"), 1u);
  // Fields that no option touched have no entry in Given.
  EXPECT_EQ(o.Given.count("copyrighttag"), 0u);
  // Version, like Help, needs no input.
  EXPECT_TRUE(ParseCommandLine({"-V"}, s).Version);
  EXPECT_TRUE(ParseCommandLine({"--version"}, s).Version);
}

// An input may end in ":list" of 1-based pages or ranges. The path keeps every earlier colon, as
// in "dir/a:b.tif:1". A suffix that is not a page list, as in "c:notes.tif", stays part of the
// path.
TEST(CliOptions, PageSelections) {
  const struct {
    const char* arg;
    const char* path;
    std::vector<TPageRange> ranges;
    int count;
    // The "3-" form is stored as {3, 0}, an open end. With a count of 5 it expands to pages 3, 4
    // and 5, which are {2, 3, 4} here. Ranges are kept in the order given, not sorted.
    std::vector<int> pages;  // 0-based
  } cases[] = {
      {"book.tif", "book.tif", {}, 3, {}},
      {"book.tif:2", "book.tif", {{2, 2}}, 3, {1}},
      {"book.tif:2-5,9", "book.tif", {{2, 5}, {9, 9}}, 9, {1, 2, 3, 4, 8}},
      {"book.tif:9,1", "book.tif", {{9, 9}, {1, 1}}, 9, {8, 0}},  // in the order given
      {"book.tif:3-", "book.tif", {{3, 0}}, 5, {2, 3, 4}},
      {"dir/a:b.tif:1", "dir/a:b.tif", {{1, 1}}, 1, {0}},
      {"c:notes.tif", "c:notes.tif", {}, 1, {}},  // no page list after the colon
  };
  for (const auto& c : cases) {
    const TCliInput in = SplitPageSelection(c.arg);
    EXPECT_EQ(in.Path, c.path) << c.arg;
    EXPECT_EQ(in.Pages, c.ranges) << c.arg;
    // With no list given, SelectedPages returns an empty vector even when the file has pages.
    EXPECT_EQ(SelectedPages(in, c.count), c.pages) << c.arg;
  }
  // Malformed lists are refused at split time, before any page count is known: page 0, a reversed
  // range, a leading dash, an empty item, two dashes, or a lone comma.
  for (const char* bad : {"b.tif:0", "b.tif:5-2", "b.tif:-3", "b.tif:1,,2", "b.tif:2-3-4", "b.tif:,"})
    EXPECT_THROW(SplitPageSelection(bad), EUsageError) << bad;
  // A range past the end can only be caught once the count is known. Here 2-7 on a 5-page file
  // throws from SelectedPages, and the message states the real count.
  try {
    SelectedPages(SplitPageSelection("b.tif:2-7"), 5);
    ADD_FAILURE();
  } catch (const EUsageError& e) {
    EXPECT_NE(std::string(e.what()).find("has 5 pages"), std::string::npos) << e.what();
  }
}

// Key/value pairs as the ini holds them ("field.Property"), command-line arguments, and the
// fragment expected in the single warning.
struct StoreCase {
  std::vector<std::pair<std::string, std::string>> stored;
  Args args;
  const char* error;  // nullptr: accepted
};

TEST(CliOptions, StoredValuesAreCheckedAsTheWindowDoesUnlessReplaced) {
  // A store is looser than the command line in one place: it may name the merge file "book", while
  // "--merge-name book" is refused. A store path containing a folder is still warned about.
  // ItemIndex 6 is accepted and 7 is not, so the index runs from 0 to 6.
  const std::vector<StoreCase> cases = {
      {{{"percentage.Value", "500"}}, {}, "percentage.Value=\"500\" in /s.ini"},
      {{{"percentage.Value", "500"}}, {"--percent", "50"}, nullptr},  // replaced: not checked
      {{{"jpegquality.Value", "9"}}, {}, "jpegquality.Value"},
      {{{"tiffcompression.ItemIndex", "7"}}, {}, "an index from 0 to 6"},
      {{{"tiffcompression.ItemIndex", "6"}}, {}, nullptr},  // "Auto"
      {{{"zeropadding.Value", "11"}}, {}, "zeropadding.Value"},
      {{{"zeropadding.Value", ""}}, {}, nullptr},  // the window reads it as 4
      {{{"maxwidth.Value", "-3"}}, {}, "maxwidth.Value"},
      {{{"keepratioaspect.State", "maybe"}}, {}, "keepratioaspect.State"},
      {{{"multitifffilename.Value", "book"}}, {}, nullptr},  // the window writes a file named book
      {{{"multitifffilename.Value", "a/book"}}, {}, "multitifffilename.Value"},
      {{{"multitifffilename.Value", "a/book"}}, {"--merge-name", "b.TIFF"}, nullptr},
      {{{"threads.Value", "x2"}}, {}, "threads.Value=\"x2\""},
      {{{"pixelbudget.Value", "12abc"}}, {}, "pixelbudget.Value=\"12abc\""},
      {{{"savein.Text", ""}, {"copyrighttag.Value", "any, text"}}, {}, nullptr},
  };
  for (const auto& c : cases) {
    // The store path "/s.ini" is carried along so that warnings can say where the bad value came
    // from.
    const TStoredValues stored{"/s.ini", c.stored};
    TBatchSettings s;
    // Stored values are applied first, then the command line overrides them. StoredWarnings then
    // takes the parsed options so it can skip values the command line replaced: a stored
    // percentage of 500 with "--percent 50" gives no warning.
    ApplyStored(stored, s);
    // "--percent 50" parses without --resize percent because combinations are only checked by
    // CheckCombinations.
    const TCliOptions o = ParseCommandLine(c.args, s);
    const auto warnings = StoredWarnings(stored, o);
    // A wrong stored value is a warning, never an error: the run goes on with the default.
    EXPECT_TRUE(SettingProblems(s).empty()) << c.stored[0].first;
    if (c.error == nullptr) {
      EXPECT_TRUE(warnings.empty()) << c.stored[0].first;
      continue;
    }
    // Each case stores at most one bad value, so exactly one warning is expected.
    ASSERT_EQ(warnings.size(), 1u) << c.stored[0].first;
    EXPECT_NE(warnings[0].find(c.error), std::string::npos) << warnings[0];
  }
}

// These arguments all parse; CheckCombinations refuses options that only matter with a method that
// was not chosen. --append alone passes with the default mode but is refused with "-m tiff".
TEST(CliOptions, OptionsWithoutTheirMethodAreRefused) {
  const struct {
    Args args;
    const char* error;
  } cases[] = {
      {{"--percent", "50"}, "--percent has no effect without --resize percent"},
      {{"--width", "800"}, "--width has no effect without --resize pixels"},
      {{"--resize", "percent", "--height", "8"}, "--height"},
      {{"--append", "-m", "tiff"}, "--append"},
      {{"--resize", "percent", "--percent", "50"}, nullptr},
      {{"--resize", "pixels", "--width", "800", "--keep-aspect"}, nullptr},
      {{"--append"}, nullptr},
  };
  for (const auto& c : cases) {
    TBatchSettings s;
    // The parse runs outside the try, so a parse error fails the test instead of counting as the
    // expected refusal.
    const TCliOptions o = ParseCommandLine(c.args, s);
    try {
      CheckCombinations(s, o);
      EXPECT_EQ(c.error, nullptr) << c.args[0];
    } catch (const EUsageError& e) {
      // ASSERT stops at a case that was meant to pass but threw, printing its message.
      ASSERT_NE(c.error, nullptr) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
    }
  }
}

TEST(CliOptions, EffectiveSettingsNameTheirSource) {
  // Stored ItemIndex 4 is the fifth entry of none, g3, g4, jpeg, packbits, lzw, auto, so it must
  // show up as "--compression packbits".
  const TStoredValues stored{"/s.ini", {{"tiffcompression.ItemIndex", "4"}, {"copyrighttag.Value", "(c) Q"}}};
  TBatchSettings s;
  ApplyStored(stored, s);
  const TCliOptions o = ParseCommandLine({"-o", "/out", "--copyright", "mine", "--keep-aspect"}, s);
  const std::string text = EffectiveSettingsText(s, &stored, o);
  // Each setting is printed as the option that would produce it, followed by its source. A
  // command-line value cites the spelling used ("option -o"), while the value is shown in long
  // form ("--out /out"). Switches show as their plain or --no- form.
  for (const char* line : {"--compression packbits", "store /s.ini (tiffcompression.ItemIndex)", "--out /out",
                           "option -o", "--copyright mine", "option --copyright", "--keep-aspect ",
                           "--no-progressive", "--mode merge"})
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  // A field neither stored nor given reports "default". With no store at all (nullptr), even a
  // field the store would have set does too.
  EXPECT_EQ(SettingSource("imageformat", &stored, o), "default");
  EXPECT_EQ(SettingSource("tiffcompression", nullptr, o), "default");
}

// The man page and the bash completion must both name every long option in the CliOptions table.
TEST(CliOptions, ManPageAndCompletionComeFromTheTable) {
  const std::string man = ManPage(), bash = BashCompletion();
  // rfind with position 0 is a starts-with test: the man page must open with its .TH header.
  EXPECT_EQ(man.rfind(".TH QUIREPAGE-BATCH 1", 0), 0u);
  for (const auto& o : CliOptions()) {
    std::string troff = "\\fB\\-\\-";
    // Dashes are escaped for troff, so "keep-aspect" is looked for as "\fB\-\-keep\-aspect".
    for (const char* c = o.Long; *c != 0; ++c) troff += *c == '-' ? std::string("\\-") : std::string(1, *c);
    EXPECT_NE(man.find(troff), std::string::npos) << o.Long;
    EXPECT_NE(bash.find(std::string(" --") + o.Long), std::string::npos) << o.Long;
  }
  for (const char* s : {".SH FILES", "quirepage2.ini", ".SH EXIT STATUS", ".SH PAGE SELECTION"})
    EXPECT_NE(man.find(s), std::string::npos) << s;
  EXPECT_NE(bash.find("--no-keep-aspect"), std::string::npos);
  // Compression values are listed space-separated in the same order as the usage text.
  EXPECT_NE(bash.find("none g3 g4 jpeg packbits lzw"), std::string::npos);
  EXPECT_NE(bash.find("complete -F _quirepage_batch quirepage-batch"), std::string::npos);
}

// ResolveOutput turns -o into a folder and a merge name. A name ending in .tif or .tiff, in any
// letter case, is split into both, and a bare name gets folder ".". A trailing slash keeps it a
// folder. "-" selects standard output with an empty folder.
TEST(CliOptions, OutputIsAFolderAMergeTargetOrStandardOutput) {
  struct Case {
    Args args;
    const char* folder;
    const char* name;
    bool toStdout;
  };
  const std::vector<Case> cases = {
      {{"-o", "out"}, "out", "merged.tif", false},
      {{"-o", "out/book.tif"}, "out", "book.tif", false},
      {{"-o", "Book.TIFF"}, ".", "Book.TIFF", false},
      {{"-o", "out.tif/"}, "out.tif/", "merged.tif", false},  // a trailing slash makes a folder
      {{"-o", "-"}, "", "merged.tif", true},
      {{"--merge-name", "x.tif", "-o", "out"}, "out", "x.tif", false},
  };
  for (const auto& c : cases) {
    // CommandLineDefaults supplies "merged.tif" as the merge name kept when -o names only a
    // folder.
    TBatchSettings s = CommandLineDefaults();
    Args args = c.args;
    args.push_back("a.tif");
    TCliOptions o = ParseCommandLine(args, s);
    ResolveOutput(s, o);
    EXPECT_EQ(s.savein, c.folder) << c.args[1];
    EXPECT_EQ(s.multitifffilename, c.name) << c.args[1];
    EXPECT_EQ(o.ToStdout, c.toStdout) << c.args[1];
  }
  TBatchSettings s = CommandLineDefaults();
  TCliOptions o = ParseCommandLine({"-m", "jpeg", "-o", "x.tif", "a.tif"}, s);
  // A .tif target with jpeg extraction is refused by ResolveOutput, not by the parse.
  EXPECT_THROW(ResolveOutput(s, o), EUsageError);
}

TEST(CliOptions, ListsAndDpiChoices) {
  TBatchSettings s = CommandLineDefaults();
  EXPECT_EQ(s.tiffcompression, "Auto");
  EXPECT_EQ(s.keepsourcedpi, "true");
  EXPECT_EQ(s.copyrighttag, "");
  // "@list" loses its '@' and is marked as a list file by its index in Inputs (1). "--files-from
  // -" adds "-" at index 2. After "--", "@b.tif" is a plain input.
  const TCliOptions o = ParseCommandLine({"a.tif", "@list", "--files-from", "-", "--", "@b.tif"}, s);
  EXPECT_EQ(o.Inputs, (Args{"a.tif", "list", "-", "@b.tif"}));
  EXPECT_EQ(o.Lists, (std::set<std::size_t>{1, 2}));
  // Both: each page keeps its own, and one without takes 300.
  ParseCommandLine({"--keep-dpi", "--dpi", "300"}, s);
  EXPECT_EQ(s.keepsourcedpi, "true");
  EXPECT_EQ(s.dotsperinch, "300");
  // On the same s, --dpi alone flips keepsourcedpi to false, although the previous parse left it
  // true.
  ParseCommandLine({"--dpi", "300"}, s);
  EXPECT_EQ(s.keepsourcedpi, "false");
  // Newline-separated lists drop empty lines and a trailing carriage return, but keep inner
  // spaces.
  EXPECT_EQ(SplitInputList("a\nb c\r\n\nd"), (Args{"a", "b c", "d"}));
  // The length 6 keeps the embedded NULs. When NULs are present they separate names and newlines
  // belong to the names. The trailing NUL yields no empty entry.
  EXPECT_EQ(SplitInputList(std::string("a\nx\0b\0", 6)), (Args{"a\nx", "b"}));
}

}  // namespace
}  // namespace quire
