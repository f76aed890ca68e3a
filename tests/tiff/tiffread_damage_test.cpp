// Damage in every coding the reader decodes, on pages libtiff wrote: a flipped bit or
// a strip cut short ends in a failure or a note with its reason, or in exactly the
// pixels of the undamaged page, never in other pixels. And the edges where damage
// starts, each with the reason the user reads.
#include <gtest/gtest.h>

#include <tiffio.h>

#include <cstring>
#include <iostream>
#include <string>

#include "codecs/strip/lzw.h"
#include "tests/support/files.h"
#include "tests/support/libtiff_pages.h"
#include "tests/support/scratch.h"
#include "tests/tiff/tiffread_helpers.h"

using namespace quire;
using namespace tifftest;
using qptest::TTiffKind;

namespace {

std::uint32_t Le32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

void PutLe32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Position of value i of an array tag of the first directory of a little-endian
// file (SHORT or LONG, inline or not), and its size in bytes.
std::size_t ValueAt(const std::vector<std::uint8_t>& b, std::uint16_t tag, std::size_t i, int& size) {
  const std::size_t dir = Le32(b, 4);
  const int n = b[dir] | (b[dir + 1] << 8);
  for (int k = 0; k < n; ++k) {
    const std::size_t e = dir + 2 + 12 * static_cast<std::size_t>(k);
    if ((b[e] | (b[e + 1] << 8)) != tag) continue;
    size = (b[e + 2] | (b[e + 3] << 8)) == 3 ? 2 : 4;
    const std::uint32_t count = Le32(b, e + 4);
    const std::size_t base = count * static_cast<std::uint32_t>(size) <= 4 ? e + 8 : Le32(b, e + 8);
    return base + i * static_cast<std::size_t>(size);
  }
  ADD_FAILURE() << "no tag " << tag;
  return 0;
}

std::uint32_t GetValue(const std::vector<std::uint8_t>& b, std::uint16_t tag, std::size_t i) {
  int size = 4;
  const std::size_t at = ValueAt(b, tag, i, size);
  return size == 2 ? static_cast<std::uint32_t>(b[at] | (b[at + 1] << 8)) : Le32(b, at);
}

void SetValue(std::vector<std::uint8_t>& b, std::uint16_t tag, std::size_t i, std::uint32_t v) {
  int size = 4;
  const std::size_t at = ValueAt(b, tag, i, size);
  if (size == 2) {
    b[at] = static_cast<std::uint8_t>(v);
    b[at + 1] = static_cast<std::uint8_t>(v >> 8);
  } else {
    PutLe32(b, at, v);
  }
}

bool SamePixels(const TIEBitmap& a, const TIEBitmap& b) {
  if (a.Width() != b.Width() || a.Height() != b.Height() || a.PixelFormat() != b.PixelFormat()) return false;
  for (int y = 0; y < a.Height(); ++y)
    if (std::memcmp(a.GetScanLine(y), b.GetScanLine(y), static_cast<std::size_t>(a.Rowlen())) != 0) return false;
  return true;
}

struct Tally {
  int failed = 0, noted = 0, same = 0, other = 0;
  std::string firstOther;
};

// Reads a damaged copy and counts how it came out; other pixels with no reason are
// what must never happen.
void Judge(const std::vector<std::uint8_t>& bytes, const TIEBitmap& good, const std::string& what, Tally& t) {
  auto r = Read(bytes, [](TIOParamsVals& p) { p.IsNativePixelFormat = true; });
  if (r->aborting) {
    EXPECT_FALSE(r->error.Message().empty()) << what << ": refused without a reason";
    ++t.failed;
  } else if (r->error) {
    ++t.noted;
  } else if (SamePixels(r->bmp, good)) {
    ++t.same;
  } else {
    if (t.other++ == 0) t.firstOther = what;
  }
}

struct Coding {
  const char* name;
  TTiffKind kind;
  std::uint16_t compression;
  std::uint32_t group3Options;
  bool predictor;
  // A checksum or the codes' own structure shows every flipped bit; raw samples,
  // PackBits, LZW and JPEG codes have no room to show some of them.
  bool flipsShow;
};

const Coding kCodings[] = {
    {"uncompressed", TTiffKind::Gray, COMPRESSION_NONE, 0, false, false},
    {"PackBits", TTiffKind::Gray, COMPRESSION_PACKBITS, 0, false, false},
    {"LZW", TTiffKind::Rgb, COMPRESSION_LZW, 0, true, false},
    {"Deflate", TTiffKind::Rgb, COMPRESSION_ADOBE_DEFLATE, 0, true, true},
    {"Deflate, old code", TTiffKind::Gray, COMPRESSION_DEFLATE, 0, false, true},
    {"ZSTD", TTiffKind::Rgb, COMPRESSION_ZSTD, 0, false, false},
    {"JPEG", TTiffKind::Rgb, COMPRESSION_JPEG, 0, false, false},
    {"CCITT modified Huffman", TTiffKind::Bilevel, COMPRESSION_CCITTRLE, 0, false, false},
    {"Group 3 one-dimensional", TTiffKind::Bilevel, COMPRESSION_CCITTFAX3, 0, false, false},
    {"Group 3 two-dimensional", TTiffKind::Bilevel, COMPRESSION_CCITTFAX3, GROUP3OPT_2DENCODING, false, false},
    {"Group 4", TTiffKind::Bilevel, COMPRESSION_CCITTFAX4, 0, false, false},
};

std::uint8_t Sample(TTiffKind kind, std::uint32_t x, std::uint32_t y, int c) {
  if (kind == TTiffKind::Bilevel) return ((x / 3 + y / 2) % 4 == 0 || (x * y) % 7 == 3) ? 1 : 0;
  return static_cast<std::uint8_t>(x * 9 + y * 21 + c * 80 + ((x ^ y) & 5) * 7);
}

}  // namespace

