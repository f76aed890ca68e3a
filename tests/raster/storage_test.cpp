/*
 * Tests where a bitmap's pixels live (memory, fragmented memory, or an unlinked temporary file)
 * and that they survive moves, copies, re-layouts and format changes. SetUp saves the global
 * settings and then points the temporary folder at a fresh scratch directory. TearDown restores
 * the settings and clears the test cap on memory blocks, so no test leaks its changes into the
 * next. File bitmaps keep one working row from GetScanLine, written back when another row is
 * fetched or a copy is made. Further tests cover reuse of freed system blocks, fallbacks when a
 * file or block cannot be had, and concurrent reads.
 */
#include "raster/bitmap.h"
#include "raster/storage.h"
#include "tests/support/scratch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <unistd.h>

namespace quire {
namespace {

namespace fs = std::filesystem;

// Runs each test with its own temporary folder and restores the global settings.
class StorageTest : public ::testing::Test {
protected:
  void SetUp() override {
    saved_ = IEStorageSettings();
    IEStorageSettings().TempFolder = dir_.string();
  }
  void TearDown() override {
    IEStorageSettings() = saved_;
    // -1 lifts the cap: the fragment test's copy gets a single block once it is set.
    IEMaxMemoryBlockForTesting() = -1;
  }
  int FilesInDir() const {
    // Counts the directory's entries. The temporary file is unlinked at once, so the count stays
    // at zero.
    return static_cast<int>(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()));
  }
  // A bitmap that lives in a file: every buffer above 16 bytes goes there.
  static void MakeFileBitmap(TIEBitmap& b, int w, int h, TIEPixelFormat pf) {
    b.SetMinFileSize(16);
    ASSERT_TRUE(b.Allocate(w, h, pf));
    ASSERT_EQ(b.Location(), ieFile);
  }
  static void Paint(TIEBitmap& b) {
    for (int y = 0; y < b.Height(); ++y) {
      std::uint8_t* row = b.GetScanLine(y);
      // Each byte is y * 16 + x cast to 8 bits. On a 40 x 40 page it wraps, so (39, 39) gives 663
      // mod 256 = 151, and ExpectPainted applies the same cast.
      for (int x = 0; x < b.Width(); ++x) row[x] = static_cast<std::uint8_t>(y * 16 + x);
    }
  }
  static void ExpectPainted(const TIEBitmap& b) {
    for (int y = 0; y < b.Height(); ++y)
      for (int x = 0; x < b.Width(); ++x)
        ASSERT_EQ(b.Pixels_ie8(x, y), static_cast<std::uint8_t>(y * 16 + x)) << x << "," << y;
  }

