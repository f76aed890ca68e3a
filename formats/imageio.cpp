/*
 * Routes loads, saves, inserts and format probes of TIFF, JPEG and PNG through TIEImageIO to the
 * codec functions, with the format picked from the file's content first and its extension second.
 * Every operation shares the object's fAborting, fError and fParams: BeginWork sets fAborting to
 * true and clears the error, each path sets it back to false only once it reaches the codec, and
 * ReportStreamFailure and FinishWork close the work. The stream savers leave FinishWork to their
 * file wrappers. A TIFF chain cache keyed on file identity lets repeated TIFF loads of an
 * unchanged file reuse their chain.
 */
#include "formats/imageio.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "codecs/jpeg/jpeg_copy.h"
#include "codecs/jpeg/jpegcodec.h"
#include "formats/jpeg_meta.h"
#include "io/outfile.h"
#include "raster/convert.h"
#include "codecs/png/pngcodec.h"
#include "tiff/exif_block.h"
#include "tiff/exif_carry.h"
#include "tiff/tiffinsert.h"
#include "tiff/tiffread.h"
#include "tiff/tiffwrite.h"

namespace quire {

namespace {

std::string LowerCase(std::string t) {
  // The unsigned char parameter keeps std::tolower away from negative char values, which it does
  // not accept.
  std::transform(t.begin(), t.end(), t.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return t;
}

// Lower-cased extension with its dot, "" when the name has none.
std::string ExtensionOf(const std::string& fileName) {
  // Only '/' counts as a separator: "dir.v2/file" has its last dot before the slash and gives "",
  // while "Photo.JPG" gives ".jpg".
  const std::size_t slash = fileName.rfind('/');
  const std::size_t dot = fileName.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
  return LowerCase(fileName.substr(dot));
}

bool FileExists(const std::string& fileName) {
  struct stat st {};
  // Only regular files count, so directories and devices are reported as missing; an empty name
  // never reaches stat.
  return !fileName.empty() && ::stat(fileName.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool HasUrlScheme(const std::string& name) {
  const std::size_t p = name.find("://");
  if (p == std::string::npos || p == 0) return false;
  return std::all_of(name.begin(), name.begin() + static_cast<std::ptrdiff_t>(p),
                     [](unsigned char c) { return std::isalpha(c) != 0; });
}

bool IsVideoExtension(const std::string& ext) {
  // ext comes from ExtensionOf, so it is already lower-cased and keeps its dot.
  return ext == ".avi" || ext == ".mpe" || ext == ".mpg" || ext == ".mpeg" || ext == ".wmv";
}

// Read-buffer sizes for TIEBufferedReadStream; ParamsFromStream uses the TIFF size for every
// format.
constexpr std::int64_t kTIFFBuffer = 8192;
constexpr std::int64_t kJPEGBuffer = 65536;

// Fields a reader of another format would leave behind from the previous file.
void ResetForeignPageFields(TIOParamsVals& p, int fileType) {
  // Each format resets the fields of the other formats: TIFF and PNG reset the JPEG fields, and
  // JPEG and PNG reset the TIFF fields, so a PNG load clears both.
  if (fileType == ioTIFF || fileType == ioPNG) {
    p.JPEG_ColorSpace = ioJPEG_YCbCr;
    p.JPEG_CromaSubsampling = ioJPEG_HIGH;
  }
  if (fileType == ioJPEG || fileType == ioPNG) {
    p.SetTIFF_Orientation(1);
    p.TIFF_PhotometInterpret = ioTIFF_RGB;
    p.TIFF_PageNumber = -1;
    p.TIFF_PageCount = -1;
    p.TIFF_NewSubfileType = 0;
    p.TIFF_XPos = 0;
    p.TIFF_YPos = 0;
  }
}

void FixResolution(TIOParamsVals& p) {
  // A resolution of 0 or 1 becomes 300. The JPEG paths test for 1 x 1 before this call, while that
  // value is still the one that was read.
  if (p.DpiX() < 2) p.SetDpiX(300);
  if (p.DpiY() < 2) p.SetDpiY(300);
}

}  // namespace

// ---- registry ----------------------------------------------------------------------

const std::vector<TIEFileFormatInfo>& IEFileFormats() {
  // A function-local static, built once on first use; the pointers that IEFileFormatByExtension
  // returns into it stay valid for the rest of the program.
  static const std::vector<TIEFileFormatInfo> formats = {
      {ioTIFF, "TIFF Bitmap", "TIF;TIFF;FAX;G3N;G3F;XIF", true},
      {ioGIF, "CompuServe Bitmap", "GIF", true},
      {ioJPEG, "JPEG Bitmap", "JPG;JPEG;JPE;JIF", true},
      {ioPCX, "PaintBrush", "PCX", true},
      {ioBMP, "Windows Bitmap", "BMP;DIB;RLE", true},
      {21, "Raw Bitmap", "", true},
      {ioICO, "Windows Icon", "ICO", true},
      {ioCUR, "Windows Cursor", "CUR", true},
      {ioPNG, "Portable Network Graphics", "PNG", true},
      {28, "DICOM Bitmap", "DCM;DIC;DICOM;V2", true},
      {9, "Windows Metafile", "WMF", true},
      {10, "Enhanced Windows Metafile", "EMF", true},
      {11, "Targa Bitmap", "TGA;TARGA;VDA;ICB;VST;PIX", true},
      {12, "Portable Pixmap, GrayMap, BitMap", "PXM;PPM;PGM;PBM", true},
      {16, "Wireless Bitmap", "WBMP", true},
      {13, "JPEG2000", "JP2", true},
      {14, "JPEG2000 Code Stream", "J2K;JPC;J2C", true},
      {17, "PostScript Level 2", "PS;EPS", true},
      {18, "Adobe PDF", "PDF", true},
      {19, "Multipage PCX", "DCX", true},
      {ioRAW, "Camera RAW", "CRW;CR2;NEF;RAW;PEF;RAF;X3F;BAY;ORF;SRF;MRW;DCR;SR2", true},
      {24, "Photoshop PSD", "PSD", true},
      {25, "Vectorial objects", "IEV", true},
      {26, "Layers", "LYR", true},
      {27, "Layers and objects", "ALL", true},
      {ioHDP, "Microsoft HD Photo", "WDP;HDP;JXR", true},
  };
  return formats;
}

const TIEFileFormatInfo* IEFileFormatByExtension(const std::string& ext) {
  std::string e = LowerCase(ext);
  // Matching ignores case and accepts the extension with or without its dot; "" and "." both give
  // nullptr.
  if (!e.empty() && e[0] == '.') e.erase(0, 1);
  if (e.empty()) return nullptr;
  for (const auto& f : IEFileFormats()) {
    std::size_t start = 0;
    // The <= bound also checks the segment after the last ';'. An entry whose list is "" yields
    // one empty segment, which can never match, because an empty e has already returned; the first
    // entry in table order wins.
    while (start <= f.Extensions.size()) {
      std::size_t end = f.Extensions.find(';', start);
      if (end == std::string::npos) end = f.Extensions.size();
      if (LowerCase(f.Extensions.substr(start, end - start)) == e) return &f;
      start = end + 1;
    }
  }
  return nullptr;
}

// ---- object ------------------------------------------------------------------------

TIEImageIO::TIEImageIO(TIEBitmap* bitmap) : fBitmap(bitmap), fParams(std::make_unique<TIOParamsVals>(this)) {}

TIEImageIO::~TIEImageIO() = default;

TProgressRec TIEImageIO::MakeProgress() {
  TProgressRec p;
  // The record points back at fAborting and fError and captures this, so codecs report through
  // this object, and the record must not outlive it.
  p.fOnProgress = [this](void*, int percent) { OnIntProgress(percent); };
  p.Sender = this;
  p.Aborting = &fAborting;
  p.Error = &fError;
  return p;
}

void TIEImageIO::BeginWork() {
  // The flag stays true until an operation reaches its codec and clears it, so any early return
  // afterwards reads as an aborted operation.
  fAborting = true;
  fError.Clear();
  fTIFFReport = TTIFFWriteReport{};
}

std::unique_ptr<TIEWideFileStream> TIEImageIO::OpenFile(const std::string& fileName, std::uint32_t mode) {
  try {
    return std::make_unique<TIEWideFileStream>(fileName, mode);
  } catch (const EStreamError& e) {
    // The error is recorded before the rethrow, and the caller's FinishWork is skipped because the
    // exception leaves it.
    fAborting = true;
    fError.Set(ieeIO, e.Errno() != 0 ? IEErrnoText(e.Errno()) : std::string(e.what()));
    throw;
  }
}

void TIEImageIO::OnIntProgress(int percent) {
  if (OnProgress) OnProgress(this, percent);
}

void TIEImageIO::FinishWork() {
  // Progress reaches 100 before OnFinishWork runs, including on failed and unsupported operations.
  OnIntProgress(100);
  if (OnFinishWork) OnFinishWork();
}

// ---- loads -------------------------------------------------------------------------

int TIEImageIO::ContentFormat(const std::string& fileName) {
  if (!FileExists(fileName)) return ioUnknown;
  try {
    TIEWideFileStream file(fileName, fmOpenRead | fmShareDenyWrite);
    // Any exception while opening or probing gives ioUnknown rather than propagating.
    return ProbeStreamFormat(file);
  } catch (const std::exception&) {
    return ioUnknown;
  }
}

void TIEImageIO::LoadFromFile(const std::string& fileName, int imageFormat) {
  if (fBitmap == nullptr) return;
  const std::string ext = ExtensionOf(fileName);
  if (fileName.empty() || HasUrlScheme(fileName) || IsVideoExtension(ext)) {
    // URLs and video frames are handled by loaders outside this system.
    BeginWork();
    fError.Set(ieeUnsupported, fileName.empty() ? "no file name" : "URLs and video files are not read here");
    FinishWork();
    return;
  }
  int format = imageFormat;
  if (format <= 0) {
    // The content decides (a PNG named .jpg is a PNG); the name only when the
    // content is none of the formats read here.
    format = ContentFormat(fileName);
    if (format != ioTIFF && format != ioJPEG && format != ioPNG) {
      const TIEFileFormatInfo* info = IEFileFormatByExtension(ext);
      format = info != nullptr ? info->FileType : 0;
    }
  }
  // A format found only through the registry, other than these three, ends in the error branch.
  switch (format) {
    case ioTIFF: LoadFromFileTIFF(fileName); break;
    case ioJPEG: LoadFromFileJpeg(fileName); break;
    case ioPNG: LoadFromFilePNG(fileName); break;
    default:
      BeginWork();
      fError.Set(ieeNotImage, "unsupported file type \"" + ext + "\"");
      FinishWork();
  }
}

TTIFFChain* TIEImageIO::CachedChain(const std::string& fileName, int fd) {
  struct stat st {};
  // A failed fstat gives no chain, so the TIFF reader runs without the cache.
  if (::fstat(fd, &st) != 0) return nullptr;
  TChainCache& c = fChainCache;
  // Nanoseconds since the epoch: 1 s plus 5 ns gives 1000000005. Together with path, device, inode
  // and size, it decides whether the cached chain still describes this file.
  const std::int64_t mtime = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  const bool same = c.Chain.Known && c.Path == fileName && c.Device == static_cast<std::uint64_t>(st.st_dev) &&
                    c.Inode == static_cast<std::uint64_t>(st.st_ino) &&
                    c.Size == static_cast<std::uint64_t>(st.st_size) && c.ModifiedNs == mtime;
  // Any difference, or a chain not yet marked Known, replaces the cache with an empty chain. The
  // returned pointer is into fChainCache and is the same member after the replacement.
  if (!same) {
    c = TChainCache{fileName, static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                    static_cast<std::uint64_t>(st.st_size), mtime, TTIFFChain{}};
  }
  return &c.Chain;
}

int TIEImageIO::LoadFromFileTIFF(const std::string& fileName) {
  fError.Clear();
  const auto file = OpenFile(fileName, fmOpenRead | fmShareDenyWrite);
  // file stays alive until LoadTIFF returns, because the unique_ptr is held across the call.
  return LoadTIFF(*file, fileName, CachedChain(fileName, file->Handle()));
}

int TIEImageIO::LoadTIFF(TStream& source, const std::string& fileName, TTIFFChain* chain) {
  // Unlike the JPEG and PNG loads, no BeginWork here: the error is cleared directly, and
  // fTIFFReport keeps the last save's values.
  fError.Clear();
  int pageCount = 0;
  {
    TIEBufferedReadStream stream(&source, kTIFFBuffer);
    fAborting = false;
    TProgressRec progress = MakeProgress();
    TIOParamsVals& p = *fParams;
    p.ResetInfo();
    ResetForeignPageFields(p, ioTIFF);
    if (fBitmap != nullptr) fBitmap->RemoveAlphaChannel();
    std::unique_ptr<TIEBitmap> alpha;
    TTIFFReadOptions options;
    options.Chain = chain;
    options.VerifyOnly = VerifyOnly;
    // ParamsFromStream calls the same reader with true and no bitmap.
    ReadTIFFPage(fBitmap, stream, pageCount, &alpha, false, progress, &p, options);
    ReportStreamFailure(stream, progress);
    FixResolution(p);
    NoteCarriedReadState(p);
    // A separate alpha page is attached only when it matches the main page's size exactly;
    // otherwise it is dropped.
    if (alpha && fBitmap != nullptr && !fBitmap->IsEmpty() && alpha->Width() == fBitmap->Width() &&
        alpha->Height() == fBitmap->Height()) {
      fBitmap->AlphaChannel()->AssignImage(*alpha);
      fBitmap->AlphaChannel()->SyncFull();
    }
  }
  fParams->FileType = ioTIFF;
  fParams->FileName = fileName;
  FinishWork();
  return pageCount;
}

void TIEImageIO::LoadFromFileJpeg(const std::string& fileName) {
  BeginWork();
  // BeginWork also runs again in LoadJpeg; this call makes sure that a missing bitmap still ends
  // with FinishWork.
  if (fBitmap == nullptr) return FinishWork();
  const auto file = OpenFile(fileName, fmOpenRead | fmShareDenyWrite);
  LoadJpeg(*file, fileName);
}

void TIEImageIO::LoadJpeg(TStream& source, const std::string& fileName) {
  BeginWork();
  if (fBitmap != nullptr) {
    TIOParamsVals& p = *fParams;
    p.ResetInfo();
    ResetForeignPageFields(p, ioJPEG);
    TIEBufferedReadStream stream(&source, kJPEGBuffer, true);
    fAborting = false;
    fBitmap->RemoveAlphaChannel();
    TProgressRec progress = MakeProgress();
    ReadJPEGStream(stream, fBitmap, p, progress, false);
    ReportStreamFailure(stream, progress);
    // The last argument is true only when the file stated exactly 1 x 1 dpi, tested before
    // FixResolution can change it.
    TakeJPEGMetadata(p, fBitmap, !fAborting, p.DpiX() == 1 && p.DpiY() == 1);
    FixResolution(p);
    NoteCarriedReadState(p);
    p.FileName = fileName;
    p.FileType = ioJPEG;
  }
  FinishWork();
}

void TIEImageIO::LoadFromFilePNG(const std::string& fileName) {
  BeginWork();
  if (fBitmap == nullptr) return FinishWork();
  const auto file = OpenFile(fileName, fmOpenRead | fmShareDenyWrite);
  LoadPNG(*file, fileName);
}

void TIEImageIO::LoadPNG(TStream& source, const std::string& fileName) {
  BeginWork();
  if (fBitmap != nullptr) {
    TIOParamsVals& p = *fParams;
    p.ResetInfo();
    ResetForeignPageFields(p, ioPNG);
    fAborting = false;
    // The background is set before the reader runs.
    p.SetPNG_Background(Background);
    fBitmap->RemoveAlphaChannel();
    TProgressRec progress = MakeProgress();
    // PNG reads source directly, with no TIEBufferedReadStream in between.
    ReadPNGStream(source, fBitmap, p, progress, false);
    ReportStreamFailure(source, progress);
    TakeJPEGMetadata(p, fBitmap, !fAborting, false);  // the eXIf block, kept as an EXIF segment
    FixResolution(p);
    NoteCarriedReadState(p);
    p.FileName = fileName;
    p.FileType = ioPNG;
  }
  FinishWork();
}

void TIEImageIO::LoadFromStream(TStream& stream, const std::string& fileName, int format, TTIFFChain* chain) {
  if (fBitmap == nullptr) return;
  // The stream is rewound, so the image must start at offset 0 of a seekable stream. A null bitmap
  // returns without BeginWork or FinishWork.
  stream.SetPosition(0);
  switch (format) {
    case ioTIFF: LoadTIFF(stream, fileName, chain); break;
    case ioJPEG: LoadJpeg(stream, fileName); break;
    case ioPNG: LoadPNG(stream, fileName); break;
    default:
      BeginWork();
      fError.Set(ieeNotImage, "unsupported file type \"" + ExtensionOf(fileName) + "\"");
      FinishWork();
  }
}

void TIEImageIO::ParamsFromFile(const std::string& fileName) {
  try {
    // verifyExtension is true, so a name that disagrees with the content gives ioUnknown. That
    // value reaches ParamsFromStream's default branch and is reported as unknown.
    ParamsFromFileFormat(fileName, ProbeFileFormat(fileName, true));
  } catch (const std::exception&) {
    fParams->FileType = ioUnknown;
  }
}

void TIEImageIO::ParamsFromFileFormat(const std::string& fileName, int format) {
  try {
    TIEWideFileStream file(fileName, fmOpenRead | fmShareDenyWrite);
    ParamsFromStream(file, fileName, format);
  } catch (const std::exception&) {
    // When the file cannot be opened, the info is still reset, FileName is still set, and the
    // finish callback still runs.
    fParams->ResetInfo();
    BeginWork();
    fParams->FileType = ioUnknown;
    fParams->FileName = fileName;
    FinishWork();
  }
}

void TIEImageIO::ParamsFromStream(TStream& source, const std::string& fileName, int format, TTIFFChain* chain) {
  TIOParamsVals& p = *fParams;
  // Set before the try: a known format stays in FileType unless the reader aborts or throws.
  p.FileType = format;
  try {
    p.ResetInfo();
    BeginWork();
    source.SetPosition(0);
    TIEBufferedReadStream stream(&source, kTIFFBuffer);
    fAborting = false;
    TProgressRec progress = MakeProgress();
    switch (format) {
      case ioTIFF: {
        int pages = 0;
        TTIFFReadOptions options;
        options.Chain = chain;
        // No bitmap and true: the TIFF reader fills only the params.
        ReadTIFFPage(nullptr, stream, pages, nullptr, true, progress, &p, options);
        break;
      }
      case ioJPEG:
        ReadJPEGStream(stream, nullptr, p, progress, true);
        TakeJPEGMetadata(p, nullptr, false, p.DpiX() == 1 && p.DpiY() == 1);
        break;
      case ioPNG:
        ReadPNGStream(stream, nullptr, p, progress, true);
        TakeJPEGMetadata(p, nullptr, false, false);
        break;
      default: break;
    }
    NoteCarriedReadState(p);
    // A reader that aborts turns the probe result into ioUnknown.
    if (fAborting) p.FileType = ioUnknown;
  } catch (const std::exception&) {
    p.FileType = ioUnknown;
  }
  p.FileName = fileName;
  FinishWork();
}

int TIEImageIO::ProbeFileFormat(const std::string& fileName, bool verifyExtension) {
  if (!FileExists(fileName)) return ioUnknown;
  int content = ioUnknown;
  try {
    TIEWideFileStream file(fileName, fmOpenRead | fmShareDenyWrite);
    content = ProbeStreamFormat(file);
  } catch (const std::exception&) {
    content = ioUnknown;
  }
  const TIEFileFormatInfo* entry = IEFileFormatByExtension(ExtensionOf(fileName));
  // A camera-raw extension on TIFF-structured content gives ioRAW: "shot.nef" with TIFF content
  // returns ioRAW.
  if (entry != nullptr && entry->FileType == ioRAW && content == ioTIFF) return ioRAW;
  // An entry marked as not internal wins outright, whatever the content.
  if (entry != nullptr && !entry->InternalFormat) return entry->FileType;
  if (!verifyExtension) return content;
  if (content == ioUnknown) return ioUnknown;
  // Without a known extension the answer is ioUnknown. ICO and CUR content defer to the extension,
  // so a .cur file that probes as ioICO gives ioCUR.
  if (entry == nullptr || content == ioICO || content == ioCUR) return entry != nullptr ? entry->FileType : ioUnknown;
  // Otherwise extension and content must agree: "a.png" holding JPEG content gives ioUnknown.
  return entry->FileType != content ? ioUnknown : content;
}

int TIEImageIO::ProbeStreamFormat(TStream& stream) {
  int result = ioUnknown;
  const std::int64_t start = stream.Position();
  try {
    const std::int64_t size = stream.Size() - start;
    std::uint8_t head[160] = {};
    // Reads up to 160 bytes from the current position; head is zeroed, and the got checks in
    // startsWith and the later tests keep comparisons inside what was read.
    const std::int64_t got = stream.Read(head, static_cast<std::int64_t>(sizeof head));
    stream.SetPosition(start);
    auto startsWith = [&](const char* text, std::int64_t block) {
      const std::size_t n = std::strlen(text);
      return got >= block && std::memcmp(head, text, n) == 0;
    };
    // Fixed signatures go first, in this order; size counts only from the starting position.
    if (size > 12 && startsWith("JFIF", 12)) result = ioJPEG;
    else if (size > 13 && startsWith("GIF", 3)) result = ioGIF;
    else if ((size > 12 && startsWith("PCX2", 12)) || (size > 4 && startsWith("PCX", 4))) result = ioPCX;
    else if (size > 14 && startsWith("BM", 2)) result = ioBMP;
    else if (size > 128 && head[0] == 0x0A && head[1] <= 5) result = ioPCX;
    else if (size > 12 && startsWith("TIFF", 12)) result = ioTIFF;
    bool cameraRaw = false;
    if (result == ioUnknown && size > 8) {
      // TIFFProbeStream moves the stream, so the position is restored before the later checks.
      result = TIFFProbeStream(stream);  // ioTIFF, ioRAW, ioHDP or ioUnknown
      stream.SetPosition(start);
      cameraRaw = result == ioRAW;
      // Camera raw is held back, so a PNG or JPEG signature found below takes precedence over it.
      if (cameraRaw) result = ioUnknown;  // tried last, after the other signatures
    }
    if (result == ioUnknown && size > 8 && got >= 8 && head[0] == 0x89 && head[1] == 'P' &&
        head[2] == 'N' && head[3] == 'G')
      result = ioPNG;
    if (result == ioUnknown) {
      // Looks for the three-byte pattern at each of the first 150 offsets that still fit in the
      // bytes read.
      for (std::int64_t i = 0; i < 150 && i + 2 < got; ++i)
        if (head[i] == 0xFF && head[i + 1] == kJPEGMarkerSOI && head[i + 2] == 0xFF) {
          result = ioJPEG;
          break;
        }
    }
    if (result == ioUnknown && cameraRaw) result = ioRAW;
  } catch (const std::exception&) {
    result = ioUnknown;
  }
  // Every path, including exceptions, leaves the stream where it started.
  stream.SetPosition(start);
  return result;
}

// ---- saves -------------------------------------------------------------------------

void TIEImageIO::SaveToFile(const std::string& fileName, int imageFormat) {
  if (fileName.empty()) return;
  const std::string ext = ExtensionOf(fileName);
  // An explicit format is tested together with the extension, in the order JPEG, TIFF, PNG: ioTIFF
  // with the name "x.jpg" is saved as JPEG.
  if (imageFormat == ioJPEG || ext == ".jpg" || ext == ".jpeg" || ext == ".jpe" || ext == ".jif")
    SaveToFileJpeg(fileName);
  else if (imageFormat == ioTIFF || ext == ".tif" || ext == ".tiff" || ext == ".fax" || ext == ".g3f" ||
           ext == ".g3n")
    SaveToFileTIFF(fileName);
  else if (imageFormat == ioPNG || ext == ".png")
    SaveToFilePNG(fileName);
  else {
    // This branch calls no FinishWork, and an empty name returns with no callback at all.
    BeginWork();  // the other formats' writers are outside this system
    fError.Set(ieeUnsupported, "no writer for the file type \"" + ext + "\"");
  }
}

void TIEImageIO::SaveToFileTIFF(const std::string& fileName) {
  BeginWork();
  if (fBitmap == nullptr) {
    FinishWork();
    return;
  }
  {
    // The TIFF writer needs a seekable output; the file is committed only when the writer did not
    // abort.
    TOutputFile file(fileName, {.NeedsSeek = true});
    SaveToStreamTIFF(file.Stream());
    if (!fAborting) file.Commit();
  }
  fParams->FileName = fileName;
  fParams->FileType = ioTIFF;
  FinishWork();
}

void TIEImageIO::SaveToStreamTIFF(TStream& stream, TTIFFLink* chainEnd, TTIFFPreparedPage* prepared) {
  BeginWork();
  // A null bitmap returns with fAborting still true from BeginWork.
  if (fBitmap == nullptr) return;
  fAborting = false;
  TProgressRec progress = MakeProgress();
  WriteTIFFPage(stream, false, fBitmap, progress, *fParams, chainEnd, prepared, &fTIFFReport);
  ReportStreamFailure(stream, progress);
}

int TIEImageIO::InsertToFileTIFF(const std::string& fileName) {
  BeginWork();
  int result = 0;
  if (fBitmap != nullptr) {
    // The existing file is opened read-write; an open failure throws out of here before
    // FinishWork.
    const auto file = OpenFile(fileName, fmOpenReadWrite);
    result = InsertToStreamTIFF(*file);
  }
  FinishWork();
  return result;
}

int TIEImageIO::InsertToStreamTIFF(TStream& stream, TTIFFLink* chainEnd, TTIFFPreparedPage* prepared) {
  BeginWork();
  if (fBitmap == nullptr) return 0;
  // Rewinds to 0 before the writer inserts the page, and returns 0 when the write aborted.
  stream.SetPosition(0);
  fAborting = false;
  TProgressRec progress = MakeProgress();
  const int result = WriteTIFFPage(stream, true, fBitmap, progress, *fParams, chainEnd, prepared, &fTIFFReport);
  ReportStreamFailure(stream, progress);
  if (fAborting) return 0;
  return result;
}

void TIEImageIO::SaveToFileJpeg(const std::string& fileName) {
  BeginWork();
  if (fBitmap == nullptr) {
    FinishWork();
    return;
  }
  {
    TOutputFile file(fileName);
    SaveToStreamJpeg(file.Stream());
    if (!fAborting) file.Commit();
  }
  fParams->FileName = fileName;
  fParams->FileType = ioJPEG;
  FinishWork();
}

void TIEImageIO::SaveToStreamJpeg(TStream& stream) {
  BeginWork();
  if (fBitmap == nullptr) return;
  // Gray pages go to the coder as they are: it codes them from 8-bit gray rows.
  const TIEPixelFormat f = fBitmap->PixelFormat();
  // Converts the caller's bitmap in place to 24-bit RGB unless it is already RGB or one of the
  // listed gray formats; empty pages are left alone.
  if (f != ie24RGB && f != ie1g && f != ie8g && f != ie16g && !fBitmap->IsEmpty()) fBitmap->SetPixelFormat(ie24RGB);
  fAborting = false;
  TIOParamsVals& p = *fParams;
  // Metadata is stored into the params before the writer runs.
  StoreJPEGMetadata(p);
  TProgressRec progress = MakeProgress();
  if (fBitmap->IsEmpty()) progress.Fail(ieeUnsupported, "an empty page cannot be written");
  else WriteJPEGStream(stream, *fBitmap, p, progress);
  // A failed flush with no error code recorded is reported as ENOSPC.
  if (!stream.Flush()) progress.Fail(ieeIO, IEErrnoText(stream.ErrorCode() != 0 ? stream.ErrorCode() : ENOSPC));
  ReportStreamFailure(stream, progress);
}

bool TIEImageIO::SaveToStreamJpegCopy(TStream& stream, const std::vector<std::uint8_t>& source) {
  BeginWork();
  fAborting = false;
  TIOParamsVals& p = *fParams;
  StoreJPEGMetadata(p);
  TProgressRec progress = MakeProgress();
  // When the copy returns false, nothing is flushed and no failure is reported, and fAborting
  // stays false.
  if (!CopyJPEGStream(source, stream, p, CarriedResolutionChanged(p))) return false;
  if (!stream.Flush()) progress.Fail(ieeIO, IEErrnoText(stream.ErrorCode() != 0 ? stream.ErrorCode() : ENOSPC));
  ReportStreamFailure(stream, progress);
  return true;
}

void TIEImageIO::SaveToFilePNG(const std::string& fileName) {
  BeginWork();
  if (fBitmap == nullptr) {
    FinishWork();
    return;
  }
  {
    TOutputFile file(fileName);
    SaveToStreamPNG(file.Stream());
    if (!fAborting) file.Commit();
  }
  fParams->FileName = fileName;
  fParams->FileType = ioPNG;
  FinishWork();
}

void TIEImageIO::SaveToStreamPNG(TStream& stream) {
  BeginWork();
  if (fBitmap == nullptr) return;
  fAborting = false;
  TProgressRec progress = MakeProgress();
  // A mask is passed only when the bitmap has an alpha channel.
  const TIEBitmap* mask = fBitmap->HasAlphaChannel() ? fBitmap->AlphaChannelOpt() : nullptr;
  // EXIF (orientation, copyright, camera fields) travels in an eXIf chunk.
  std::vector<std::uint8_t> exif;
  if (fParams->EXIF_HasEXIFData) exif = BuildEXIFBlock(*fParams, false);
  if (fBitmap->IsEmpty()) progress.Fail(ieeUnsupported, "an empty page cannot be written");
  else WritePNGStream(stream, *fBitmap, *fParams, mask, progress, exif.empty() ? nullptr : &exif);
  if (!stream.Flush()) progress.Fail(ieeIO, IEErrnoText(stream.ErrorCode() != 0 ? stream.ErrorCode() : ENOSPC));
  ReportStreamFailure(stream, progress);
}

}  // namespace quire
