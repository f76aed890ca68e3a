#include "tiff/tiffwrite.h"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "codecs/jpeg/jpegcodec.h"
#include "codecs/strip/lzw.h"
#include "io/xmpext.h"
#include "raster/convert.h"
#include "raster/quantizer.h"
#include "tiff/exif_carry.h"
#include "tiff/exif_dir.h"
#include "tiff/tiffbig.h"
#include "tiff/tiffchain.h"
#include "tiff/tiffcopy.h"
#include "tiff/tiffwrite_strips.h"
#include "tiff/tiffstruct.h"
#include "tiff/tiffwrite_coders.h"

namespace quire {

namespace {

bool IsGray(TIOTIFFPhotometInterpret ph) { return ph == ioTIFF_WHITEISZERO || ph == ioTIFF_BLACKISZERO; }
bool IsCCITTCode(std::int32_t code) { return code >= tcCCITTRLE && code <= tcCCITTFax4; }
bool IsJPEGCode(std::int32_t code) { return code == tcOJPEG || code == tcJPEG; }
bool IsLossyOrBilevel(TIOTIFFCompression c) {
  return c == ioTIFF_CCITT1D || c == ioTIFF_G3FAX1D || c == ioTIFF_G3FAX2D || c == ioTIFF_G4FAX ||
         c == ioTIFF_JPEG || c == ioTIFF_OLDJPEG;
}

// The working bitmap and what the writer decided for it.
struct TPagePlan {
  TIEBitmap* W = nullptr;
  std::unique_ptr<TIEBitmap> own;  // W when it is a private copy
  std::unique_ptr<TIEQuantizer> quantizer;
  std::vector<TRGB> palette;       // N entries filled by the quantizer
  TTIFFWriteVars vars;
  bool ccitt = false;
  bool copy = false;  // the strips come coded from the source: no rows are built
  bool grayJPEG = false;  // a gray page coded as one-component JPEG from 8-bit rows
  std::uint16_t sampling[2] = {0, 0};  // a copied JPEG's YCbCrSubSampling; 0: not written
  bool ok = true;
  TIOTIFFCompression asked = ioTIFF_UNCOMPRESSED;  // the record's compression before the plan
  std::string why;  // why the plan changed it, for the caller's report
  std::string problem;  // why the page cannot be written as asked (plan not ok), with its numbers
};

// Replaces W by a private copy converted to fmt (the caller's bitmap stays as it is).
void UseConvertedCopy(TPagePlan& plan, TIEPixelFormat fmt) {
  auto copy = std::make_unique<TIEBitmap>(*plan.W);
  copy->SetPixelFormat(fmt);
  if (copy->PixelFormat() != fmt || copy->IsEmpty()) plan.ok = false;
  plan.own = std::move(copy);
  plan.W = plan.own.get();
}

void UseBitmap(TPagePlan& plan, std::unique_ptr<TIEBitmap> b) {
  plan.own = std::move(b);
  plan.W = plan.own.get();
}

// A bilevel page: the two-colour reduction, else a threshold conversion.
void MakeBilevel(TPagePlan& plan) {
  TRGB darker{};
  TRGB lighter{};
  if (auto two = TwoColorTo1Bit(*plan.W, darker, lighter)) {
    UseBitmap(plan, std::move(two));
    return;
  }
  UseConvertedCopy(plan, ie1g);
}

// Steps 1 to 13 of the record adjustment; W follows the layout chosen.
void AdjustRecord(TPagePlan& plan, TIOParamsVals& P) {
  TIOTIFFPhotometInterpret& ph = P.TIFF_PhotometInterpret;
  std::int32_t& bps = P.BitsPerSample;
  std::int32_t& spp = P.SamplesPerPixel;
  const TIEPixelFormat bf = plan.W->PixelFormat();
  // A gray page whose extra samples were no alpha was read into one sample a pixel.
  if ((bf == ie8g || bf == ie16g) && spp > 1 && IsGray(ph)) spp = 1;
  // One sample of a depth the rows cannot carry is stored as 8 bits, or as 16 when
  // the bitmap holds more (12-bit, 32-bit and float gray).
  if (spp == 1 && !((bps >= 1 && bps <= 8) || bps == 16)) bps = bf == ie16g && bps > 8 ? 16 : 8;
  if (bf == ie1g && ph == ioTIFF_RGB && spp == 1 && bps == 1) ph = ioTIFF_BLACKISZERO;
  // A two-colour page goes to black-and-white only when its colours are black and
  // white; a palette of other colours (yellow and blue) stays a palette.
  if ((bf == ie24RGB || bf == ie8p) && spp == 1 && bps == 1) {
    const bool palette = bf == ie8p || ph == ioTIFF_RGBPALETTE || P.ColorMapCount() > 0;
    ph = !palette || IsBlackAndWhite(*plan.W) ? ioTIFF_BLACKISZERO : ioTIFF_RGBPALETTE;
  }
  if (bps == 1 && spp == 1 && IsGray(ph)) {
    if (bf != ie1g) MakeBilevel(plan);
  } else if (bf == ie1g || (spp != 1 && (bf == ie8p || bf == ie8g || bf == ie16g))) {
    // Rows of these formats hold one sample; a page of several is written from 24 bits.
    UseConvertedCopy(plan, ie24RGB);
  }
  if (!plan.ok) return;
  // 48-bit colour (a 16-bit palette page) is written as 16-bit RGB below.
  if (spp == 1 && plan.W->PixelFormat() != ie48RGB && (bps <= 8 || bps == 16) && (bps > 1 || ph == ioTIFF_RGBPALETTE)) {
    const int n = std::min(1 << std::min(bps, 8), 256);
    plan.palette.assign(static_cast<std::size_t>(n), TRGB{0, 0, 0});
    plan.quantizer = std::make_unique<TIEQuantizer>(*plan.W, n, 255, plan.palette.data());
    if (plan.quantizer->GrayScale()) {
      ph = ioTIFF_BLACKISZERO;
    } else {
      TIOTIFFCompression& c = P.TIFF_Compression;
      // Indices survive only lossless byte coders: JPEG and the CCITT coders give way
      // to LZW, which the record then reports.
      const TIOTIFFCompression before = c;
      if (IsLossyOrBilevel(c)) c = ioTIFF_LZW;
      else if (c != ioTIFF_LZW && c != ioTIFF_PACKBITS && c != ioTIFF_ZIP && c != ioTIFF_DEFLATE)
        c = ioTIFF_UNCOMPRESSED;
      // A palette page is not black-and-white either, which is what a CCITT coder needs.
      const bool bilevelAsked = before == ioTIFF_CCITT1D || before == ioTIFF_G3FAX1D ||
                                before == ioTIFF_G3FAX2D || before == ioTIFF_G4FAX;
      if (c != before) plan.why = bilevelAsked ? "is not black-and-white" : "is a palette page";
      ph = ioTIFF_RGBPALETTE;
      if (bps == 16) bps = 8;
    }
  }
  const TIEPixelFormat wf = plan.W->PixelFormat();
  if (ph == ioTIFF_RGBPALETTE && spp != 1) ph = ioTIFF_RGB;
  if (wf == ie48RGB) spp = 3, bps = 16, ph = ioTIFF_RGB;
  if (bps > 8 && spp != 1) spp = 3, bps = 8, ph = ioTIFF_RGB;
  // Several samples are never gray: the rows of such a page are RGB.
  if (IsGray(ph) && spp != 1) ph = ioTIFF_RGB;
  if (ph == ioTIFF_RGB && spp == 1 && bps == 1) ph = ioTIFF_BLACKISZERO;
  if (ph == ioTIFF_YCBCR && P.TIFF_Compression != ioTIFF_JPEG) ph = ioTIFF_RGB;
  if (ph == ioTIFF_RGB && spp > 3) spp = 3;
  if (wf == ie48RGB) spp = 3, bps = 16, ph = ioTIFF_RGB;
  if (wf == ieCMYK) spp = 4, bps = 8, ph = ioTIFF_CMYK;
  if (wf == ieCIELab) spp = 3, bps = 8, ph = ioTIFF_CIELAB;
}

TIOTIFFPhotometInterpret WrittenPhotometric(TIOParamsVals& P) {
  switch (P.TIFF_PhotometInterpret) {
    case ioTIFF_WHITEISZERO:
    case ioTIFF_BLACKISZERO: return ioTIFF_BLACKISZERO;
    case ioTIFF_RGBPALETTE: return ioTIFF_RGBPALETTE;
    case ioTIFF_CMYK: P.SamplesPerPixel = 4; return ioTIFF_CMYK;
    case ioTIFF_CIELAB: return ioTIFF_CIELAB;
    default: return ioTIFF_RGB;
  }
}

// A page the layout made gray (black-and-white, gray bytes or words, a gray palette or
// gray colours), with no gray range to stretch: its JPEG strips need one component only.
bool GrayLayout(const TPagePlan& plan, const TIOParamsVals& P) {
  const TIEBitmap& W = *plan.W;
  const TIEPixelFormat f = W.PixelFormat();
  if ((f == ie8g || f == ie16g) && W.BlackValue() != W.WhiteValue()) return false;
  const bool rows = f == ie1g || f == ie8g || f == ie16g || f == ie8p || f == ie24RGB;
  return rows && plan.vars.Photometric == ioTIFF_BLACKISZERO && P.SamplesPerPixel == 1 && !W.HasAlphaChannel();
}

void JPEGSettings(TTIFFWriteVars& v, const TIOParamsVals& P, bool gray = false) {
  v.JPEGQuality = P.TIFF_JPEGQuality;
  v.JPEGColorSpace = P.TIFF_JPEGColorSpace;
  if (gray && v.JPEGColorSpace == ioJPEG_YCbCr) v.JPEGColorSpace = ioJPEG_GRAYLEV;
  switch (v.JPEGColorSpace) {
    case ioJPEG_RGB: v.Photometric = ioTIFF_RGB; break;
    case ioJPEG_GRAYLEV: v.Photometric = ioTIFF_BLACKISZERO; break;
    case ioJPEG_YCbCr: v.Photometric = ioTIFF_YCBCR; break;
    case ioJPEG_CMYK: v.Photometric = ioTIFF_CMYK; break;
    default:
      v.Photometric = ioTIFF_RGB;
      v.JPEGColorSpace = ioJPEG_RGB;
      break;
  }
}

int ZipLevel(std::int32_t selector) {
  switch (selector) {
    case 0: return 1;
    case 2: return 9;
    default: return -1;  // zlib's default level, also for selectors it does not know
  }
}

// The compression table with its side effects on the written photometric.
void ChooseCompression(TPagePlan& plan, TIOParamsVals& P) {
  TTIFFWriteVars& v = plan.vars;
  const TIOTIFFCompression c = P.TIFF_Compression;
  const bool ccittAsked = c == ioTIFF_CCITT1D || c == ioTIFF_G3FAX1D || c == ioTIFF_G3FAX2D || c == ioTIFF_G4FAX;
  // The CCITT coders take black-and-white rows only; any other page keeps its own
  // layout under LZW (the record reports the change to the caller).
  if (ccittAsked && plan.W->PixelFormat() != ie1g) {
    P.TIFF_Compression = ioTIFF_LZW;
    plan.why = "is not black-and-white";
  }
  switch (P.TIFF_Compression) {
    case ioTIFF_UNCOMPRESSED: v.Compression = tcNone; break;
    case ioTIFF_CCITT1D: v.Compression = tcCCITTRLE; break;
    case ioTIFF_G3FAX1D: v.Compression = tcCCITTFax3; break;
    case ioTIFF_G3FAX2D: v.Compression = tcCCITTFax3; v.Flag2D = t4TwoDimensional; break;
    case ioTIFF_G4FAX: v.Compression = tcCCITTFax4; break;
    case ioTIFF_LZW:
      v.Compression = tcLZW;
      v.Predictor = 2;
      v.LZWCompFunc = P.TIFF_LZWCompFunc != nullptr ? P.TIFF_LZWCompFunc : TIFFLZWCompress;
      break;
    case ioTIFF_OLDJPEG: v.Compression = tcOJPEG; JPEGSettings(v, P); break;
    case ioTIFF_JPEG:
      v.Compression = tcJPEG;
      plan.grayJPEG = GrayLayout(plan, P) && (P.TIFF_JPEGColorSpace == ioJPEG_YCbCr ||
                                              P.TIFF_JPEGColorSpace == ioJPEG_GRAYLEV);
      JPEGSettings(v, P, plan.grayJPEG);
      break;
    case ioTIFF_PACKBITS: v.Compression = tcPackBits; break;
    case ioTIFF_ZIP:
    case ioTIFF_DEFLATE: v.Compression = tcDeflate; break;
    default: v.Compression = tcNone; break;
  }
  if (!IsCCITTCode(v.Compression)) return;
  plan.ccitt = true;
  v.Photometric = ioTIFF_WHITEISZERO;
}

// Horizontal differencing suits 8- and 16-bit samples of continuous-tone layouts
// (RGB, gray, CMYK), not palette indices or CIELab.
bool PredictorApplies(const TIEBitmap& W, const TTIFFWriteVars& v, const TIOParamsVals& P) {
  const TIOTIFFPhotometInterpret ph = v.Photometric;
  if (ph != ioTIFF_RGB && ph != ioTIFF_BLACKISZERO && ph != ioTIFF_CMYK) return false;
  const TIEPixelFormat f = W.PixelFormat();
  if (f == ie1g) return false;
  if (P.BitsPerSample == 8) return P.SamplesPerPixel == 1 || P.SamplesPerPixel == 3 || ph == ioTIFF_CMYK;
  return P.BitsPerSample == 16 && (f == ie16g || f == ie48RGB || f == ie24RGB);
}

// Alpha sample, predictor and the JPEG working format, once the layout is known.
void FinishPlan(TPagePlan& plan, const TIEBitmap& B, TIOParamsVals& P) {
  TTIFFWriteVars& v = plan.vars;
  const TIEBitmap* alpha = B.AlphaChannelOpt();
  if (IsJPEGCode(v.Compression)) {
    plan.problem = JPEGSizeProblem(plan.W->Width(), plan.W->Height());
    if (!plan.problem.empty()) {
      plan.ok = false;
      return;
    }
    // The JPEG coder takes 24-bit pages, gray ones as 8-bit gray; the tags follow that.
    const TIEPixelFormat rows = plan.grayJPEG ? ie8g : ie24RGB;
    if (plan.W->PixelFormat() != rows) UseConvertedCopy(plan, rows);
    if (!plan.ok) return;
    P.BitsPerSample = v.BitsPerSample = 8;
  }
  if (v.Predictor == 2 && (alpha != nullptr || !PredictorApplies(*plan.W, v, P))) v.Predictor = 0;
  // The alpha sample follows R, G, B rows of 8 or 16 bits, or 16-bit gray rows.
  const TIEPixelFormat wf = plan.W->PixelFormat();
  const bool rgbRows = (wf == ie24RGB || wf == ie48RGB) && v.Photometric == ioTIFF_RGB;
  const bool grayRows = wf == ie16g && v.Photometric == ioTIFF_BLACKISZERO && v.BitsPerSample == 16;
  const bool cmykRows = wf == ieCMYK && v.Photometric == ioTIFF_CMYK;
  if (alpha != nullptr && !alpha->Full() && (rgbRows || grayRows || cmykRows) && alpha->Width() == plan.W->Width() &&
      alpha->Height() == plan.W->Height() &&
      (v.Compression == tcNone || v.Compression == tcLZW || v.Compression == tcPackBits ||
       v.Compression == tcDeflate)) {
    v.Alpha = true;
    v.AlphaPlane = alpha;
    // 16-bit rows take the alpha as it was read when it is still the page's.
    if (wf == ie48RGB || wf == ie16g)
      if (const TIEBitmap* deep = B.DeepAlpha(); deep != nullptr && deep->Width() == plan.W->Width() &&
                                                  deep->Height() == plan.W->Height())
        v.AlphaPlane = deep;
  }
  if (plan.ccitt && !plan.copy) {
    if (plan.own == nullptr) UseConvertedCopy(plan, ie1g);  // a private copy to invert
    TIEBitmap& w = *plan.W;
    const std::int64_t bytes = (static_cast<std::int64_t>(w.Width()) + 7) / 8;
    for (int y = 0; y < w.Height(); ++y) {
      std::uint8_t* row = w.GetScanLine(y);
      for (std::int64_t i = 0; i < bytes; ++i) row[i] = static_cast<std::uint8_t>(~row[i]);
    }
  }
}

// Transparency lives in the R, G, B, A row layout: a gray or palette page with an
// alpha plane (a PNG with tRNS) is written that way rather than losing it. 16-bit
// colour and gray pages keep their depth, with a 16-bit alpha sample.
void UseAlphaLayout(TPagePlan& plan, TIOParamsVals& P) {
  const TIEBitmap* alpha = plan.W->AlphaChannelOpt();
  const TIEPixelFormat f = plan.W->PixelFormat();
  if (alpha == nullptr || alpha->Full() || f == ie1g || f == ieCMYK) return;
  if (f == ie16g) {
    P.SamplesPerPixel = 1;
    P.BitsPerSample = 16;
    P.TIFF_PhotometInterpret = ioTIFF_BLACKISZERO;
    return;
  }
  if (f != ie24RGB && f != ie48RGB) UseConvertedCopy(plan, ie24RGB);
  P.SamplesPerPixel = 3;
  P.BitsPerSample = f == ie48RGB ? 16 : 8;
  P.TIFF_PhotometInterpret = ioTIFF_RGB;
}

bool PlanPage(TPagePlan& plan, TIEBitmap& B, TIOParamsVals& P) {
  plan.W = &B;
  plan.asked = P.TIFF_Compression;
  const TIEPixelFormat f = B.PixelFormat();
  // Formats without a row layout of their own are written from 24 bits; Lab rows
  // only go out as Lab.
  if (f == ie32f || f == ie32RGB || (f == ieCIELab && P.TIFF_PhotometInterpret != ioTIFF_CIELAB))
    UseConvertedCopy(plan, ie24RGB);
  if (plan.ok) UseAlphaLayout(plan, P);
  if (plan.ok) AdjustRecord(plan, P);
  if (!plan.ok) return false;
  TTIFFWriteVars& v = plan.vars;
  v.Params = &P;
  v.FillOrder = P.TIFF_FillOrder;
  v.Quantizer = plan.quantizer.get();
  v.BitsPerSample = P.BitsPerSample;
  v.ZipLevel = ZipLevel(P.TIFF_ZIPCompression);
  v.StripThreads = P.TIFF_StripThreads;
  v.Photometric = WrittenPhotometric(P);
  ChooseCompression(plan, P);
  FinishPlan(plan, B, P);
  return plan.ok;
}

void FailPlan(const TPagePlan& plan, const TProgressRec& progress) {
  if (!plan.problem.empty()) return progress.Fail(ieeSizeLimit, plan.problem);
  progress.Fail(ieeOutOfMemory, "not enough memory to convert the page for writing");
}

// ----- Tags

void AddBitsPerSample(TTIFFDirBuilder& d, const TIEBitmap& W, const TTIFFWriteVars& v) {
  const TIOTIFFPhotometInterpret ph = v.Photometric;
  const auto many = [&](std::uint16_t bits, int n) {
    const std::uint16_t vals[5] = {bits, bits, bits, bits, bits};
    d.AddShorts(tagBitsPerSample, std::span<const std::uint16_t>(vals, static_cast<std::size_t>(n)));
  };
  switch (W.PixelFormat()) {
    case ie1g: d.AddShort(tagBitsPerSample, 1); break;
    case ie8p: case ie8g: d.AddShort(tagBitsPerSample, v.BitsPerSample); break;
    case ie16g:
      if (v.Alpha) many(16, 2);
      else d.AddShort(tagBitsPerSample, v.BitsPerSample);
      break;
    case ie24RGB:
      if (ph == ioTIFF_BLACKISZERO || ph == ioTIFF_RGBPALETTE) {
        d.AddShort(tagBitsPerSample, v.BitsPerSample);
      } else {
        many(8, ph == ioTIFF_CMYK || v.Alpha ? 4 : 3);
      }
      break;
    case ieCMYK: many(8, v.Alpha ? 5 : 4); break;
    case ieCIELab: many(8, 3); break;
    case ie48RGB: many(16, v.Alpha ? 4 : 3); break;
    default: break;
  }
}

void AddPhotometric(TTIFFDirBuilder& d, const TIEBitmap& W, TIOTIFFPhotometInterpret ph) {
  if (W.PixelFormat() == ie1g) {
    if (IsGray(ph)) d.AddShort(tagPhotometricInterpretation, ph == ioTIFF_WHITEISZERO ? 0 : 1);
    return;
  }
  int value = 2;
  switch (ph) {
    case ioTIFF_BLACKISZERO: value = 1; break;
    case ioTIFF_RGBPALETTE: value = 3; break;
    case ioTIFF_CMYK: value = 5; break;
    case ioTIFF_YCBCR: value = 6; break;
    case ioTIFF_CIELAB: value = 8; break;
    default: break;
  }
  d.AddShort(tagPhotometricInterpretation, value);
}

void AddSamplesPerPixel(TTIFFDirBuilder& d, const TIEBitmap& W, const TTIFFWriteVars& v) {
  const TIOTIFFPhotometInterpret ph = v.Photometric;
  int spp = 3;
  if (W.PixelFormat() == ie1g || ph == ioTIFF_BLACKISZERO || ph == ioTIFF_RGBPALETTE) {
    spp = 1;
  } else if (ph == ioTIFF_CMYK) {
    spp = 4;
  }
  if (v.Alpha) {
    ++spp;
    const std::uint16_t unassociated = 2;
    d.AddShorts(tagExtraSamples, std::span<const std::uint16_t>(&unassociated, 1));
  }
  d.AddShort(tagSamplesPerPixel, spp);
}

void AddMetadataTags(TTIFFDirBuilder& d, TIOParamsVals& P) {
  if (P.EXIF_Carried.Known) {
    WriteCarriedDirectories(d, P);
    return;
  }
  if (P.EXIF_HasEXIFData) {
    WriteEXIFDirectories(d, P);
    return;
  }
  d.AddAscii(tagImageDescription, P.TIFF_ImageDescription);
  d.AddRational(tagXResolution, P.DpiX());
  d.AddRational(tagYResolution, P.DpiY());
  d.AddShort(tagResolutionUnit, 2);
}

void AddImageTags(TTIFFDirBuilder& d, const TPagePlan& plan, const TIOParamsVals& P) {
  const TIEBitmap& W = *plan.W;
  const TTIFFWriteVars& v = plan.vars;
  d.AddLong(tagImageWidth, static_cast<std::uint32_t>(W.Width()));
  d.AddLong(tagImageLength, static_cast<std::uint32_t>(W.Height()));
  AddBitsPerSample(d, W, v);
  d.AddShort(tagCompression, v.Compression);
  AddPhotometric(d, W, v.Photometric);
  d.AddAscii(tagDocumentName, P.TIFF_DocumentName);
  if (plan.ccitt) {
    d.AddShort(tagFillOrder, v.FillOrder == 2 ? 2 : 1);
    d.AddShort(tagPlanarConfiguration, 1);
    d.AddShort(tagCleanFaxData, 0);
  }
}

void AddPageTags(TTIFFDirBuilder& d, const TPagePlan& plan, TIOParamsVals& P) {
  const TTIFFWriteVars& v = plan.vars;
  AddSamplesPerPixel(d, *plan.W, v);
  if (v.Predictor == 2) d.AddShort(tagPredictor, 2);
  d.AddAscii(tagPageName, P.TIFF_PageName);
  // RATIONAL is unsigned: a position left of or above the origin cannot be stored.
  if (P.TIFF_XPos > 0) d.AddRational(tagXPosition, P.TIFF_XPos);
  if (P.TIFF_YPos > 0) d.AddRational(tagYPosition, P.TIFF_YPos);
  // Each option tag belongs to its own coding; readers reject the other one.
  if (v.Compression == tcCCITTFax3) d.AddLong(tagT4Options, static_cast<std::uint32_t>(v.Flag2D));
  if (v.Compression == tcCCITTFax4) d.AddLong(tagT6Options, 0);
  if (plan.sampling[0] != 0) d.AddShorts(tagYCbCrSubSampling, std::span<const std::uint16_t>(plan.sampling, 2));
  d.AddLong(tagNewSubfileType, static_cast<std::uint32_t>(P.TIFF_NewSubfileType));
  if (P.TIFF_PageNumber >= 0 || P.TIFF_PageCount >= 0) {
    const std::uint16_t pn[2] = {static_cast<std::uint16_t>(P.TIFF_PageNumber),
                                 static_cast<std::uint16_t>(P.TIFF_PageCount)};
    d.AddShorts(tagPageNumber, pn);
  }
  std::vector<std::uint8_t> iptc;
  // IPTC read from a file goes back as it came, records and versions in their order.
  if (P.EXIF_Carried.Known && !P.IPTC_Info.UserChanged()) iptc = P.EXIF_Carried.IPTC;
  else P.IPTC_Info.SaveToStandardBuffer(iptc, false);
  const std::vector<std::uint8_t> photoshop = P.EXIF_Carried.Photoshop.empty() ? std::vector<std::uint8_t>{}
                                                                                : CarriedPhotoshop(P, false);
  if (!photoshop.empty())
    d.AddRaw(tagPhotoshop, ftBYTE, static_cast<std::uint32_t>(photoshop.size()), photoshop.data(),
             static_cast<std::int64_t>(photoshop.size()));
  if (!iptc.empty()) {
    iptc.resize((iptc.size() + 3) / 4 * 4, 0);  // LONG values: whole 4-byte units
    d.AddRaw(tagIPTC, ftLONG, static_cast<std::uint32_t>(iptc.size() / 4), iptc.data(),
             static_cast<std::int64_t>(iptc.size()));
  }
  if (!P.XMP_Info.empty()) d.AddByteString(tagXMP, XMPWithExtension(P.XMP_Info, P.JPEG_MarkerList));
  if (P.HasImagingAnnot() && !P.ImagingAnnot().IsEmpty()) {
    const std::vector<std::uint8_t>& a = P.ImagingAnnot().SaveToStandardBuffer();
    d.AddRaw(tagImagingAnnotations, ftBYTE, static_cast<std::uint32_t>(a.size()), a.data(),
             static_cast<std::int64_t>(a.size()));
  }
  if (P.HasInputICCProfile() && P.InputICCProfile().IsValid() && !P.InputICCProfile().IsApplied()) {
    const std::vector<std::uint8_t>& icc = P.InputICCProfile().Raw();
    d.AddRaw(tagICCProfile, ftUNDEFINED, static_cast<std::uint32_t>(icc.size()), icc.data(),
             static_cast<std::int64_t>(icc.size()));
  }
  if (v.Photometric == ioTIFF_RGBPALETTE && !plan.palette.empty()) {
    const std::size_t n = plan.palette.size();
    std::vector<std::uint16_t> map(3 * n);
    for (std::size_t i = 0; i < n; ++i) {
      map[i] = static_cast<std::uint16_t>(plan.palette[i].r * 257);
      map[n + i] = static_cast<std::uint16_t>(plan.palette[i].g * 257);
      map[2 * n + i] = static_cast<std::uint16_t>(plan.palette[i].b * 257);
    }
    d.AddShorts(tagColorMap, map);
  }
}

void WriteHeader(TStream& stream, std::int64_t at, std::uint64_t ifd, bool big, bool* aborting) {
  std::uint8_t h[16] = {0x49, 0x49, 42, 0, 0, 0, 0, 0};
  if (big) {
    h[2] = 43;
    h[4] = 8;
    PutLE64(h + 8, ifd);
  } else {
    PutLE32(h + 4, static_cast<std::uint32_t>(ifd));
  }
  stream.Seek(at, soBeginning);
  CheckedWrite(stream, h, big ? 16 : 8, aborting);
}

// Everything of the page up to its directory; false when the page was given up.
bool WritePageBody(TStream& stream, TIEBitmap* bitmap, TPagePlan& plan, TTIFFDirBuilder& d,
                   TProgressRec& progress, TIOParamsVals& P, const TTIFFCodedStrips* coded) {
  AddMetadataTags(d, P);
  if (bitmap != nullptr && !d.Aborted()) {
    AddImageTags(d, plan, P);
    const TIEDataAccess access = plan.W->Access();
    plan.W->SetAccess(iedRead);
    if (!d.Aborted()) {
      if (plan.vars.Compression == tcOJPEG) {
        TIFFWriteOldJPEG(stream, *plan.W, d, plan.vars, progress);
      } else {
        WriteTIFFStrips(stream, *plan.W, d, progress, plan.vars, coded);
      }
    }
    plan.W->SetAccess(access);
  }
  if (d.Aborted()) return false;
  if (bitmap != nullptr) AddPageTags(d, plan, P);
  return !d.Aborted();
}

// Makes sure the progress record points at a flag for the duration of a call.
class TAbortFlagGuard {
public:
  explicit TAbortFlagGuard(TProgressRec& p) : fProgress(p), fWasNull(p.Aborting == nullptr) {
    if (fWasNull) fProgress.Aborting = &fLocal;
  }
  ~TAbortFlagGuard() {
    if (fWasNull) fProgress.Aborting = nullptr;
  }
  TAbortFlagGuard(const TAbortFlagGuard&) = delete;
  TAbortFlagGuard& operator=(const TAbortFlagGuard&) = delete;

private:
  TProgressRec& fProgress;
  bool fWasNull;
  bool fLocal = false;
};

// Why FindTIFFInsertLink found no place for the page in the file at start.
void RefuseInsert(TStream& stream, std::int64_t start, int index, TProgressRec& progress) {
  std::uint8_t head[2] = {};
  stream.Seek(start, soBeginning);
  const bool bigEndian = stream.ReadExact(head, 2) && head[0] == 'M' && head[1] == 'M';
  stream.Seek(start, soBeginning);
  if (index < 0) return progress.Fail(ieeInternal, "page position " + std::to_string(index) + " is not valid");
  if (bigEndian) return progress.Fail(ieeUnsupported, "pages can only be added to little-endian TIFF files");
  progress.Fail(ieeDamaged, "the file to add the page to is not a TIFF file or its page chain is damaged");
}

}  // namespace

struct TTIFFPreparedPage {
  TPagePlan plan;
  TTIFFCodedStrips strips;
};

void TTIFFPreparedPageDeleter::operator()(TTIFFPreparedPage* p) const { delete p; }

namespace {

// The layout tags of the directory the writer would write for the plan.
TTIFFLayout PlannedLayout(const TPagePlan& plan, TIOParamsVals& P) {
  TMemoryStream scratch;
  bool aborting = false;
  TTIFFDirBuilder d(scratch, &aborting);
  AddImageTags(d, plan, P);
  AddPageTags(d, plan, P);
  TTIFFEnv env(&scratch, true, 0);
  env.IFD = ClassicEntries(d.Entries());
  env.NumTags = static_cast<std::uint16_t>(env.IFD.size());
  return TIFFLayoutOf(env);
}

bool Lossless(std::int64_t compression) {
  return compression == 1 || compression == 2 || compression == 3 || compression == 4 || compression == 5 ||
         compression == 32773 || compression == 32946;
}

}  // namespace

namespace {

// A JPEG file's stream as the page's one strip: the page keeps the decoded samples
// (gray or YCbCr with its own sampling) rather than what a fresh coding would choose.
TTIFFPreparedPagePtr PrepareJPEGPageCopy(TIEBitmap& bitmap, TIOParamsVals& params, TTIFFCodedPage& source) {
  const bool gray = source.Layout[tagSamplesPerPixel][0] == 1;
  const TIEBitmap* alpha = bitmap.AlphaChannelOpt();
  const TIOJPEGColorspace cs = params.TIFF_JPEGColorSpace;
  if (source.Width != bitmap.Width() || source.Height != bitmap.Height() || source.Strips.Strips.size() != 1 ||
      params.TIFF_Compression != ioTIFF_JPEG || bitmap.PixelFormat() != (gray ? ie8g : ie24RGB) ||
      (alpha != nullptr && !alpha->Full()) || !(cs == ioJPEG_YCbCr || (gray && cs == ioJPEG_GRAYLEV)) ||
      (params.HasInputICCProfile() && params.InputICCProfile().IsApplied()) ||
      !TTIFFStripEncoder::Available(tcJPEG, nullptr))
    return nullptr;
  TTIFFPreparedPagePtr page(new TTIFFPreparedPage);
  TPagePlan& plan = page->plan;
  plan.copy = true;
  plan.asked = params.TIFF_Compression;
  plan.W = &bitmap;
  TTIFFWriteVars& v = plan.vars;
  v.Params = &params;
  v.Compression = tcJPEG;
  v.BitsPerSample = 8;
  v.FillOrder = params.TIFF_FillOrder;
  v.Photometric = gray ? ioTIFF_BLACKISZERO : ioTIFF_YCBCR;
  if (!gray) std::copy(source.Sampling, source.Sampling + 2, plan.sampling);
  params.BitsPerSample = 8;
  params.SamplesPerPixel = gray ? 1 : 3;
  params.TIFF_PhotometInterpret = v.Photometric;
  page->strips = std::move(source.Strips);
  return page;
}

}  // namespace

TTIFFPreparedPagePtr PrepareTIFFPageCopy(TIEBitmap& bitmap, TIOParamsVals& params, TTIFFCodedPage& source) {
  if (source.FromJPEG) return PrepareJPEGPageCopy(bitmap, params, source);
  if (source.Width != bitmap.Width() || source.Height != bitmap.Height() || source.Orientation != 1 ||
      bitmap.PixelFormat() == ienull || source.Layout[tagPhotometricInterpretation][0] < 0 ||
      source.Layout[tagColorMap][0] != 0 ||
      !Lossless(source.Layout[tagCompression][0]))
    return nullptr;
  // A refused copy leaves the record as it was, for the write that codes the rows.
  const std::int32_t bps = params.BitsPerSample, spp = params.SamplesPerPixel;
  const TIOTIFFPhotometInterpret ph = params.TIFF_PhotometInterpret;
  const TIOTIFFCompression c = params.TIFF_Compression;
  TTIFFPreparedPagePtr page(new TTIFFPreparedPage);
  TPagePlan& plan = page->plan;
  plan.copy = true;
  if (PlanPage(plan, bitmap, params) && !plan.vars.Alpha && PlannedLayout(plan, params) == source.Layout) {
    page->strips = std::move(source.Strips);
    return page;
  }
  params.BitsPerSample = bps;
  params.SamplesPerPixel = spp;
  params.TIFF_PhotometInterpret = ph;
  params.TIFF_Compression = c;
  return nullptr;
}

TTIFFPreparedPagePtr PrepareTIFFPage(TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress) {
  TAbortFlagGuard guard(progress);
  if (bitmap.Width() <= 0 || bitmap.Height() <= 0 || bitmap.PixelFormat() == ienull) {
    progress.Fail(ieeUnsupported, "an empty page cannot be written");
    return nullptr;
  }
  TTIFFPreparedPagePtr page(new TTIFFPreparedPage);
  TPagePlan& plan = page->plan;
  if (!PlanPage(plan, bitmap, params)) {
    FailPlan(plan, progress);
    return nullptr;
  }
  if (!TTIFFStripEncoder::Available(plan.vars.Compression, plan.vars.LZWCompFunc)) {
    progress.Fail(ieeUnsupported, "unsupported compression " + std::to_string(plan.vars.Compression));
    return nullptr;
  }
  if (plan.vars.Compression == 6) return nullptr;
  const TIEDataAccess access = plan.W->Access();
  plan.W->SetAccess(iedRead);
  const bool ok = EncodeTIFFStrips(*plan.W, plan.vars, progress, page->strips);
  plan.W->SetAccess(access);
  if (!ok) return nullptr;
  return page;
}

namespace {

// Bytes of the page's strips when they are known before writing (coded already, or
// uncompressed rows); 0 when only the coder can tell.
std::int64_t KnownDataBytes(const TPagePlan& plan, const TTIFFPreparedPage* prepared) {
  if (plan.W == nullptr) return 0;
  std::int64_t n = 0;
  if (prepared != nullptr) {
    for (const auto& strip : prepared->strips.Strips) n += static_cast<std::int64_t>(strip.size());
    return n;
  }
  if (plan.vars.Compression != tcNone) return 0;
  return TIFFRowLayout(*plan.W, plan.vars).RowBytes * plan.W->Height();
}

// Whether a failed classic write stopped at the classic limit (rather than at a
// coder or the disk).
bool StoppedAtClassicLimit(TStream& stream, const TProgressRec& progress) {
  if (stream.ErrorCode() != 0) return false;
  if (progress.Error != nullptr && *progress.Error && !progress.Error->Recovered)
    return progress.Error->Cause == ieeSizeLimit;
  return stream.Position() > TIFFClassicLimit() - (1 << 20);
}

// The file at start becomes BigTIFF and link is found again in its new chain.
bool MakeBig(TStream& stream, std::int64_t start, int index, TTIFFLink& link, TProgressRec& progress) {
  if (!ConvertTIFFToBig(stream, start, progress)) return false;
  stream.Seek(start, soBeginning);
  const bool found = FindTIFFInsertLink(stream, index, link);
  stream.Seek(start, soBeginning);
  if (!found) progress.Fail(ieeInternal, "the page chain was lost turning the file into BigTIFF");
  return found;
}

// One attempt at the page in the given form: body, directory and the link (or
// header) that makes it part of the file. The directory's position, or -1.
std::int64_t WritePageAs(TStream& stream, bool insert, bool big, TIEBitmap* bitmap, TPagePlan& plan,
                         const TTIFFLink& link, std::int64_t headerPos, TProgressRec& progress, TIOParamsVals& params,
                         const TTIFFCodedStrips* coded) {
  bool* aborting = progress.Aborting;
  if (insert) {
    stream.Seek(0, soEnd);
  } else {
    stream.Seek(headerPos, soBeginning);
    const std::uint8_t zeros[16] = {};
    CheckedWrite(stream, zeros, big ? 16 : 8, aborting);
  }
  TTIFFDirBuilder d(stream, aborting, big);
  if (!WritePageBody(stream, bitmap, plan, d, progress, params, coded)) return -1;
  const std::int64_t dir = WriteDirectory(stream, d.Entries(), insert ? link.Target : 0, big, aborting);
  if (dir < 0 || progress.IsAborting()) return -1;
  const std::int64_t end = stream.Position();
  if (insert) {
    // The directory is complete before the one link that makes it part of the chain.
    std::uint8_t b[8];
    PutLE64(b, static_cast<std::uint64_t>(dir));
    stream.Seek(link.Position, soBeginning);
    CheckedWrite(stream, b, big ? 8 : 4, aborting);
  } else {
    WriteHeader(stream, headerPos, static_cast<std::uint64_t>(dir), big, aborting);
  }
  stream.Seek(end, soBeginning);
  return progress.IsAborting() ? -1 : dir;
}

int WritePage(TStream& stream, bool insert, TIEBitmap* bitmap, TProgressRec& progress, TIOParamsVals& params,
              TTIFFLink* chainEnd, TTIFFPreparedPage* prepared, bool& big, TTIFFWriteReport* report) {
  if (bitmap != nullptr && (bitmap->Width() <= 0 || bitmap->Height() <= 0 || bitmap->PixelFormat() == ienull)) {
    progress.Fail(ieeUnsupported, "an empty page cannot be written");
    return 0;
  }
  const std::int64_t start = stream.Position();
  TTIFFLink link;
  const bool known = insert && chainEnd != nullptr && chainEnd->Position > 0 &&
                     params.TIFF_ImageIndex >= chainEnd->PageCount;
  if (known) {
    link = *chainEnd;
  } else if (insert) {
    const bool found = FindTIFFInsertLink(stream, params.TIFF_ImageIndex, link);
    stream.Seek(start, soBeginning);
    if (!found) {
      RefuseInsert(stream, start, params.TIFF_ImageIndex, progress);
      return 0;
    }
  }
  TPagePlan fresh;
  TPagePlan& plan = prepared != nullptr && bitmap != nullptr ? prepared->plan : fresh;
  if (bitmap != nullptr && prepared == nullptr && !PlanPage(plan, *bitmap, params)) {
    FailPlan(plan, progress);
    return 0;
  }
  if (bitmap != nullptr && prepared == nullptr && !TTIFFStripEncoder::Available(plan.vars.Compression, plan.vars.LZWCompFunc)) {
    progress.Fail(ieeUnsupported, plan.vars.Compression == 5 ? std::string("no LZW coder is installed")
                                                             : "unsupported compression " +
                                                                   std::to_string(plan.vars.Compression));
    return 0;
  }
  const std::int64_t sizeBefore = stream.Size();
  const std::int64_t pageStart = insert ? sizeBefore : start;
  const bool mayGrow = !params.TIFF_ClassicOnly;
  big = insert && link.Big;
  const bool wasBig = big;
  // A page known to pass the classic limit turns the file into BigTIFF at once
  // rather than after a write given up at the limit.
  const std::int64_t data = bitmap != nullptr ? KnownDataBytes(plan, prepared) : 0;
  const bool willPass = data > 0 && pageStart + data + (64 << 10) > TIFFClassicLimit();
  if (!big && mayGrow && willPass) {
    if (insert && !MakeBig(stream, start, params.TIFF_ImageIndex, link, progress)) {
      stream.Truncate(sizeBefore);
      return 0;
    }
    big = true;
  }
  const TTIFFCodedStrips* coded = prepared != nullptr ? &prepared->strips : nullptr;
  std::int64_t dir = WritePageAs(stream, insert, big, bitmap, plan, link, start, progress, params, coded);
  if (dir < 0 && !big && mayGrow && StoppedAtClassicLimit(stream, progress)) {
    // Nothing links to what the given-up page wrote: it is cut off and the page
    // written again into the file in BigTIFF form.
    stream.Truncate(std::max(sizeBefore, pageStart));
    *progress.Aborting = false;
    if (progress.Error != nullptr) progress.Error->Clear();
    if (insert && !MakeBig(stream, start, params.TIFF_ImageIndex, link, progress)) {
      stream.Truncate(sizeBefore);
      return 0;
    }
    big = true;
    dir = WritePageAs(stream, insert, big, bitmap, plan, link, start, progress, params, coded);
  }
  if (dir < 0 || progress.IsAborting()) {
    // What a refused insertion wrote links nowhere; it is not left in the file either.
    if (insert) stream.Truncate(sizeBefore);
    return 0;
  }
  const std::int64_t end = stream.Position();
  // A buffered stream may only now find that the disk refuses the page.
  if (!stream.Flush()) progress.Fail(ieeIO, IEErrnoText(stream.ErrorCode() != 0 ? stream.ErrorCode() : ENOSPC));
  if (progress.IsAborting()) return 0;
  const int pages = insert ? link.PageCount + 1 : 1;
  if (report != nullptr && bitmap != nullptr) *report = {plan.asked, params.TIFF_Compression, plan.why};
  if (chainEnd != nullptr) {
    // Only an appended page (or a new file) is the chain's new end; a file turned
    // BigTIFF has moved its end as well.
    if (!insert || link.Target == 0) {
      chainEnd->Position = end - (big ? 8 : 4);  // the directory's next offset closes it
      chainEnd->Target = 0;
    } else if (big && !chainEnd->Big) {
      chainEnd->Position = 0;  // unknown: the next append walks the new chain
    }
    chainEnd->PageCount = pages;
    if (big && !chainEnd->Big && !(insert && wasBig)) chainEnd->MadeBig = true;
    chainEnd->Big = big;
  }
  return pages;
}

}  // namespace

int WriteTIFFPage(TStream& stream, bool insert, TIEBitmap* bitmap, TProgressRec& progress,
                  TIOParamsVals& params, TTIFFLink* chainEnd, TTIFFPreparedPage* prepared,
                  TTIFFWriteReport* report) {
  TAbortFlagGuard guard(progress);
  bool big = false;
  if (report != nullptr) *report = {params.TIFF_Compression, params.TIFF_Compression, {}};
  const int result = WritePage(stream, insert, bitmap, progress, params, chainEnd, prepared, big, report);
  // Coders and the directory writer report through the flag alone: a refused
  // write, else the 32-bit offsets running out, is why they stopped.
  ReportStreamFailure(stream, progress);
  if (progress.IsAborting() && !big && stream.Position() > TIFFClassicLimit() - (1 << 20))
    progress.Fail(ieeSizeLimit, kTIFFPassesLimit);
  if (progress.IsAborting()) progress.Fail(ieeCodec, "the strip coder gave up");  // only when nothing was said
  return result;
}

}  // namespace quire