TEST(TIFFReadDamage, FlippedBitsAndCutStripsNeverGiveOtherPixels) {
  TIFFSetWarningHandler(nullptr);
  TIFFSetErrorHandler(nullptr);
  qptest::ScratchDir dir("damage");
  for (const Coding& c : kCodings) {
    SCOPED_TRACE(c.name);
    qptest::TTiffPages layout;
    layout.kind = c.kind;
    layout.width = 45;
    layout.height = 24;
    layout.rowsPerStrip = 8;
    layout.compression = c.compression;
    layout.group3Options = c.group3Options;
    layout.predictor = c.predictor;
    layout.sample = [&](int, std::uint32_t x, std::uint32_t y, int ch) { return Sample(c.kind, x, y, ch); };
    const std::string path = dir.File(std::string("page") + std::to_string(&c - kCodings) + ".tif");
    ASSERT_TRUE(qptest::WriteTiffPages(path, layout));
    const std::vector<std::uint8_t> file = qptest::LoadBytes(path);
    auto good = Read(file, [](TIOParamsVals& p) { p.IsNativePixelFormat = true; });
    ASSERT_FALSE(good->aborting) << good->error.Message();
    ASSERT_FALSE(good->error) << good->error.Message();
    // The middle strip of three is damaged.
    const std::uint32_t offset = GetValue(file, TIFFTAG_STRIPOFFSETS, 1);
    const std::uint32_t count = GetValue(file, TIFFTAG_STRIPBYTECOUNTS, 1);
    Tally flips, cuts;
    // Two bits of every byte, a different pair from byte to byte.
    for (std::uint32_t i = 0; i < count; ++i)
      for (const int bit : {static_cast<int>(i * 3 % 8), static_cast<int>((i * 3 + 4) % 8)}) {
        std::vector<std::uint8_t> bytes = file;
        bytes[offset + i] ^= static_cast<std::uint8_t>(1 << bit);
        Judge(bytes, good->bmp, "bit " + std::to_string(bit) + " of byte " + std::to_string(i) + " flipped", flips);
      }
    for (std::uint32_t k = 0; k < count; ++k) {
      std::vector<std::uint8_t> bytes = file;
      SetValue(bytes, TIFFTAG_STRIPBYTECOUNTS, 1, k);
      Judge(bytes, good->bmp, "cut to " + std::to_string(k) + " bytes", cuts);
    }
    std::cout << c.name << ", strip of " << count << " bytes: flips " << flips.failed << " failed, " << flips.noted
              << " noted, " << flips.same << " same, " << flips.other << " other pixels; cuts " << cuts.failed
              << " failed, " << cuts.noted << " noted, " << cuts.same << " same\n";
    EXPECT_EQ(cuts.other, 0) << "first: " << cuts.firstOther;
    if (c.flipsShow) {
      EXPECT_EQ(flips.other, 0) << "first: " << flips.firstOther;
    }
  }
}

