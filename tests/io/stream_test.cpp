#include "io/stream.h"
#include "tests/support/scratch.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <algorithm>
#include <functional>
#include <memory>

namespace quire {
namespace {

std::vector<std::uint8_t> Pattern(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return v;
}

std::string TmpName(const std::string& tag) {
  return qptest::TempPath(std::string("io_") + ::testing::UnitTest::GetInstance()->current_test_info()->name() + "_" + tag, "");
}

// ---------------------------------------------------------------------------
// Memory stream and CheckedWrite

TEST(MemoryStream, ReadWriteSeekAndGapFill) {
  TMemoryStream m;
  EXPECT_EQ(m.Write("abc", 3), 3);
  EXPECT_EQ(m.Seek(5, soBeginning), 5);
  EXPECT_EQ(m.Write("z", 1), 1);  // writing past the end fills the gap with zeros
  EXPECT_EQ(m.Data(), (std::vector<std::uint8_t>{'a', 'b', 'c', 0, 0, 'z'}));
  EXPECT_EQ(m.Seek(-2, soEnd), 4);
  char buf[8];
  EXPECT_EQ(m.Read(buf, 8), 2);
  EXPECT_EQ(m.Read(buf, 8), 0);
  EXPECT_EQ(m.Seek(-100, soCurrent), 0);  // nothing before the start
}

TEST(CheckedWrite, ShortWriteSetsTheFlagFullWriteDoesNot) {
  struct Case {
    std::int64_t limit, writeSize;
    bool aborted;
    std::int64_t stored;
  };
  const Case cases[] = {
      {-1, 100, false, 100}, {100, 100, false, 100}, {99, 100, true, 99}, {0, 1, true, 0}};
  for (const Case& c : cases) {
    TMemoryStream m;
    m.SetWriteLimit(c.limit);
    const auto data = Pattern(static_cast<std::size_t>(c.writeSize));
    bool aborting = false;
    CheckedWrite(m, data.data(), c.writeSize, &aborting);
    EXPECT_EQ(aborting, c.aborted) << "limit " << c.limit;
    EXPECT_EQ(m.Size(), c.stored) << "limit " << c.limit;
  }
  TMemoryStream full;
  full.SetWriteLimit(0);
  CheckedWrite(full, "x", 1, nullptr);  // no flag to set: must not crash
  bool aborting = false;
  CheckedWrite(full, "x", 0, &aborting);  // nothing to write is no failure
  EXPECT_FALSE(aborting);
}

TEST(CheckedWrite, AShortWriteIsReportedWithTheSystemsText) {
  struct Case {
    const char* name;
    std::function<std::unique_ptr<TStream>()> make;
  };
  const Case cases[] = {
      {"memory stream at its limit",
       [] {
         auto m = std::make_unique<TMemoryStream>();
         m->SetWriteLimit(3);
         return std::unique_ptr<TStream>(std::move(m));
       }},
      {"/dev/full", [] { return std::unique_ptr<TStream>(std::make_unique<TIEWideFileStream>("/dev/full", fmOpenWrite)); }},
  };
  for (const Case& c : cases) {
    if (std::string(c.name) == "/dev/full" && access("/dev/full", W_OK) != 0) continue;
    const auto stream = c.make();
    EXPECT_EQ(stream->ErrorCode(), 0) << c.name;
    bool aborting = false;
    TIEError error;
    TProgressRec progress;
    progress.Aborting = &aborting;
    progress.Error = &error;
    CheckedWrite(*stream, "twelve bytes", 12, progress);
    // A buffered file stream learns of the refusal when it hands its bytes on.
    if (!stream->Flush()) progress.Fail(ieeIO, StreamErrorText(*stream));
    EXPECT_TRUE(aborting) << c.name;
    EXPECT_EQ(stream->ErrorCode(), ENOSPC) << c.name;
    EXPECT_EQ(error.Cause, ieeIO) << c.name;
    EXPECT_EQ(error.Message(), std::strerror(ENOSPC)) << c.name;
    EXPECT_FALSE(error.Recovered) << c.name;
  }
}

TEST(TIEError, FirstFailureWinsAndReplacesANote) {
  TIEError e;
  EXPECT_FALSE(e);
  EXPECT_EQ(e.Message(), "no error");
  e.Note(ieeDamaged, "strip 2 lies past the end of the file");
  e.Note(ieeDamaged, "strip 3 lies past the end of the file");
  EXPECT_TRUE(e.Recovered);
  EXPECT_EQ(e.Message(), "strip 2 lies past the end of the file");
  e.Set(ieeCodec, "Bogus marker length");
  e.Set(ieeIO, "later");
  e.Note(ieeDamaged, "later still");
  EXPECT_FALSE(e.Recovered);
  EXPECT_EQ(e.Cause, ieeCodec);
  EXPECT_EQ(e.Message(), "Bogus marker length");
  e.Clear();
  e.Set(ieeOutOfMemory, "");
  EXPECT_EQ(e.Message(), "out of memory");  // the table's text when there is no detail
}

// ---------------------------------------------------------------------------
// Buffered read stream

TEST(BufferedReadStream, ReadsAcrossRefillsMatchTheSource) {
  const auto src = Pattern(1000);
  // Buffer sizes below, equal to and above the read sizes; uneven chunking.
  for (std::int64_t bufSize : {1, 7, 64, 999, 1000, 4096}) {
    for (std::int64_t chunk : {1, 2, 13, 64, 500, 1000}) {
      TMemoryStream m(src);
      TIEBufferedReadStream b(&m, bufSize);
      std::vector<std::uint8_t> got;
      std::vector<std::uint8_t> buf(static_cast<std::size_t>(chunk));
      for (;;) {
        const std::int64_t r = b.Read(buf.data(), chunk);
        got.insert(got.end(), buf.begin(), buf.begin() + r);
        if (r < chunk) break;
      }
      EXPECT_EQ(got, src) << "buffer " << bufSize << " chunk " << chunk;
      EXPECT_TRUE(b.OverPosition());
    }
  }
}

TEST(BufferedReadStream, ShortReadAtTheEndSetsOverPosition) {
  TMemoryStream m(Pattern(10));
  TIEBufferedReadStream b(&m, 4);
  std::uint8_t buf[16];
  EXPECT_EQ(b.Read(buf, 8), 8);
  EXPECT_FALSE(b.OverPosition());
  EXPECT_EQ(b.Read(buf, 8), 2);
  EXPECT_TRUE(b.OverPosition());
  EXPECT_EQ(buf[0], Pattern(10)[8]);
  EXPECT_EQ(b.Read(buf, 0), 0);
  EXPECT_FALSE(b.OverPosition());  // each read starts by clearing it
  EXPECT_EQ(b.Read(buf, -3), 0);
  EXPECT_EQ(b.Read(buf, 1), 0);
  EXPECT_TRUE(b.OverPosition());
}

TEST(BufferedReadStream, SeekRules) {
  const auto src = Pattern(100);
  TMemoryStream m(src);
  TIEBufferedReadStream b(&m, 16);
  std::uint8_t x = 0;
  struct Case {
    std::int64_t offset;
    TSeekOrigin origin;
    std::int64_t expected;
    bool over;
  };
  const Case cases[] = {
      {10, soBeginning, 10, false},  // inside the first buffer
      {50, soBeginning, 50, false},  // outside: refill
      {5, soCurrent, 56, false},     // each step reads one byte after seeking: 51 + 5
      {-20, soCurrent, 37, false},   // 57 - 20
      {4, soEnd, 96, false},         // soEnd counts backwards from the end
      {0, soEnd, 100, true},         // at the end
      {500, soBeginning, 100, true}, // beyond: clamped to the size
      {-5, soBeginning, 0, false},   // before the start: clamped to 0
      {-3, soEnd, 100, true},        // a negative soEnd offset lands past the end
  };
  std::int64_t pos = 0;
  for (const Case& c : cases) {
    const std::int64_t expected = c.expected;
    EXPECT_EQ(b.Seek(c.offset, c.origin), expected) << c.offset << "/" << int(c.origin);
    EXPECT_EQ(b.OverPosition(), c.over) << c.offset << "/" << int(c.origin);
    // The byte read next is the byte at that position.
    const std::int64_t r = b.Read(&x, 1);
    if (expected < 100) {
      ASSERT_EQ(r, 1);
      EXPECT_EQ(x, src[static_cast<std::size_t>(expected)]);
      pos = expected + 1;
    } else {
      EXPECT_EQ(r, 0);
      pos = 100;
    }
    EXPECT_EQ(b.Position(), pos);
  }
}

TEST(BufferedReadStream, RelativeModeCountsFromTheCreationPoint) {
  const auto src = Pattern(300);
  TMemoryStream m(src);
  m.Seek(100, soBeginning);
  TIEBufferedReadStream b(&m, 32, true);
  EXPECT_EQ(b.Size(), 200);
  EXPECT_EQ(b.Position(), 0);
  std::uint8_t buf[4];
  ASSERT_EQ(b.Read(buf, 4), 4);
  EXPECT_EQ(buf[0], src[100]);
  EXPECT_EQ(b.Seek(150, soBeginning), 150);
  ASSERT_EQ(b.Read(buf, 1), 1);
  EXPECT_EQ(buf[0], src[250]);
  EXPECT_EQ(b.Seek(10, soEnd), 190);  // 10 bytes before the end of the source
  ASSERT_EQ(b.Read(buf, 1), 1);
  EXPECT_EQ(buf[0], src[290]);
  // Nothing before the creation point is reachable.
  EXPECT_EQ(b.Seek(-50, soBeginning), 0);
  ASSERT_EQ(b.Read(buf, 1), 1);
  EXPECT_EQ(buf[0], src[100]);
  EXPECT_EQ(b.Seek(-500, soCurrent), 0);

  // Without relative mode the same creation point is just the current position.
  m.Seek(100, soBeginning);
  TIEBufferedReadStream a(&m, 32, false);
  EXPECT_EQ(a.Position(), 100);
  EXPECT_EQ(a.Size(), 300);
  ASSERT_EQ(a.Read(buf, 1), 1);
  EXPECT_EQ(buf[0], src[100]);
}

TEST(BufferedReadStream, OneByteReadsAndLargeReadsInterleave) {
  const auto src = Pattern(5000);
  TMemoryStream m(src);
  TIEBufferedReadStream b(&m, 64);
  std::vector<std::uint8_t> got;
  std::vector<std::uint8_t> big(700);
  std::uint8_t one;
  while (got.size() < src.size()) {
    for (int i = 0; i < 3 && b.Read(&one, 1) == 1; ++i) got.push_back(one);
    const std::int64_t r = b.Read(big.data(), 700);
    got.insert(got.end(), big.begin(), big.begin() + r);
    if (r == 0) break;
  }
  EXPECT_EQ(got, src);
}

TEST(BufferedReadStream, WriteIsRefused) {
  TMemoryStream m(Pattern(4));
  TIEBufferedReadStream b(&m, 8);
  try {
    b.Write("x", 1);
    FAIL() << "write accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "TIEBufferedReadStream cannot write!");
  }
}

// ---------------------------------------------------------------------------
// File stream

TEST(FileStream, CreateWriteReopenRead) {
  const std::string name = TmpName("rw");
  {
    TIEWideFileStream f(name, fmCreate);
    const auto data = Pattern(20000);
    EXPECT_EQ(f.Write(data.data(), 20000), 20000);
    EXPECT_EQ(f.Size(), 20000);
    EXPECT_EQ(f.Seek(-10, soEnd), 19990);
  }
  {
    TIEWideFileStream f(name, fmOpenRead | fmShareDenyWrite);
    TIEBufferedReadStream b(&f, 8192);
    std::vector<std::uint8_t> got(20000);
    EXPECT_EQ(b.Read(got.data(), 20000), 20000);
    EXPECT_EQ(got, Pattern(20000));
    bool aborting = false;
    CheckedWrite(f, "x", 1, &aborting);  // read-only handle
    EXPECT_TRUE(aborting);
  }
  {
    TIEWideFileStream f(name, fmOpenReadWrite);
    f.Seek(0, soEnd);
    EXPECT_EQ(f.Write("tail", 4), 4);
    EXPECT_EQ(f.Size(), 20004);
  }
  {
    TIEWideFileStream f(name, fmCreate);  // create truncates
    EXPECT_EQ(f.Size(), 0);
  }
  std::filesystem::remove(name);
}

// Writes gather in memory; whatever mix of small and large writes, seeks back to
// patch, reads and size queries, the file and the stream's answers are those of
// the memory stream doing the same.
TEST(FileStream, BufferedWritesMatchAMemoryStream) {
  const std::string name = TmpName("buffered");
  TMemoryStream want;
  {
    TIEWideFileStream f(name, fmCreate);
    std::uint32_t seed = 12345;
    auto next = [&seed](std::uint32_t n) {
      seed = seed * 1103515245u + 12345u;
      return (seed >> 8) % n;
    };
    for (int op = 0; op < 3000; ++op) {
      switch (next(6)) {
        case 0: case 1: case 2: {  // small writes, as row coders make them
          const auto data = Pattern(1 + next(300));
          const auto n = static_cast<std::int64_t>(data.size());
          ASSERT_EQ(f.Write(data.data(), n), want.Write(data.data(), n));
          break;
        }
        case 3: {  // a block larger than the buffer
          const auto data = Pattern(70000 + next(1000));
          const auto n = static_cast<std::int64_t>(data.size());
          ASSERT_EQ(f.Write(data.data(), n), want.Write(data.data(), n));
          break;
        }
        case 4: {  // seek back into written data, as a directory patch does
          const std::int64_t to = want.Size() == 0 ? 0 : next(static_cast<std::uint32_t>(want.Size()));
          ASSERT_EQ(f.Seek(to, soBeginning), want.Seek(to, soBeginning));
          break;
        }
        default: {  // read a little, then go back to the end
          std::uint8_t a[64], b[64];
          const std::int64_t got = f.Read(a, 64);
          ASSERT_EQ(got, want.Read(b, 64));
          ASSERT_EQ(0, std::memcmp(a, b, static_cast<std::size_t>(got)));
          ASSERT_EQ(f.Seek(0, soEnd), want.Seek(0, soEnd));
          break;
        }
      }
      ASSERT_EQ(f.Position(), want.Position());
      ASSERT_EQ(f.Size(), want.Size());
    }
    EXPECT_TRUE(f.Flush());
  }
  TIEWideFileStream r(name, fmOpenRead);
  std::vector<std::uint8_t> got(static_cast<std::size_t>(r.Size()));
  EXPECT_EQ(r.Read(got.data(), r.Size()), r.Size());
  EXPECT_EQ(got, want.Data());
  std::filesystem::remove(name);
}

// A device that refuses writes: the buffered bytes fail at the flush, and the
// stream keeps saying so.
TEST(FileStream, RefusedWriteShowsAtFlush) {
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  TIEWideFileStream f("/dev/full", fmOpenWrite);
  const auto data = Pattern(100);
  EXPECT_EQ(f.Write(data.data(), 100), 100);  // held in the buffer
  EXPECT_FALSE(f.Flush());
  EXPECT_EQ(f.Write(data.data(), 100), 0);
  EXPECT_FALSE(f.Flush());
}

TEST(FileStream, ErrorsCarryTheAbsolutePathAndSystemText) {
  const std::string cwd = std::filesystem::current_path().string();
  const std::string missing = "no_such_dir_io_test/page.tif";
  const std::string expectedPath = cwd + "/" + missing;
  try {
    TIEWideFileStream f(missing, fmOpenRead | fmShareDenyWrite);
    FAIL() << "opened a missing file";
  } catch (const EFOpenError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Cannot open file \"" + expectedPath + "\". " + std::strerror(ENOENT));
  }
  try {
    TIEWideFileStream f(missing, fmCreate);
    FAIL() << "created a file in a missing folder";
  } catch (const EFCreateError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Cannot create file \"" + expectedPath + "\". " + std::strerror(ENOENT));
  }
  // Dots are folded away as an absolute path is formed.
  try {
    TIEWideFileStream f("./x/../" + missing, fmOpenReadWrite);
    FAIL();
  } catch (const std::runtime_error& e) {  // the classes derive from runtime_error
    EXPECT_NE(std::string(e.what()).find("\"" + expectedPath + "\""), std::string::npos);
  }
  // A folder is no file to open.
  try {
    TIEWideFileStream f(qptest::TestTmp().string(), fmOpenRead);
    FAIL() << "opened a directory";
  } catch (const EFOpenError& e) {
    EXPECT_NE(std::string(e.what()).find(std::strerror(EISDIR)), std::string::npos);
  }
}

}  // namespace
}  // namespace quire
