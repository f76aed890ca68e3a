// Page insertion and page counting: chains built by insertion at the front, in
// the middle and at the end read back with libtiff; refused files stay as they were.
#include "tiff/tiffinsert.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "tests/tiff/tiffbuild.h"
#include "codecs/strip/lzw.h"
#include "tests/tiff/tiffwrite_oracle.h"
#include "tiff/tiffwrite.h"

using namespace quire;
using namespace twtest;

namespace {

// A page identified by its width; its pixels depend on the width too.
std::unique_ptr<TIEBitmap> PageBitmap(int id) {
  // The width is 10 + id, so LibtiffPageIds recovers the id as width - 10. Red is id * 20 cut to 8
  // bits, green x * 9 and blue y * 30. For example, id 7 gives a 17 by 7 page with red 140.
  auto b = std::make_unique<TIEBitmap>(10 + id, 7, ie24RGB);
  for (int y = 0; y < 7; ++y)
    for (int x = 0; x < b->Width(); ++x)
      b->SetPixels_ie24RGB(x, y, TRGB{std::uint8_t(id * 20), std::uint8_t(x * 9), std::uint8_t(y * 30)});
  return b;
}

// result holds what WriteTIFFPage or InsertTIFFPage returned, which the tests expect to be the
// page count afterwards, or 0 when refused; aborted is the progress Aborting flag as the call left
// it.
struct Op {
  int result = 0;
  bool aborted = false;
};

// Writes page id at the stream's current position, which is why the SparseStream cases seek before
// saving.
Op Save(TStream& s, int id, TIOTIFFCompression c = ioTIFF_UNCOMPRESSED, bool classicOnly = false) {
  auto b = PageBitmap(id);
  TIOParamsVals p;
  p.SetDpi(300);
  p.TIFF_Compression = c;
  p.TIFF_ClassicOnly = classicOnly;
  bool aborting = false;
  TProgressRec prog;
  prog.Aborting = &aborting;
  Op op;
  op.result = WriteTIFFPage(s, false, b.get(), prog, p);
  op.aborted = aborting;
  return op;
}

Op Insert(TStream& s, int id, int index, bool exif = false, bool classicOnly = false) {
  auto b = PageBitmap(id);
  TIOParamsVals p;
  p.SetDpi(300);
  p.TIFF_ClassicOnly = classicOnly;
  p.TIFF_Compression = id % 2 ? ioTIFF_LZW : ioTIFF_ZIP;
  p.TIFF_ImageIndex = index;
  if (exif) {
    p.EXIF_HasEXIFData = true;
    p.EXIF_Copyright = "page " + std::to_string(id);
  }
  bool aborting = false;
  TProgressRec prog;
  prog.Aborting = &aborting;
  // InsertTIFFPage must start at the header, while an earlier Save or Insert left the position at
  // the end.
  s.SetPosition(0);
  Op op;
  op.result = InsertTIFFPage(s, b.get(), prog, p);
  op.aborted = aborting;
  return op;
}

// Three pages with ids 0, 1, 2.
TMemoryStream ThreePages() {
  // Page 0 is saved, then pages 1 and 2 are inserted at indexes equal to the current count, so
  // each lands at the end.
  TMemoryStream s;
  EXPECT_EQ(Save(s, 0).result, 1);
  EXPECT_EQ(Insert(s, 1, 1).result, 2);
  EXPECT_EQ(Insert(s, 2, 2).result, 3);
  return s;
}

// Page ids in chain order as libtiff sees them, with their pixels checked.
std::vector<int> LibtiffPageIds(const std::string& path) {
  // A page whose pixels differ from PageBitmap(id) is reported as -100 - id (page 7 becomes -107),
  // so a comparison of orders also catches bad pixels; a file libtiff cannot open gives {-1}.
  std::vector<int> ids;
  // Captures libtiff's messages from here on, so the emptiness check after the walk covers every
  // directory read.
  CaptureLibtiff();
  TiffFile f(path);
  if (f.tif == nullptr) return {-1};
  do {
    const int id = static_cast<int>(f.U32(TIFFTAG_IMAGEWIDTH)) - 10;
    const std::vector<std::uint32_t> px = f.RGBA();
    auto b = PageBitmap(id);
    // A size mismatch leaves same false, which skips the pixel loop, where indexing a short buffer
    // would overrun.
    bool same = px.size() == static_cast<std::size_t>(b->Width()) * 7;
    for (int y = 0; same && y < 7; ++y)
      for (int x = 0; same && x < b->Width(); ++x) {
        const std::uint32_t v = px[static_cast<std::size_t>(y) * b->Width() + x];
        const TRGB e = b->Pixels_ie24RGB(x, y);
        same = TIFFGetR(v) == e.r && TIFFGetG(v) == e.g && TIFFGetB(v) == e.b;
      }
    ids.push_back(same ? id : -100 - id);
  } while (TIFFReadDirectory(f.tif));
  EXPECT_TRUE(LibtiffMessages().empty()) << LibtiffMessages().front();
  return ids;
}

// A stream whose bytes live in 64 KiB blocks, so that positions near 4 GiB cost nothing.
class SparseStream : public TStream {
public:
  std::int64_t Read(void* buffer, std::int64_t count) override {
    // Reads never go past fSize, and positions beyond it return 0 bytes.
    const std::int64_t n = std::max<std::int64_t>(0, std::min(count, fSize - fPos));
    auto* out = static_cast<std::uint8_t*>(buffer);
    for (std::int64_t i = 0; i < n; ++i) out[i] = Byte(fPos + i);
    fPos += n;
    return n;
  }
  std::int64_t Write(const void* buffer, std::int64_t count) override {
    const auto* in = static_cast<const std::uint8_t*>(buffer);
    // Byte p lives in block p >> 16 at offset p & 0xFFFF. For example, 0x10005 is byte 5 of block
    // 1.
    for (std::int64_t i = 0; i < count; ++i) Block(fPos + i)[static_cast<std::size_t>((fPos + i) & 0xFFFF)] = in[i];
    fPos += count;
    // Only writes past the end grow the size; SetSize can set a size without allocating anything.
    fSize = std::max(fSize, fPos);
    return count;
  }
  std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override {
    // With soEnd the offset is taken from fSize, so after SetSize a seek to the end lands near 4
    // GiB at no cost.
    fPos = origin == soBeginning ? offset : origin == soCurrent ? fPos + offset : fSize + offset;
    return fPos;
  }
  std::int64_t Size() override { return fSize; }
  void SetSize(std::int64_t v) { fSize = v; }
  // Bytes of blocks never written read as 0.
  std::uint8_t Byte(std::int64_t p) {
    auto it = fBlocks.find(p >> 16);
    return it == fBlocks.end() ? 0 : it->second[static_cast<std::size_t>(p & 0xFFFF)];
  }

private:
  std::vector<std::uint8_t>& Block(std::int64_t p) {
    auto& b = fBlocks[p >> 16];
    // A block is created zero-filled on its first write, so untouched bytes inside it also read as
    // 0.
    if (b.empty()) b.resize(65536, 0);
    return b;
  }
  std::map<std::int64_t, std::vector<std::uint8_t>> fBlocks;
  std::int64_t fPos = 0;
  std::int64_t fSize = 0;
};

// Counts the bytes read through it.
class CountingStream : public TMemoryStream {
public:
  using TMemoryStream::TMemoryStream;
  std::int64_t Read(void* buffer, std::int64_t count) override {
    // Only the bytes actually returned are counted, so a read past the end does not inflate the
    // total.
    const std::int64_t n = TMemoryStream::Read(buffer, count);
    bytesRead += n;
    return n;
  }
  std::int64_t bytesRead = 0;
};

}  // namespace