namespace {

// A gray page of 4 x 2 whose one strip (8 bytes, 1..8) is the last thing in the
// file, so its byte count can be set against the end of the file.
std::vector<std::uint8_t> StripAtTheEnd(std::uint32_t count) {
  PageLayout s;
  s.w = 4;
  s.h = 2;
  s.data = {1, 2, 3, 4, 5, 6, 7, 8};
  std::vector<std::uint8_t> b = OnePage(s);
  if (b.size() & 1) b.push_back(0);
  const auto at = static_cast<std::uint32_t>(b.size());
  b.insert(b.end(), s.data.begin(), s.data.end());
  SetValue(b, TIFFTAG_STRIPOFFSETS, 0, at);
  SetValue(b, TIFFTAG_STRIPBYTECOUNTS, 0, count);
  return b;
}

std::vector<std::uint8_t> Cut(std::vector<std::uint8_t> b, std::size_t bytes) {
  b.erase(b.end() - static_cast<std::ptrdiff_t>(bytes), b.end());
  return b;
}

// A gray 1 x 4 page of one LZW strip coded as the codes given (9 bits each).
std::vector<std::uint8_t> LZWPage(std::initializer_list<int> codes) {
  std::vector<std::uint8_t> data;
  std::uint32_t acc = 0;
  int bits = 0;
  for (int code : codes) {
    acc = (acc << 9) | static_cast<std::uint32_t>(code);
    for (bits += 9; bits >= 8; bits -= 8) data.push_back(static_cast<std::uint8_t>(acc >> (bits - 8)));
  }
  if (bits > 0) data.push_back(static_cast<std::uint8_t>(acc << (8 - bits)));
  PageLayout s;
  s.w = 1;
  s.h = 4;
  s.compression = 5;
  s.data = data;
  return OnePage(s);
}

// Two gray pages 2 x 1 whose second directory's next offset is next; cut: the file
// ends inside the second directory instead.
std::vector<std::uint8_t> TwoPages(std::uint32_t next, bool cut = false) {
  TiffBuilder b;
  PageLayout s;
  s.w = 2;
  s.h = 1;
  s.data = {10, 20};
  const std::uint32_t first = AddPage(b, s);
  const std::size_t link = b.lastNextField;
  s.data = {30, 40};
  const std::uint32_t second = AddPage(b, s);
  b.Patch32(link, second);
  b.Patch32(b.lastNextField, next);
  b.SetFirstIFD(first);
  if (cut) b.buf.resize(second + 2 + 12 * 3);
  return b.buf;
}

}  // namespace

