// The output file: what reaches the disk and in which order, the modes it gets, and
// the sweep of dead writers' temporaries, which must leave everything else alone.
#include "io/outfile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/scratch.h"

namespace quire {
namespace {

namespace fs = std::filesystem;

// Reads the whole file as bytes.
std::string ReadFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Creates or truncates p and writes text into it.
void WriteFile(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// Every entry of the folder, of any kind.
std::vector<std::string> Entries(const fs::path& d) {
  std::vector<std::string> r;
  for (const auto& e : fs::directory_iterator(d)) r.push_back(e.path().filename().string());
  // Names are sorted so listings compare as vectors whatever order the directory gives.
  std::sort(r.begin(), r.end());
  return r;
}

// Writes through the output's stream and asserts every byte was taken. A failed ASSERT ends only
// this helper, not the test.
void Put(TOutputFile& out, const std::string& text) {
  ASSERT_EQ(out.Stream().Write(text.data(), static_cast<std::int64_t>(text.size())),
            static_cast<std::int64_t>(text.size()));
}

// Returns the permission, setuid, setgid and sticky bits, or 0 when stat fails.
unsigned ModeOf(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

struct TUmask {
  mode_t old;
  // umask is process-wide, so the destructor restores the previous mask when the scope ends.
  explicit TUmask(mode_t m) : old(::umask(m)) {}
  ~TUmask() { ::umask(old); }
};

// Both kinds of temporary: unnamed where the file system has them, named always.
class OutputFile : public ::testing::TestWithParam<bool> {
protected:
  TOutputFileOptions Options() const { return {.NeedsSeek = false, .Unnamed = GetParam()}; }
  // Each parameter gets its own scratch folder name.
  qptest::ScratchDir scratch{std::string("outfile-") + (GetParam() ? "unnamed" : "named")};
  fs::path dir = scratch.Path();
  // The target lives inside the scratch folder, so Entries(dir) sees every temporary.
  std::string target = (dir / "merged.tif").string();
};

INSTANTIATE_TEST_SUITE_P(Temporaries, OutputFile, ::testing::Bool(),
                         [](const auto& param) { return param.param ? "Unnamed" : "Named"; });

TEST_P(OutputFile, NewAndReplacedOutputsGetTheUsualModes) {
  const struct {
    mode_t umask;
    int existing;  // -1: no file there
    unsigned want;
  } cases[] = {
      {022, -1, 0644}, {027, -1, 0640}, {002, -1, 0664},  // a new file, as the umask says
      {022, 0600, 0600}, {022, 0640, 0640}, {077, 0664, 0664},  // a replaced file keeps its own
  };
  // The target is removed first, so a file from the previous case is never taken for an existing
  // one.
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "umask " << std::oct << c.umask << " existing " << c.existing);
    fs::remove(target);
    if (c.existing >= 0) {
      WriteFile(target, "old");
      // chmod is not masked by the umask, so the old file gets exactly these bits.
      ASSERT_EQ(::chmod(target.c_str(), static_cast<mode_t>(c.existing)), 0);
    }
    // The mask is set only after the old file is written, so it bears on the output's own creation
    // alone.
    TUmask mask(c.umask);
    TOutputFile out(target, Options());
    Put(out, "new");
    out.Commit();
    EXPECT_EQ(ModeOf(target), c.want);
    EXPECT_EQ(ReadFile(target), "new");
    // No temporary is left beside the target.
    EXPECT_EQ(Entries(dir), std::vector<std::string>{"merged.tif"});
  }
}

TEST_P(OutputFile, AbandonedOrFailedOutputsLeaveTheTargetAsItWasAndNothingElse) {
  for (const bool existed : {false, true}) {
    SCOPED_TRACE(existed ? "target there" : "no target");
    fs::remove(target);
    if (existed) WriteFile(target, "old pages");
    const std::vector<std::string> before = Entries(dir);
    {
      TOutputFile out(target, Options());
      Put(out, "half of the new pages");
      // After Abandon, Commit throws EStreamError.
      out.Abandon();
      out.Abandon();  // twice is harmless
      EXPECT_THROW(out.Commit(), EStreamError);
    }
    {
      TOutputFile out(target, Options());
      Put(out, "half of the new pages");
    }  // destroyed uncommitted
    // Neither write left a temporary behind or created the target.
    EXPECT_EQ(Entries(dir), before);
    if (existed) {
      EXPECT_EQ(ReadFile(target), "old pages");
    }
  }
}

TEST_P(OutputFile, TwoWritersOfOneTargetAtOnceBothSucceed) {
  WriteFile(target, "old");
  TOutputFile first(target, Options());
  Put(first, std::string(100000, 'a'));  // more than the stream holds back
  TOutputFile second(target, Options());  // its sweep must not take the first's temporary
  Put(second, std::string(100000, 'b'));
  // Each commit replaces the target in turn, so the later commit wins.
  EXPECT_NO_THROW(first.Commit());
  EXPECT_EQ(ReadFile(target), std::string(100000, 'a'));
  EXPECT_NO_THROW(second.Commit());
  EXPECT_EQ(ReadFile(target), std::string(100000, 'b'));
  EXPECT_EQ(Entries(dir), std::vector<std::string>{"merged.tif"});
}

TEST_P(OutputFile, CommitNewNeverReplacesAFile) {
  const std::string beside = (dir / "merged (stopped).tif").string();
  WriteFile(target, "old");
  TOutputFile out(target, Options());
  Put(out, "part");
  // CommitNew returns false rather than replace an existing name, and the same output can then
  // commit under another name.
  EXPECT_FALSE(out.CommitNew(target));
  EXPECT_EQ(ReadFile(target), "old");
  EXPECT_TRUE(out.CommitNew(beside));
  EXPECT_EQ(ReadFile(beside), "part");
  // Both names remain, and there is no temporary.
  EXPECT_EQ(Entries(dir), (std::vector<std::string>{"merged (stopped).tif", "merged.tif"}));
}

TEST_P(OutputFile, AKilledWriterLeavesNoHalfFileAndItsTemporaryIsSweptOrNeverNamed) {
  WriteFile(target, "old");
  // The child writes and flushes, then _exit skips every destructor; the parent checks what was
  // left.
  const pid_t pid = fork();
  if (pid == 0) {
    TOutputFile out(target, Options());
    out.Stream().Write("half", 4);
    out.Stream().Flush();
    ::_exit(0);  // no destructor runs, as when the writer is killed
  }
  int st = 0;
  // Waits for the child to end before listing the folder.
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  const std::vector<std::string> left = Entries(dir);
  EXPECT_EQ(ReadFile(target), "old");
  if (GetParam()) {
    EXPECT_EQ(left, std::vector<std::string>{"merged.tif"}) << "an unnamed temporary leaves nothing";
  } else {
    EXPECT_EQ(left.size(), 2u) << "a named one stays until the next writer";
  }
  // Constructing a new output sweeps the dead writer's named temporary. The new writer's own named
  // temporary is then the only extra entry, and TempPath is empty for an unnamed one.
  TOutputFile next(target, Options());
  std::vector<std::string> want = {"merged.tif"};
  if (!next.TempPath().empty()) want.insert(want.begin(), fs::path(next.TempPath()).filename().string());
  EXPECT_EQ(Entries(dir), want) << "the dead writer's temporary was not swept";
}

// ---- the sweep -------------------------------------------------------------------

TEST(OutputFileSweep, TakesOnlyUnlockedRegularFilesWithItsMarkerAndNeverBlocks) {
  qptest::ScratchDir scratch("outfile-sweep");
  const fs::path dir = scratch.Path();
  const std::string target = (dir / "merged.tif").string();
  WriteFile(target, "old");
  WriteFile(dir / "notes.txt", "a user's file");
  // A user's files named much like temporaries, another target's orphan, odd kinds of
  // file under this target's marker, and a file a live writer holds.
  const std::vector<std::string> kept = {
      ".merged.tif.backup.tmp", ".merged.tif.my-notes.tmp", ".merged.tif.quirepage-ab.tmp",
      ".merged.tif.quirepage-ab!cde.tmp", ".other.tif.quirepage-Orphan.tmp", ".merged.tif.quirepage-Held01.tmp"};
  // Each kept file holds its own name, so a file overwritten or swapped shows up.
  for (const auto& k : kept) WriteFile(dir / k, "keep " + k);
  // Opening a FIFO for reading blocks until a writer comes, so the sweep must not open it that
  // way.
  ASSERT_EQ(::mkfifo((dir / ".merged.tif.quirepage-FiFo01.tmp").c_str(), 0600), 0);
  // A symlink under the marker points at notes.txt, and neither it nor notes.txt may go.
  fs::create_symlink(dir / "notes.txt", dir / ".merged.tif.quirepage-Link01.tmp");
  fs::create_directory(dir / ".merged.tif.quirepage-Dir001.tmp");
  WriteFile(dir / ".merged.tif.quirepage-Dead01.tmp", "a dead writer's pages");
  // An exclusive flock is held on Held01 for the rest of the test, and the sweep must leave a
  // locked file alone.
  const int held = ::open((dir / ".merged.tif.quirepage-Held01.tmp").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);

  // Everything present now stays except Dead01, the one unlocked regular file with this target's
  // marker. The sweep's result of 1 counts it.
  std::vector<std::string> want = Entries(dir);
  want.erase(std::find(want.begin(), want.end(), ".merged.tif.quirepage-Dead01.tmp"));
  // The sweep runs aside, so a sweep that waits on the FIFO fails here instead of hanging.
  auto sweep = std::async(std::launch::async, [&] { return SweepStaleOutputFiles(target); });
  if (sweep.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    // Opening the write end without blocking frees a sweep stuck opening the FIFO, so the future's
    // destructor can return after FAIL.
    const int w = ::open((dir / ".merged.tif.quirepage-FiFo01.tmp").c_str(), O_WRONLY | O_NONBLOCK);
    ::close(w);
    FAIL() << "the sweep blocked on a FIFO";
  }
  EXPECT_EQ(sweep.get(), 1);
  EXPECT_EQ(Entries(dir), want);
  for (const auto& k : kept) EXPECT_EQ(ReadFile(dir / k), "keep " + k);
  EXPECT_EQ(ReadFile(dir / "notes.txt"), "a user's file");

  // A whole write beside all of them touches none.
  {
    // Default options are used here, unlike the parameterised tests.
    TOutputFile out(target);
    Put(out, "new");
    out.Commit();
  }
  // A whole write and commit leaves every kept entry as it was.
  EXPECT_EQ(Entries(dir), want);
  EXPECT_EQ(ReadFile(target), "new");
  ::close(held);
}

// ---- in place --------------------------------------------------------------------

TEST(OutputFileInPlace, APipeIsWrittenInPlaceOnlyWhenItHasAReaderAndTheWriterNeedNotSeek) {
  qptest::ScratchDir scratch("outfile-pipe");
  const std::string fifo = scratch.File("out.tif");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // No reader: refused at once, not waited on.
  EXPECT_THROW(TOutputFile(fifo, {.NeedsSeek = false}), EFCreateError);
  // The reader opens without blocking, since a reader's open on a FIFO otherwise waits for a
  // writer.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  try {
    // Needing seek on a pipe throws EFCreateError, and its text contains the ESPIPE message.
    TOutputFile out(fifo, {.NeedsSeek = true});
    ADD_FAILURE() << "a TIFF writer was given a pipe";
  } catch (const EFCreateError& e) {
    EXPECT_NE(std::string(e.what()).find("Illegal seek"), std::string::npos) << e.what();
  }
  {
    // With a reader and no seek needed, the bytes go straight into the FIFO.
    TOutputFile out(fifo, {.NeedsSeek = false});
    Put(out, "bytes in order");
    out.Commit();
  }
  char buf[32] = {};
  // The 14 bytes of "bytes in order" arrive, and the zeroed buffer ends the string.
  EXPECT_EQ(::read(reader, buf, sizeof buf), 14);
  EXPECT_EQ(std::string(buf), "bytes in order");
  ::close(reader);
  // No temporary was made beside the FIFO.
  EXPECT_EQ(Entries(scratch.Path()), std::vector<std::string>{"out.tif"});
}

// ---- what reaches the disk, in order ---------------------------------------------

// Run by the test below under strace, in a process of its own.
TEST(OutputFileChild, WritesOneOutput) {
  // The variable is set only by the parent test's command, so a normal run skips this test.
  const char* folder = std::getenv("QP_OUTFILE_CHILD");
  if (folder == nullptr) GTEST_SKIP() << "run by CommitIsDataThenFsyncThenRenameThenFolderSync";
  const bool unnamed = std::string(std::getenv("QP_OUTFILE_UNNAMED")) == "1";
  TOutputFile out(std::string(folder) + "/merged.tif", {.NeedsSeek = false, .Unnamed = unnamed});
  Put(out, std::string(200000, 'p'));  // written out in several pieces
  out.Commit();
}

// Steps in the order strace saw them: "data", "chmod", "fsync", "rename", "dirsync".
std::vector<std::string> CommitSteps(const std::string& log, const std::string& folder) {
  // Reads strace -y output, where each file descriptor argument is followed by its path in angle
  // brackets. inFolder matches files in the folder and theFolder the folder itself. Repeats in a
  // row collapse, so many writes give one "data", and an fchmod to 0600 and a failed rename are
  // not steps.
  std::vector<std::string> steps;
  std::istringstream in(log);
  const std::string inFolder = "<" + folder + "/", theFolder = "<" + folder + ">";
  for (std::string l; std::getline(in, l);) {
    const auto has = [&](const std::string& s) { return l.find(s) != std::string::npos; };
    std::string step;
    if ((has("pwrite64(") || has("write(")) && has(inFolder)) step = "data";
    else if (has("fchmod(") && has(inFolder) && !has(", 0600)")) step = "chmod";
    else if ((has("fsync(") || has("fdatasync(")) && has(theFolder)) step = "dirsync";
    else if ((has("fsync(") || has("fdatasync(")) && has(inFolder)) step = "fsync";
    else if (has("rename") && has(folder + "/merged.tif\"") && !has("= -1")) step = "rename";
    // For example, write, write, fchmod 0644, fsync, rename, then fsync on the folder gives data,
    // chmod, fsync, rename, dirsync.
    if (!step.empty() && (steps.empty() || steps.back() != step)) steps.push_back(step);
  }
  return steps;
}

TEST_P(OutputFile, CommitIsDataThenFsyncThenRenameThenFolderSync) {
  if (std::system("strace -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "strace is not installed";
  // The test binary runs itself under strace, filtered to the child test.
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  // The path is made canonical, since strace prints resolved paths.
  const std::string folder = fs::canonical(dir).string();
  const std::string log = (dir / "strace.log").string();
  // LeakSanitizer cannot work under a tracer.
  const std::string cmd = "ASAN_OPTIONS=\"$ASAN_OPTIONS:detect_leaks=0\" QP_OUTFILE_CHILD='" + folder + "' QP_OUTFILE_UNNAMED=" + (GetParam() ? "1" : "0") +
                          " strace -f -qq -y -o '" + log +
                          "' -e trace=write,pwrite64,fchmod,fsync,fdatasync,rename,renameat,renameat2 '" + self +
                          "' --gtest_filter=OutputFileChild.WritesOneOutput >/dev/null 2>&1";
  TUmask mask(022);  // the temporary's private 0600 is then no commit step
  // std::system returns the child's status, which is nonzero when the child test fails.
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  ASSERT_EQ(ReadFile(dir / "merged.tif"), std::string(200000, 'p'));
  // Data comes first, then the final mode and its fsync, then the rename, then the folder's sync
  // so the rename reaches the disk.
  const std::vector<std::string> want = {"data", "chmod", "fsync", "rename", "dirsync"};
  EXPECT_EQ(CommitSteps(ReadFile(log), folder), want) << ReadFile(log);
}

}  // namespace
}  // namespace quire