TEST(TIFFInsert, AtFrontMiddleAndEnd) {
  struct Case { const char* name; int index; std::vector<int> order; };
  // The inserted page 7 goes before the page at the given index; index 3 and index 99 both append.
  const Case cases[] = {
      {"front", 0, {7, 0, 1, 2}},
      {"middle", 1, {0, 7, 1, 2}},
      {"before_last", 2, {0, 1, 7, 2}},
      {"end", 3, {0, 1, 2, 7}},
      {"past_end", 99, {0, 1, 2, 7}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TMemoryStream s = ThreePages();
    // Copying the old bytes before the insertion lets the check below see whether anything in them
    // moved.
    const std::vector<std::uint8_t> before = s.Data();
    const Op op = Insert(s, 7, c.index, true);
    EXPECT_FALSE(op.aborted);
    EXPECT_EQ(op.result, 4);
    // The old bytes are unchanged except for one 4-byte link.
    int changed = 0;
    for (std::size_t i = 0; i < before.size(); ++i) changed += before[i] != s.Data()[i];
    // New data is only appended; the one allowed change is a 4-byte offset, the next-directory
    // link or the header's first-directory offset, that is repointed at the new page.
    EXPECT_LE(changed, 4);
    const std::string path = TmpPath(std::string("insert_") + c.name);
    SaveBytes(path, s.Data());
    EXPECT_EQ(TiffinfoProblems(path), "");
    EXPECT_EQ(LibtiffPageIds(path), c.order);
    s.SetPosition(0);
    // The library's own count agrees with libtiff's chain walk.
    EXPECT_EQ(CountTIFFPages(s), 4);
  }
}

TEST(TIFFInsert, OddLengthFileGetsAnEvenDirectory) {
  TMemoryStream s;
  Save(s, 0);
  s.Seek(0, soEnd);
  // A trailing junk byte makes the length odd, so the appended directory has to be padded onto an
  // even offset, the word boundary TIFF asks of directories.
  const std::uint8_t junk = 0xAB;
  s.Write(&junk, 1);
  ASSERT_EQ(s.Size() % 2, 1);
  // Index 5 is past the one existing page, so page 3 is appended.
  EXPECT_EQ(Insert(s, 3, 5).result, 2);
  const std::string path = TmpPath("insert_odd");
  SaveBytes(path, s.Data());
  EXPECT_EQ(TiffinfoProblems(path), "");
  EXPECT_EQ(LibtiffPageIds(path), (std::vector<int>{0, 3}));
}

TEST(TIFFInsert, RefusedFilesAreLeftAsTheyWere) {
  struct Case { const char* name; std::function<void(std::vector<std::uint8_t>&)> damage; int index; };
  // Writes v little-endian, matching the II files these tests build.
  const auto put32 = [](std::vector<std::uint8_t>& d, std::size_t at, std::uint32_t v) {
    for (int k = 0; k < 4; ++k) d[at + k] = static_cast<std::uint8_t>(v >> (8 * k));
  };
  // Position of the next-offset field of the directory at off.
  const auto nextField = [](const std::vector<std::uint8_t>& d, std::uint32_t off) {
    // A directory holds a 2-byte entry count, then 12 bytes per entry, then the next offset. For
    // example, 10 entries at offset 8 put the next field at 8 + 2 + 120 = 130.
    return off + 2 + 12 * (d[off] | (d[off + 1] << 8));
  };
  const auto first = [](const std::vector<std::uint8_t>& d) {
    // The first directory's offset sits in header bytes 4 to 7.
    return static_cast<std::uint32_t>(d[4] | (d[5] << 8) | (d[6] << 16) | (d[7] << 24));
  };
  const Case cases[] = {
      {"negative index", [](std::vector<std::uint8_t>&) {}, -1},
      {"big-endian mark", [](std::vector<std::uint8_t>& d) { d[0] = d[1] = 'M'; }, 1},
      {"not a TIFF", [](std::vector<std::uint8_t>& d) { d[0] = 'P'; }, 1},
      {"loop to itself", [&](std::vector<std::uint8_t>& d) { put32(d, nextField(d, first(d)), first(d)); }, 5},
      {"loop to the front", [&](std::vector<std::uint8_t>& d) {
         // Reads the second directory's offset from the first directory's next field, so that the
         // second directory can be linked back to the first.
         const std::uint32_t second = [&] {
           const std::size_t f = nextField(d, first(d));
           return static_cast<std::uint32_t>(d[f] | (d[f + 1] << 8) | (d[f + 2] << 16) | (d[f + 3] << 24));
         }();
         put32(d, nextField(d, second), first(d));
       }, 5},
      {"offset past the end", [&](std::vector<std::uint8_t>& d) {
         // Points the first directory at an offset 100 bytes beyond the end of the file.
         put32(d, nextField(d, first(d)), static_cast<std::uint32_t>(d.size() + 100));
       }, 5},
      {"offset into the header", [&](std::vector<std::uint8_t>& d) { put32(d, 4, 2); }, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TMemoryStream s = ThreePages();
    // The damage is done before the snapshot, so equality afterwards shows that the refused
    // insertion wrote nothing at all.
    c.damage(s.Data());
    const std::vector<std::uint8_t> before = s.Data();
    const Op op = Insert(s, 7, c.index);
    EXPECT_TRUE(op.aborted);
    EXPECT_EQ(op.result, 0);
    EXPECT_EQ(s.Data(), before);
  }
  // A big-endian file made by another writer.
  tifftest::TiffBuilder mm(false);
  // Tags 256 and 257 are ImageWidth and ImageLength, giving a minimal 1 by 1 page.
  const std::uint32_t ifd = mm.AddIFD({mm.Long(256, {1}), mm.Long(257, {1})});
  mm.SetFirstIFD(ifd);
  TMemoryStream s(mm.buf);
  const Op op = Insert(s, 7, 1);
  EXPECT_TRUE(op.aborted);
  EXPECT_EQ(op.result, 0);
  EXPECT_EQ(s.Data(), mm.buf);
}

TEST(TIFFInsert, ShortWriteLeavesTheChainUntouched) {
  TMemoryStream s = ThreePages();
  const std::vector<std::uint8_t> before = s.Data();
  // The stream accepts only 100 bytes beyond the old end, which is too few for the new page.
  s.SetWriteLimit(static_cast<std::int64_t>(before.size()) + 100);
  const Op op = Insert(s, 7, 0);
  EXPECT_TRUE(op.aborted);
  EXPECT_EQ(op.result, 0);
  // Only the old length is compared, since a partial write may have left bytes after it; the
  // unchanged count of 3 shows that the link was not repointed.
  EXPECT_TRUE(std::equal(before.begin(), before.end(), s.Data().begin()));
  s.SetPosition(0);
  EXPECT_EQ(CountTIFFPages(s), 3);
}

TEST(TIFFInsert, DataBeyondFourGiBIsRefusedInClassicTIFFOnly) {
  // Insertion: the page would be appended past what 32-bit offsets address. Held to
  // classic TIFF it is refused; otherwise the file becomes BigTIFF.
  for (const bool classicOnly : {true, false}) {
    SCOPED_TRACE(classicOnly);
    SparseStream s;
    Save(s, 0);
    const std::int64_t real = s.Size();
    std::vector<std::uint8_t> head(static_cast<std::size_t>(real));
    for (std::int64_t i = 0; i < real; ++i) head[static_cast<std::size_t>(i)] = s.Byte(i);
    // The reported size becomes 2^32 - 201, so an appended page cannot fit below the reach of
    // 32-bit offsets; only the real bytes exist.
    s.SetSize(0xFFFFFFFFLL - 200);
    const Op op = Insert(s, 7, 0, false, classicOnly);
    EXPECT_EQ(op.aborted, classicOnly);
    EXPECT_EQ(op.result, classicOnly ? 0 : 2);
    // Byte 2 is the version: 42 for classic TIFF, 43 once the file is converted to BigTIFF.
    EXPECT_EQ(s.Byte(2), classicOnly ? 42 : 43);
    // Only the first 16 bytes, the length of a BigTIFF header, may change; the existing page data
    // must stay where it was.
    for (std::int64_t i = 16; i < real; ++i) ASSERT_EQ(s.Byte(i), head[static_cast<std::size_t>(i)]);
    s.SetPosition(0);
    EXPECT_EQ(CountTIFFPages(s), classicOnly ? 1 : 2);
  }
  // A new file that starts just below 4 GiB.
  for (const bool classicOnly : {true, false}) {
    SCOPED_TRACE(classicOnly);
    SparseStream s;
    // The file's own header starts at 2^32 - 301, so its offsets are already near the 32-bit
    // limit.
    s.Seek(0xFFFFFFFFLL - 300, soBeginning);
    const Op op = Save(s, 40, ioTIFF_UNCOMPRESSED, classicOnly);
    EXPECT_EQ(op.aborted, classicOnly);
    EXPECT_EQ(op.result, classicOnly ? 0 : 1);
    // When the write is refused nothing is written, so the version byte reads as 0 from a
    // never-created block.
    EXPECT_EQ(s.Byte(0xFFFFFFFFLL - 300 + 2), classicOnly ? 0 : 43);
  }
  // The same page well below the limit is written as classic TIFF.
  {
    SparseStream s;
    // Page 40 is 50 by 7 at 3 bytes a pixel, 1050 bytes, which fits easily in the 100000 bytes
    // left below 4 GiB.
    s.Seek(0xFFFFFFFFLL - 100000, soBeginning);
    EXPECT_FALSE(Save(s, 40, ioTIFF_UNCOMPRESSED, true).aborted);
    EXPECT_EQ(s.Byte(0xFFFFFFFFLL - 100000 + 2), 42);
  }
}

TEST(TIFFCount, ThousandPagesByTheChainWalkOnly) {
  TMemoryStream s;
  Save(s, 0);
  // Each index i equals the current count, so every page is appended, and each call must report i
  // + 1 pages.
  for (int i = 1; i < 1000; ++i) ASSERT_EQ(Insert(s, i % 5, i).result, i + 1);
  CountingStream c(s.Data());
  EXPECT_EQ(CountTIFFPages(c), 1000);
  // Header, then per page the entry count and the next offset: no pixel data.
  EXPECT_LE(c.bytesRead, 8 + 1000 * 6);
  const std::string path = TmpPath("thousand");
  SaveBytes(path, s.Data());
  TiffFile f(path);
  EXPECT_EQ(f.Pages(), 1000);
}

TEST(TIFFCount, NotTIFFAndEmptyChains) {
  TMemoryStream junk(std::vector<std::uint8_t>{'P', 'K', 3, 4, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(CountTIFFPages(junk), 0);
  // A valid II header whose first directory offset is 0 has an empty chain and counts as 0 pages.
  TMemoryStream noIFD(std::vector<std::uint8_t>{'I', 'I', 42, 0, 0, 0, 0, 0});
  EXPECT_EQ(CountTIFFPages(noIFD), 0);
  TMemoryStream one;
  Save(one, 2);
  // Save left the position at the end, and the count has to start at the header.
  one.SetPosition(0);
  EXPECT_EQ(CountTIFFPages(one), 1);
}