TEST(TIFFReadDamage, EdgesWhereDamageStartsAndTheReasonsRead) {
  const auto end = static_cast<std::uint32_t>(TwoPages(0).size());
  const std::string chain = "page chain is damaged after page 2: ";
  struct Case {
    const char* name;
    std::vector<std::uint8_t> file;
    int pages;           // the count the reader gives
    int page;            // the page read
    bool fails;          // refused, else read (whole when reason is empty)
    std::string reason;
  };
  const Case cases[] = {
      {"strip ending at the end of the file", StripAtTheEnd(8), 1, 0, false, ""},
      // A lone strip whose count alone overshoots still holds the page (libtiff reads it so);
      // one whose pixels run a byte past the end does not.
      {"count one byte past the end", StripAtTheEnd(9), 1, 0, false, ""},
      {"pixels one byte past the end", Cut(StripAtTheEnd(8), 1), 1, 0, false, "strip 0 is cut short by the end of the file"},
      // After Clear, 1, 2 the next free entry is 259: 259 is a string, 260 is not yet.
      {"LZW code at the next free entry", LZWPage({256, 1, 2, 259, 257}), 1, 0, false, ""},
      {"LZW code one past the next free entry", LZWPage({256, 1, 2, 260, 257}), 1, 0, true,
       "the LZW data of strip 0 is damaged"},
      {"chain ending with 0", TwoPages(0), 2, 1, false, ""},
      {"next offset inside the header", TwoPages(4), 3, 2, true,
       chain + "the next directory offset 4 lies inside the file header"},
      {"next offset at the end of the file", TwoPages(end), 3, 2, true,
       chain + "the next directory offset " + std::to_string(end) + " lies at the end of the file"},
      {"next offset one byte before the end", TwoPages(end - 1), 3, 2, true,
       chain + "the directory at offset " + std::to_string(end - 1) + " cannot be read"},
      {"next offset past the end", TwoPages(1000000), 3, 2, true,
       chain + "the next directory offset 1000000 lies past the end of the file (" + std::to_string(end) + " bytes)"},
      {"pages before a broken link", TwoPages(1000000), 3, 1, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Read(c.file, [&](TIOParamsVals& p) { p.SetImageIndex(c.page); });
    EXPECT_EQ(r->pages, c.pages);
    EXPECT_EQ(r->aborting, c.fails);
    EXPECT_EQ(r->error.Message(), c.reason.empty() ? IEErrorText(ieeNone) : c.reason);
    EXPECT_EQ(static_cast<bool>(r->error), !c.reason.empty());
    if (!c.fails) {
      EXPECT_FALSE(r->bmp.IsEmpty());
    }
  }
  // A file cut inside its second directory: the first page reads, the second is the
  // damage.
  const std::vector<std::uint8_t> cut = TwoPages(0, true);
  auto r = Read(cut);
  EXPECT_FALSE(r->aborting);
  EXPECT_EQ(r->pages, 2);
  r = Read(cut, [](TIOParamsVals& p) { p.SetImageIndex(1); });
  EXPECT_TRUE(r->aborting);
  EXPECT_EQ(r->error.Message().rfind("page chain is damaged after page 1: the directory at offset ", 0), 0u)
      << r->error.Message();
  EXPECT_NE(r->error.Message().find("is cut off by the end of the file"), std::string::npos) << r->error.Message();
}

TEST(TIFFReadDamage, AJPEGPageIsMeasuredAgainstItsStripsBeforeItIsAllocated) {
  TIFFSetWarningHandler(nullptr);
  qptest::ScratchDir dir("damage-jpeg");
  qptest::TTiffPages layout;
  layout.kind = TTiffKind::Rgb;
  layout.width = 64;
  layout.height = 64;
  layout.rowsPerStrip = 16;
  layout.compression = COMPRESSION_JPEG;
  layout.sample = [](int, std::uint32_t x, std::uint32_t y, int c) { return static_cast<std::uint8_t>(x * 3 + y + c * 40); };
  ASSERT_TRUE(qptest::WriteTiffPages(dir.File("jpeg.tif"), layout));
  const std::vector<std::uint8_t> file = qptest::LoadBytes(dir.File("jpeg.tif"));
  ASSERT_FALSE(Read(file)->aborting);
  // A page of 30000 x 30000 pixels in four strips of 7500 rows, each a few hundred
  // bytes: refused before 2.7 GB of page are asked for.
  std::vector<std::uint8_t> huge = file;
  SetValue(huge, TIFFTAG_IMAGEWIDTH, 0, 30000);
  SetValue(huge, TIFFTAG_IMAGELENGTH, 0, 30000);
  SetValue(huge, TIFFTAG_ROWSPERSTRIP, 0, 7500);
  auto r = Read(huge);
  EXPECT_TRUE(r->aborting);
  EXPECT_EQ(r->error.Cause, ieeDamaged);
  EXPECT_EQ(r->error.Message(), "strip 0 holds " + std::to_string(GetValue(file, TIFFTAG_STRIPBYTECOUNTS, 0)) +
                                    " bytes, too few for its 30000 x 7500 pixels");
  EXPECT_TRUE(r->bmp.IsEmpty());
}