  qptest::ScratchDir scratch_{"raster-storage"};
  fs::path dir_ = scratch_.Path();
  TIEStorageSettings saved_;
};

// Page buffers are kept for the next page of about the same size, zero-filled as a
// fresh mapping is: no page ever sees the pixels of the one before.
TEST_F(StorageTest, FreedPageBuffersComeBackZeroFilledForTheNextPage) {
  // A 36 MiB block, filled with 0xAB before it is freed, so a reuse that skipped zeroing would
  // show.
  const std::int64_t size = std::int64_t{36} << 20;
  TIEMemBlock a = IESystemAllocBlock(size);
  ASSERT_NE(a.ptr, nullptr);
  void* first = a.ptr;
  std::memset(a.ptr, 0xAB, a.size);
  IEFreeBlock(a);
  EXPECT_EQ(a.ptr, nullptr);
  // A request 4096 bytes smaller, or exactly the same size, gets the freed block back. Half the
  // size, or 4096 bytes more, gets a different one.
  const struct {
    std::int64_t size;
    bool reused;
  } cases[] = {{size - 4096, true}, {size / 2, false}, {size + 4096, false}, {size, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    TIEMemBlock b = IESystemAllocBlock(c.size);
    ASSERT_NE(b.ptr, nullptr);
    EXPECT_GE(b.size, static_cast<std::size_t>(c.size));
    EXPECT_EQ(b.ptr == first, c.reused);
    const auto* bytes = static_cast<const std::uint8_t*>(b.ptr);
    bool zero = true;
    // Samples one byte every 4093, plus the last byte, rather than scanning all 36 MiB.
    for (std::size_t i = 0; i < b.size && zero; i += 4093) zero = bytes[i] == 0;
    EXPECT_TRUE(zero && bytes[b.size - 1] == 0);
    // The next one touches only its second half: the untouched half must read as zero too.
    if (c.reused) std::memset(static_cast<std::uint8_t*>(b.ptr) + b.size / 2, 0xCD, b.size - b.size / 2);
    IEFreeBlock(b);
  }
}

TEST_F(StorageTest, LocationFollowsSizeAgainstMinFileSize) {
  TIEBitmap small;
  ASSERT_EQ(small.Location(), ieFile);
  ASSERT_TRUE(small.Allocate(10, 10, ie8g));
  EXPECT_EQ(small.Location(), ieMemory);

  TIEBitmap big;
  big.SetLocation(ieMemory);
  big.SetMinFileSize(100);
  ASSERT_TRUE(big.Allocate(11, 10, ie8g));  // 12 x 10 bytes
  EXPECT_EQ(big.Location(), ieFile);
  ASSERT_TRUE(big.Allocate(10, 10, ie8g));  // 12 x 10 bytes again: file
  EXPECT_EQ(big.Location(), ieFile);
  // Sizes count padded rows: 120 bytes exceeds 100 and goes to a file, while 4 x 25 is exactly 100
  // and stays in memory. So only a size above MinFileSize is moved to a file.
  ASSERT_TRUE(big.Allocate(4, 25, ie8g));  // exactly 100 bytes: memory
  EXPECT_EQ(big.Location(), ieMemory);

  // New bitmaps take their MinFileSize from DefaultMinFileSize when they are constructed.
  IEStorageSettings().DefaultMinFileSize = 50;
  TIEBitmap g;
  EXPECT_EQ(g.MinFileSize(), 50);
}

TEST_F(StorageTest, TemporaryFileIsAnonymousAndGoneAfterRelease) {
  TIEBitmap b;
  MakeFileBitmap(b, 64, 64, ie24RGB);
  EXPECT_EQ(FilesInDir(), 0);  // unlinked at once
  b.FreeImage(true);
  EXPECT_EQ(FilesInDir(), 0);
}

TEST_F(StorageTest, FileBufferNamesAndReservesItsFile) {
  TIEFileBuffer fb;
  // The name must be the prefix, a dash, eight uppercase hex digits and .tmp, as the length and
  // substr checks require. Yet no file by that name exists on disk.
  fb.AllocateFile(5000, "IMG");
  EXPECT_TRUE(fb.IsAllocated());
  EXPECT_EQ(fb.Size(), 5000);
  const std::string name = fs::path(fb.FileName()).filename().string();
  ASSERT_EQ(name.size(), std::string("IMG-01234567.tmp").size());
  EXPECT_EQ(name.substr(0, 4), "IMG-");
  EXPECT_EQ(name.substr(12), ".tmp");
  EXPECT_EQ(name.substr(4, 8).find_first_not_of("0123456789ABCDEF"), std::string::npos);
  EXPECT_FALSE(fs::exists(fb.FileName()));
  const std::uint8_t data[3] = {1, 2, 3};
  // Writing and reading back offsets 4997 to 4999 shows all 5000 bytes are usable.
  ASSERT_TRUE(fb.WriteAt(4997, data, 3));
  std::uint8_t back[3] = {};
  ASSERT_TRUE(fb.ReadAt(4997, back, 3));
  EXPECT_EQ(back[2], 3);
}

TEST_F(StorageTest, FileCreationFailureRaisesAndBitmapFallsBackToMemory) {
  // A folder two levels below a missing one cannot hold the file. AllocateFile then throws
  // std::runtime_error whose message starts with the folder, which rfind at position 0 checks.
  IEStorageSettings().TempFolder = (dir_ / "missing" / "deeper").string();
  TIEFileBuffer fb;
  try {
    fb.AllocateFile(100, "IMG");
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Unable to create " + IEStorageSettings().TempFolder, 0), 0u) << e.what();
  }
  EXPECT_FALSE(fb.IsAllocated());

  TIEBitmap b;
  b.SetMinFileSize(16);
  // With no file available, the bitmap falls back to memory rather than failing.
  ASSERT_TRUE(b.Allocate(40, 40, ie8g));
  EXPECT_EQ(b.Location(), ieMemory);
  Paint(b);
  ExpectPainted(b);
}

TEST_F(StorageTest, FileRowsAreWrittenBackWhenTheNextRowIsFetched) {
  TIEBitmap b;
  MakeFileBitmap(b, 16, 12, ie8g);
  Paint(b);  // each GetScanLine stores the row before it
  ExpectPainted(b);
  // The last row written is still only in the working buffer; a copy must see it.
  b.GetScanLine(11)[0] = 200;
  TIEBitmap m;
  m.SetLocation(ieMemory);
  // Assign must flush the working row, so the copy sees 200 at (0, 11). (5, 3) holds 3 * 16 + 5 =
  // 53.
  m.Assign(b);
  EXPECT_EQ(m.Location(), ieMemory);
  EXPECT_EQ(m.Pixels_ie8(0, 11), 200);
  EXPECT_EQ(m.Pixels_ie8(5, 3), 3 * 16 + 5);
}

TEST_F(StorageTest, GetRowHoldsSeveralRowsAtOnce) {
  TIEBitmap b;
  MakeFileBitmap(b, 16, 8, ie8g);
  b.Fill(0);
  std::uint8_t* rows[3];
  for (int i = 0; i < 3; ++i) rows[i] = b.GetRow(2 + i);
  // Each held row is its own buffer, unlike the single working row.
  EXPECT_NE(rows[0], rows[1]);
  EXPECT_NE(rows[1], rows[2]);
  b.GetScanLine(7);  // the working row does not disturb held rows
  for (int i = 0; i < 3; ++i) rows[i][1] = static_cast<std::uint8_t>(50 + i);
  for (int i = 0; i < 3; ++i) b.FreeRow(2 + i);
  // FreeRow stores each held row, so writes made while row 7 was the working row all arrive.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(b.Pixels_ie8(1, 2 + i), 50 + i);
  // Rows still held when the image is freed are simply dropped.
  b.GetRow(1)[0] = 9;
  b.FreeImage(true);
  EXPECT_TRUE(b.IsEmpty());

  TIEBitmap mem(4, 4, ie8g);
  // In this small memory bitmap a held row is the row itself, so both calls return the same
  // address.
  EXPECT_EQ(mem.GetRow(2), mem.GetScanLine(2));
  mem.FreeRow(2);
}

TEST_F(StorageTest, LocationChangeMovesPixelsBothWays) {
  TIEBitmap b;
  b.SetLocation(ieMemory);
  ASSERT_TRUE(b.Allocate(16, 10, ie8g));
  Paint(b);
  // The alpha value set in memory must move to the file along with the pixels.
  b.SetAlpha(3, 3, 77);
  b.SetMinFileSize(16);
  b.SetLocation(ieFile);
  ASSERT_EQ(b.Location(), ieFile);
  ExpectPainted(b);
  EXPECT_EQ(b.Alpha(3, 3), 77);

  // With a 1 MiB threshold the 160-byte page returns to memory, and the later request for a file
  // is overruled by the size rule.
  b.SetMinFileSize(1 << 20);
  b.SetLocation(ieMemory);
  ASSERT_EQ(b.Location(), ieMemory);
  ExpectPainted(b);

  // A move that the size rule sends back to where it was changes nothing.
  b.SetLocation(ieFile);
  EXPECT_EQ(b.Location(), ieMemory);
  ExpectPainted(b);

  b.SetLocation(ieTBitmap);  // no platform canvas: kept in memory
  EXPECT_EQ(b.Location(), ieMemory);
}

TEST_F(StorageTest, FileBitmapsCopyFileToFileAndReLayOut) {
  TIEBitmap a;
  MakeFileBitmap(a, 16, 9, ie8g);
  Paint(a);
  a.GetScanLine(4)[2] = 250;  // left in the working row
  TIEBitmap c;
  c.SetMinFileSize(16);
  // Copying into a bitmap with MinFileSize 16 gives a second file bitmap that carries the
  // working-row value. Writing to the copy leaves the source untouched.
  c.Assign(a);
  ASSERT_EQ(c.Location(), ieFile);
  EXPECT_EQ(c.Pixels_ie8(2, 4), 250);
  EXPECT_EQ(c.Pixels_ie8(15, 8), 8 * 16 + 15);
  c.SetPixels_ie8(0, 0, 1);
  EXPECT_EQ(a.Pixels_ie8(0, 0), 0);

  a.SetPixels_ie8(2, 4, 4 * 16 + 2);
  // Growing the height to 12 and cutting the width to 10 keeps the overlapping 10 x 9 pixels.
  a.SetHeight(12);
  a.SetWidth(10);
  EXPECT_EQ(a.Location(), ieFile);
  for (int y = 0; y < 9; ++y)
    for (int x = 0; x < 10; ++x) ASSERT_EQ(a.Pixels_ie8(x, y), y * 16 + x);
  // 8-bit alignment drops the row padding, so rows shrink from 12 bytes to 10 and every pixel is
  // re-laid without loss.
  a.SetBitAlignment(8);
  EXPECT_EQ(a.Rowlen(), 10);
  EXPECT_EQ(a.Pixels_ie8(9, 8), 8 * 16 + 9);
  a.Fill(3);
  EXPECT_EQ(a.Pixels_ie8(9, 11), 3);
  // Widening to 12 with right alignment shifts the old columns right by 2 and fills new columns 0
  // and 1 with 5. Old column 0, which held 3, is now column 2.
  a.Resize(12, 12, 5, 255, iehRight, ievTop);
  EXPECT_EQ(a.Pixels_ie8(1, 0), 5);
  EXPECT_EQ(a.Pixels_ie8(2, 0), 3);
}

TEST_F(StorageTest, FragmentsWhenOneBlockCannotBeHad) {
  // Caps any one block at 4000 bytes, below the 100 rows of 104 bytes the page needs.
  IEMaxMemoryBlockForTesting() = 4000;
  TIEBitmap b;
  b.SetLocation(ieMemory);
  ASSERT_TRUE(b.Allocate(100, 100, ie8g));  // 10400 bytes as one block: refused
  EXPECT_EQ(b.Location(), ieMemory);
  EXPECT_EQ(b.FragmentsCount(), 4);
  // Samples columns 0, 33, 66 and 99 in every row, so every fragment is written and read.
  for (int y = 0; y < 100; ++y)
    for (int x = 0; x < 100; x += 33) b.SetPixels_ie8(x, y, static_cast<std::uint8_t>(y + x));
  for (int y = 0; y < 100; ++y)
    for (int x = 0; x < 100; x += 33) ASSERT_EQ(b.Pixels_ie8(x, y), static_cast<std::uint8_t>(y + x));
  // The gap after row 24 fits four fragments of 25 rows, 2600 bytes each.
  EXPECT_NE(b.GetScanLine(24) + b.Rowlen(), b.GetScanLine(25));  // fragment boundary
  TIEBitmap copy;
  IEMaxMemoryBlockForTesting() = -1;
  copy.Assign(b);
  EXPECT_EQ(copy.FragmentsCount(), 0);
  // After the cap is lifted the copy is one block, and (66, 99) keeps 66 + 99 = 165.
  EXPECT_EQ(copy.Pixels_ie8(66, 99), static_cast<std::uint8_t>(165));
}

TEST_F(StorageTest, MemoryFailureFallsBackToFileOrFailsCleanly) {
  // With a 100-byte cap and fragments off, memory cannot hold the 1600 bytes, so allocation moves
  // to a file.
  IEMaxMemoryBlockForTesting() = 100;
  IEStorageSettings().UseFragments = false;
  TIEBitmap b;
  b.SetLocation(ieMemory);
  ASSERT_TRUE(b.Allocate(40, 40, ie8g));
  EXPECT_EQ(b.Location(), ieFile);
  Paint(b);
  ExpectPainted(b);

  IEStorageSettings().MemoryFallbackToFile = false;
  TIEBitmap c;
  c.SetLocation(ieMemory);
  // With the file fallback also off, Allocate fails and leaves the bitmap 0 x 0.
  EXPECT_FALSE(c.Allocate(40, 40, ie8g));
  EXPECT_EQ(c.Width(), 0);
  EXPECT_EQ(c.Height(), 0);
}

TEST_F(StorageTest, ReadOnlyAccessDoesNotStoreRows) {
  TIEBitmap b;
  MakeFileBitmap(b, 16, 4, ie8g);
  b.Fill(1);
  // Under read-only access, the change to working row 0 is not written back when row 1 is fetched,
  // so the stored pixel stays 1.
  b.SetAccess(iedRead);
  b.GetScanLine(0)[0] = 99;
  b.GetScanLine(1);
  b.SetAccess(iedRead | iedWrite);
  EXPECT_EQ(b.Pixels_ie8(0, 0), 1);
}

TEST_F(StorageTest, MemoryRowsReadFromSeveralThreads) {
  TIEBitmap b;
  b.SetLocation(ieMemory);
  ASSERT_TRUE(b.Allocate(64, 256, ie8g));
  for (int y = 0; y < 256; ++y) b.SetPixels_ie8(5, y, static_cast<std::uint8_t>(y));
  // Two threads read alternate rows through the const GetScanLine. Column 5 of row y holds y, and
  // any mismatch is counted atomically.
  const TIEBitmap& cb = b;
  std::atomic<int> bad{0};
  auto worker = [&](int start) {
    for (int y = start; y < 256; y += 2)
      if (cb.GetScanLine(y)[5] != y) ++bad;
  };
  std::thread t1(worker, 0), t2(worker, 1);
  t1.join();
  t2.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace quire

namespace quire {
namespace {

TEST_F(StorageTest, PixelFormatChangeConvertsInPlaceAndKeepsAlpha) {
  for (bool inFile : {false, true}) {
    TIEBitmap b;
    b.SetMinFileSize(inFile ? 16 : 1 << 20);
    ASSERT_TRUE(b.Allocate(16, 5, ie8g));
    ASSERT_EQ(b.Location(), inFile ? ieFile : ieMemory);
    for (int y = 0; y < 5; ++y)
      for (int x = 0; x < 16; ++x) b.SetPixels_ie8(x, y, static_cast<std::uint8_t>(y * 40 + x));
    b.SetAlpha(4, 4, 12);
    // Converting 8-bit gray to 24-bit RGB repeats each level into all three channels and widens
    // rows to 16 * 3 = 48 bytes. It also keeps both the location and the alpha.
    b.SetPixelFormat(ie24RGB);
    ASSERT_EQ(b.PixelFormat(), ie24RGB);
    EXPECT_EQ(b.Location(), inFile ? ieFile : ieMemory);
    EXPECT_EQ(b.Rowlen(), 48);
    for (int y = 0; y < 5; ++y)
      for (int x = 0; x < 16; ++x) {
        const auto v = static_cast<std::uint8_t>(y * 40 + x);
        ASSERT_EQ(b.Pixels_ie24RGB(x, y), (TRGB{v, v, v})) << inFile << " " << x << "," << y;
      }
    ASSERT_TRUE(b.HasAlphaChannel());
    EXPECT_EQ(b.Alpha(4, 4), 12);
  }
  TIEBitmap empty;
  // On an empty bitmap the format and bit count change without any pixels being allocated.
  empty.SetPixelFormat(ie16g);
  EXPECT_EQ(empty.PixelFormat(), ie16g);
  EXPECT_EQ(empty.BitCount(), 16);
  EXPECT_TRUE(empty.IsEmpty());
}

}  // namespace
}  // namespace quire
