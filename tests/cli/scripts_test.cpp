// quirepage-batch in scripts: where the output goes, lists of inputs, quiet runs, and
// a JSON log checked line by line by Python's json parser against the installed schema.
#include "tests/cli/cli_fixture.h"

namespace quire {
namespace {

// Runs the Python checker on a log; returns its complaints ("" when there is none).
std::string LogProblems(const fs::path& folder, const std::string& log, int exitStatus) {
  const fs::path file = folder / "log.jsonl", report = folder / "log-check.txt";
  std::ofstream(file, std::ios::binary) << log;
  const std::string cmd = "python3 " + Quote(QP_LOG_VALIDATOR) + " " + Quote(QP_LOG_SCHEMA) + " " +
                          Quote(file.string()) + " " + std::to_string(exitStatus) + " >" + Quote(report.string()) +
                          " 2>&1";
  const int st = std::system(cmd.c_str());
  const std::string text = ReadFile(report);
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) return text.empty() ? "the checker failed" : text;
  return text;
}

// The bytes of text in base64, as coreutils writes them.
std::string Base64Of(const fs::path& folder, const std::string& text) {
  std::ofstream(folder / "b64-in", std::ios::binary) << text;
  const std::string cmd = "base64 -w0 " + Quote((folder / "b64-in").string()) + " >" + Quote((folder / "b64-out").string());
  if (std::system(cmd.c_str()) != 0) return "(base64 failed)";
  return ReadFile(folder / "b64-out");
}

std::vector<std::string> LinesWith(const std::string& log, const std::string& part) {
  std::vector<std::string> r;
  for (const auto& l : Lines(log))
    if (l.find(part) != std::string::npos) r.push_back(l);
  return r;
}

// Gray values of the first pixel of each page.
std::vector<int> FirstPixels(const std::string& tiff) {
  std::vector<int> r;
  for (const auto& p : ReadPages(tiff)) r.push_back(p.rgba.empty() ? -1 : static_cast<int>(TIFFGetR(p.At(0, 0))));
  return r;
}

TEST_F(CliRun, OutputNamesAMergeTargetOrStandardOutput) {
  const std::string a = Gray("a.tif", 2, 1), b = Gray("b.tif", 1, 2);
  // A .tif name that is no folder is the merged file itself.
  RunResult r = Run({"-o", (out / "book.tif").string(), a, b});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(Files(out), std::vector<std::string>{"book.tif"});
  EXPECT_EQ(FirstPixels((out / "book.tif").string()), (std::vector<int>{GrayValue(0, 1), GrayValue(1, 1), GrayValue(0, 2)}));
  // ...unless it is a folder.
  fs::create_directories(dir / "old.tif");
  r = Run({"-o", (dir / "old.tif").string(), b});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(Files(dir / "old.tif"), std::vector<std::string>{"merged.tif"});

  // -o -: the same bytes on standard output, the log on standard error, no file left.
  r = Run({"-o", "-", a, b});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(r.out == ReadFile(out / "book.tif")) << "standard output differs from the file";
  EXPECT_NE(r.err.find("All Done."), std::string::npos) << r.err;
  r = Run({"-m", "png", "-o", "-", a + ":2"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out.substr(0, 4), "\x89PNG");

  struct Refused {
    Args args;
    const char* mention;
  };
  const std::vector<Refused> refused = {
      {{"-m", "png", "-o", "-", a}, "the inputs have 2"},
      {{"-m", "png", "-o", (out / "x.tif").string(), a}, "merge target"},
      {{"-o", (out / "x.tif").string(), "--merge-name", "y.tif", a}, "--merge-name"},
      {{"-o", "-", "--append", a}, "--append"},
  };
  for (const auto& c : refused) {
    r = Run(c.args);
    EXPECT_EQ(r.code, 2) << c.mention;
    EXPECT_NE(r.err.find(c.mention), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(Files(out), std::vector<std::string>{"book.tif"});
}

TEST_F(CliRun, InputListsFromFilesStandardInputAndAtFiles) {
  const std::string a = Gray("a b.tif", 1, 1), b = Gray("b.tif", 2, 2), c = Gray("c.tif", 1, 3);
  const std::vector<int> abc = {GrayValue(0, 1), GrayValue(0, 2), GrayValue(1, 2), GrayValue(0, 3)};
  std::ofstream(dir / "list.txt") << a << "\n" << b << "\r\n\n" << c << "\n";
  std::ofstream(dir / "list0", std::ios::binary) << a << '\0' << b << '\0' << c << '\0';
  std::ofstream(dir / "tail.txt") << c << "\n";
  struct Case {
    Args args;
    fs::path stdinFrom;
    std::vector<int> pages;
  };
  const std::vector<Case> cases = {
      {{"--files-from", (dir / "list.txt").string()}, {}, abc},
      {{"-T", "-"}, dir / "list0", abc},                               // NUL-separated on standard input
      {{"@" + (dir / "list.txt").string()}, {}, abc},
      {{a, "@" + (dir / "tail.txt").string(), b}, {}, {GrayValue(0, 1), GrayValue(0, 3), GrayValue(0, 2), GrayValue(1, 2)}},
  };
  for (const auto& k : cases) {
    stdinFile = k.stdinFrom;
    Args args = {"-q", "-o", (out / "m.tif").string()};
    args.insert(args.end(), k.args.begin(), k.args.end());
    const RunResult r = Run(args);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(FirstPixels((out / "m.tif").string()), k.pages) << k.args[0];
  }
  stdinFile.clear();
  std::ofstream(dir / "bad.txt") << a << "\n" << (in / "gone.tif").string() << "\n";
  RunResult r = Run({"-o", (out / "n.tif").string(), "-T", (dir / "bad.txt").string()});
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.err.find("gone.tif"), std::string::npos) << r.err;
  r = Run({"-o", (out / "n.tif").string(), "@" + (dir / "no-list.txt").string()});
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.err.find("no-list.txt"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(out / "n.tif"));
}

TEST_F(CliRun, QuietPrintsOnlyProblemsAndMessagesNameFilesAsGiven) {
  // Two folders each with an x.tif; the second one's is no TIFF.
  WriteTiff((dir / "one" / "x.tif").string(), kGray, 2, 1, 16, 8);
  fs::create_directories(dir / "two");
  std::ofstream(dir / "two" / "x.tif", std::ios::binary) << "II*\0not a TIFF";
  cwd = dir;
  RunResult r = Run({"-q", "-o", "o.tif", "one", "two"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(Lines(r.err), (std::vector<std::string>{"Cannot read two/x.tif page 1: the file ends inside the TIFF header",
                                                    "Done, with failures: 2 written, 1 failed."}))
      << r.err;
  r = Run({"-q", "-o", "o.tif", "one"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out + r.err, "");
}

// Names that are not UTF-8, a page kept damaged, a failed page, a merge target not
// saved, a usage error and a dry run: every line parses and fits the schema, and the
// summary agrees with the exit status.
TEST_F(CliRun, JsonLogIsValidAgainstTheSchemaWhateverHappens) {
  const std::string latin1 = (in / "caf\xe9.tif").string();  // é in Latin-1: no UTF-8
  WriteTiff(latin1, kGray, 2, 1, 16, 8);
  const fs::path jpeg = in / "cut.jpg";
  ASSERT_EQ(std::system(("convert -size 64x64 gradient:red-blue -quality 90 " + Quote(jpeg.string())).c_str()), 0);
  fs::resize_file(jpeg, fs::file_size(jpeg) * 2 / 3);
  std::ofstream(in / "bad.tif", std::ios::binary) << "II*\0not a TIFF";
  const Args inputs = {latin1, jpeg.string(), (in / "bad.tif").string()};

  Args args = {"--log", "json", "--keep-damaged", "-m", "tiff", "-o", out.string()};
  args.insert(args.end(), inputs.begin(), inputs.end());
  RunResult r = Run(args);
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(LogProblems(dir, r.out, r.code), "") << r.out;
  const auto pages = LinesWith(r.out, "\"event\":\"page\"");
  ASSERT_EQ(pages.size(), 4u) << r.out;
  EXPECT_NE(pages[0].find("\"status\":\"written\""), std::string::npos) << pages[0];
  EXPECT_NE(pages[0].find("caf\\ufffd.tif"), std::string::npos) << pages[0];
  EXPECT_NE(pages[0].find("\"input_base64\":\""), std::string::npos) << pages[0];
  EXPECT_NE(pages[2].find("\"status\":\"damaged\""), std::string::npos) << pages[2];
  EXPECT_NE(pages[3].find("\"status\":\"failed\""), std::string::npos) << pages[3];
  EXPECT_NE(pages[3].find("\"reason\":\"the file ends inside the TIFF header\""), std::string::npos) << pages[3];
  EXPECT_NE(r.out.find("\"event\":\"summary\",\"pages\":4,\"written\":3,\"damaged\":1,\"failed\":1"),
            std::string::npos) << r.out;
  // The base64 field holds the name's bytes.
  EXPECT_NE(pages[0].find("\"input_base64\":\"" + Base64Of(dir, latin1) + "\""), std::string::npos) << pages[0];

  // A merge whose pages all read: exit 0; the bytes of the last page are the file's.
  r = Run({"--log", "json", "-o", (out / "m.tif").string(), latin1});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(LogProblems(dir, r.out, r.code), "") << r.out;
  const auto merged = LinesWith(r.out, "\"status\":\"written\"");
  ASSERT_EQ(merged.size(), 2u);
  EXPECT_NE(merged[1].find("\"bytes\":" + std::to_string(fs::file_size(out / "m.tif")) + "}"), std::string::npos)
      << merged[1];

  const std::vector<Args> others = {
      {"--log", "json", "--bogus", latin1},                      // usage error, before --log is parsed too
      {"--log=json", "-o", out.string()},                        // no input
      {"--log", "json", "-n", "-m", "png", "-o", out.string(), latin1, jpeg.string()},  // dry run
  };
  for (const auto& o : others) {
    r = Run(o);
    SCOPED_TRACE(o[2]);
    EXPECT_EQ(LogProblems(dir, r.out, r.code), "") << r.out;
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(CliRun, WindowAnswersHelpAndVersionWithoutADisplay) {
  if (!fs::exists(QP_WINDOW_EXE)) GTEST_SKIP() << "the window is not built";
  // No platform plugin of that name: opening a window would abort.
  for (const char* arg : {"--help", "--version"}) {
    const std::string cmd = std::string("env QT_QPA_PLATFORM=no-such-platform ") + Quote(QP_WINDOW_EXE) + " " + arg +
                            " >" + Quote((dir / "w.txt").string()) + " 2>&1";
    const int st = std::system(cmd.c_str());
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << arg << ": " << ReadFile(dir / "w.txt");
    EXPECT_EQ(ReadFile(dir / "w.txt").rfind(std::string(arg) == "--help" ? "usage: quirepage" : "quirepage ", 0), 0u);
  }
}

}  // namespace
}  // namespace quire
