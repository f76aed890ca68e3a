// Rows of a file-stored bitmap reached both through GetScanLine (one working
// row) and through GetRow/FreeRow (held rows): whichever wrote last wins.
#include "raster/bitmap.h"
#include "raster/storage.h"
#include "tests/support/scratch.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace quire {
namespace {

namespace fs = std::filesystem;

class StorageRowsTest : public ::testing::Test {
protected:
  void SetUp() override {
    saved_ = IEStorageSettings();
    IEStorageSettings().TempFolder = dir_.string();
    b_.SetMinFileSize(16);
    ASSERT_TRUE(b_.Allocate(16, 6, ie8g));
    ASSERT_EQ(b_.Location(), ieFile);
    b_.Fill(0);
  }
  void TearDown() override {
    b_.FreeImage(true);
    IEStorageSettings() = saved_;
  }
  // The pixel as stored in the file, through an independent copy.
  int Stored(int x, int y) {
    TIEBitmap m;
    m.SetLocation(ieMemory);
    m.Assign(b_);
    return m.Pixels_ie8(x, y);
  }

  qptest::ScratchDir scratch_{"raster-rows"};
  fs::path dir_ = scratch_.Path();
  TIEStorageSettings saved_;
  TIEBitmap b_;
};

TEST_F(StorageRowsTest, StaleWorkingRowDoesNotOverwriteAHeldRowWrite) {
  b_.GetScanLine(0)[0] = 1;  // the working copy of row 0, not yet stored
  std::uint8_t* held = b_.GetRow(0);
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(held[0], 1);  // the held row sees the working row's change
  held[0] = 2;
  b_.FreeRow(0);
  EXPECT_EQ(b_.Pixels_ie8(0, 0), 2);
  b_.GetScanLine(1);  // releases the working row 0
  EXPECT_EQ(b_.Pixels_ie8(0, 0), 2);
  EXPECT_EQ(Stored(0, 0), 2);
}

TEST_F(StorageRowsTest, WorkingRowOfAHeldRowSeesAndKeepsItsWrites) {
  std::uint8_t* held = b_.GetRow(2);
  held[0] = 7;
  std::uint8_t* work = b_.GetScanLine(2);
  EXPECT_EQ(work[0], 7);
  work[1] = 8;  // written through the working row while the row is held
  EXPECT_EQ(held[1], 8);
  b_.GetScanLine(4)[0] = 9;  // moves the working row away: the held row stays valid
  held[2] = 10;
  b_.FreeRow(2);
  b_.GetScanLine(5);
  EXPECT_EQ(Stored(0, 2), 7);
  EXPECT_EQ(Stored(1, 2), 8);
  EXPECT_EQ(Stored(2, 2), 10);
  EXPECT_EQ(Stored(0, 4), 9);
  // Freeing the row while it is also the working row leaves the working pointer usable.
  std::uint8_t* w = b_.GetScanLine(3);
  b_.GetRow(3)[0] = 11;
  b_.FreeRow(3);
  w[1] = 12;
  b_.GetScanLine(0);
  EXPECT_EQ(Stored(0, 3), 11);
  EXPECT_EQ(Stored(1, 3), 12);
}

TEST_F(StorageRowsTest, RowHeldTwiceIsOneBuffer) {
  std::uint8_t* a = b_.GetRow(3);
  std::uint8_t* c = b_.GetRow(3);
  a[0] = 5;
  b_.FreeRow(3);
  c[1] = 6;  // still held once
  b_.FreeRow(3);
  EXPECT_EQ(Stored(0, 3), 5);
  EXPECT_EQ(Stored(1, 3), 6);
}

}  // namespace
}  // namespace quire
