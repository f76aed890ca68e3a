#include "app/engine/batch.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "app/engine/naming.h"
#include "app/engine/resize.h"
#include "resample/resample.h"
#include "io/codepage.h"
#include "app/engine/xmprights.h"
#include "raster/convert.h"

namespace quire {

namespace fs = std::filesystem;

std::string CanonicalPath(const std::string& path) {
  std::error_code ec;
  fs::path p = fs::weakly_canonical(fs::absolute(path, ec), ec);
  if (ec) return path;
  return p.lexically_normal().string();
}

std::string TOutputNamer::Claim(const std::string& path, int row) {
  const std::size_t slash = path.rfind('/');
  const std::size_t dot = path.rfind('.');
  const bool hasExt = dot != std::string::npos && (slash == std::string::npos || dot > slash + 1);
  const std::string stem = hasExt ? path.substr(0, dot) : path;
  const std::string ext = hasExt ? path.substr(dot) : std::string();
  std::string candidate = path;
  for (int n = 2;; ++n) {
    const std::string key = CanonicalPath(candidate);
    auto it = fOwner.find(key);
    if (it == fOwner.end() || it->second == row) {
      fOwner[key] = row;
      return candidate;
    }
    candidate = stem + " (" + std::to_string(n) + ")" + ext;
  }
}

TBatchEngine::TBatchEngine(IEngineHost& host) : fHost(host) {
  for (TImageHolder* h : {&fWorkpic, &fForpreview}) h->Bitmap.SetLocation(ieMemory);
}

// ---- file list -------------------------------------------------------------------

void TBatchEngine::AddFile(const std::string& path) {
  TFileRow row = MakeFileRow(path);
  const std::string ext = LowerExtension(path);
  if (ext == ".tif" || ext == ".tiff") {
    TIOParamsVals& p = fWorkpic.IO.Params();
    p.SetImageIndex(0);
    fWorkpic.IO.ParamsFromFile(path);
    // A file the reader does not take for a TIFF is listed as one page, so the run
    // tries it and reports it, instead of inheriting an earlier file's count.
    row.Col_NoOfPages = p.FileType == 1 ? std::to_string(p.TIFF_ImageCount) : "1";
    if (!fWorkpic.Bitmap.IsEmpty()) fWorkpic.Bitmap.Fill(0xFFFFFF);
  }
  fFiles.push_back(std::move(row));
}

void TBatchEngine::AddFolder(const std::string& folder, bool recursive) {
  SearchFolder(folder, recursive, [this](const std::string& p) { AddFile(p); });
}

void TBatchEngine::DropFiles(const std::vector<std::string>& paths) {
  for (const auto& p : paths)
    if (IsListableImage(p)) AddFile(p);
}

void TBatchEngine::RemoveRow(int row) {
  if (row < 0 || row >= static_cast<int>(fFiles.size())) return;
  fFiles.erase(fFiles.begin() + row);
  fHost.ClearPreview();
}

void TBatchEngine::ClearList() {
  fFiles.clear();
  fHost.ClearPreview();
  fHost.SetPageList(0, -1);
  fHost.SetPageNumberText("1");
  fHost.SetProgressPosition(0);
}

std::vector<int> RowPages(const TFileRow& row) {
  if (!row.Pages.empty()) return row.Pages;
  int count = 0;
  if (!TryStrToInt(row.Col_NoOfPages, count)) count = 1;
  std::vector<int> pages;
  for (int j = 0; j < count; ++j) pages.push_back(j);
  return pages;
}

int TBatchEngine::TotalPages() const {
  int total = 0;
  for (const auto& r : fFiles)
    total += r.Pages.empty() ? std::max(0, StrToInt(r.Col_NoOfPages)) : static_cast<int>(r.Pages.size());
  return total;
}

// ---- run -------------------------------------------------------------------------

void TBatchEngine::Start() {
  fStopNow = false;
  fHost.SaveSettings();
  if (!fFiles.empty()) RunBatch();
}

void TBatchEngine::Stop() {
  fStopNow = true;
  fHost.ProcessMessages();
}

bool TBatchEngine::IsInput(const std::string& path) const {
  return fInputs.count(CanonicalPath(path)) != 0;
}

void TBatchEngine::Fail(const std::string& line) {
  fHost.LogLine(line);
  ++fStats.PagesFailed;
  Report(TPageEvent::peFailed, {}, line);
}

void TBatchEngine::Report(TPageEvent::TKind kind, const std::string& output, const std::string& reason) {
  TPageEvent e{kind, fEventInput, fEventPage, output, fWorkpic.Bitmap.Width(), fWorkpic.Bitmap.Height(), 0,
               reason};
  std::error_code ec;
  if (!output.empty()) {
    const auto size = fs::file_size(output, ec);
    if (!ec) e.Bytes = static_cast<long long>(size);
  }
  fHost.PageEvent(e);
}

namespace {

// ": reason" for a log line, empty when the library gave none.
std::string Reason(const TIEError& error) { return error ? ": " + error.Message() : std::string(); }

}  // namespace

std::string TBatchEngine::PageLabel(const std::string& name, int page, int last) const {
  return last != 0 ? name + " Page " + std::to_string(page + 1) : name;
}

void TBatchEngine::RunBatch() {
  fStats = TRunStats{};
  fInputs.clear();
  for (const auto& r : fFiles) fInputs.insert(CanonicalPath(r.FullPath()));
  if (fSettings.imageformat == kMergeMode && IsInput(MergeTarget(fSettings)))
    throw ERunRefused("The merge target \"" + MergeTarget(fSettings) +
                      "\" is one of the listed input files; choose another MultiTIFF Filename "
                      "or output folder.");
  struct RunningGuard {
    bool& flag;
    explicit RunningGuard(bool& f) : flag(f) { flag = true; }
    ~RunningGuard() { flag = false; }
  } guard(fRunning);

  fHost.SetProgressMax(TotalPages());
  fHost.SetProgressPosition(0);
  fPageCounter = 0;
  fMergeStarted = false;
  fCopyrightWarned = false;
  fNamer.Reset();
  if (fAppend && fSettings.imageformat == kMergeMode) {
    // Appending: the run's pages go after those already in the target.
    std::error_code ec;
    const std::string target = MergeTarget(fSettings);
    if (fs::exists(target, ec)) {
      TImageHolder probe;
      probe.IO.ParamsFromFile(target);
      if (probe.IO.Params().FileType == 1 && probe.IO.Params().TIFF_ImageCount > 0) {
        fPageCounter = probe.IO.Params().TIFF_ImageCount;
        fMergeStarted = true;
      }
    }
  }
  int position = 0;
  for (std::size_t i = 0; i < fFiles.size(); ++i) {
    if (fStopNow) break;
    fWorkpic.Bitmap.SetLocation(ieMemory);
    fForpreview.Bitmap.SetLocation(ieMemory);
    // Copy: the host may edit the list while the run yields.
    const TFileRow row = fFiles[i];
    const std::string path = row.FullPath();
    fHost.ProcessMessages();
    int last = 0;
    if (!TryStrToInt(row.Col_NoOfPages, last)) last = 1;
    last -= 1;
    fEventInput = path;
    for (const int j : RowPages(row)) {
      fEventPage = j + 1;
      fWorkpic.IO.Params().SetImageIndex(j);
      fHost.LogLine("Processing " + PageLabel(row.col_filename, j, last));
      if (fStopNow) {
        fHost.LogLine("Stopping Process Now");
        fStats.Stopped = true;
        break;
      }
      std::error_code ec;
      if (fs::exists(path, ec)) ProcessPage(static_cast<int>(i), j, last, path);
      else Fail(path + " Not Found");
      fHost.ProcessMessages();
      ++fPageCounter;
      fHost.SetProgressPosition(++position);
    }
    fWorkpic.Bitmap.FreeImage(true);
    fForpreview.Bitmap.FreeImage(true);
    fHost.ProcessMessages();
  }
  if (fStopNow) fStats.Stopped = true;
  if (fSettings.imageformat == kMergeMode)
    fHost.LogLine("Merging and Saving " + TrimText(fSettings.multitifffilename));
  fHost.LogLine("All Done.");
}

bool TBatchEngine::LoadPage(const std::string& path, int page, int last) {
  bool ok = true;
  std::string reason;
  // Pages keep their own sample layout (gray, palette, CMYK, 16 bits) so lossless
  // outputs give back the pixels that came in.
  fWorkpic.IO.Params().IsNativePixelFormat = true;
  try {
    fWorkpic.IO.LoadFromFile(path, -1);
    ok = !fWorkpic.IO.Aborting() && !fWorkpic.Bitmap.IsEmpty();
    reason = Reason(fWorkpic.IO.LastError());
  } catch (const std::exception& e) {
    ok = false;
    reason = fWorkpic.IO.LastError() ? Reason(fWorkpic.IO.LastError()) : std::string(": ") + e.what();
  }
  const std::string label = PageLabel(fs::path(path).filename().string(), page, last);
  // A failed load leaves the previous page in the working image: never write it.
  if (!ok) {
    Fail("Cannot read " + label + reason);
  } else {
    if (!reason.empty()) fHost.LogLine("Damaged " + label + reason);  // read as far as it goes
    Report(TPageEvent::peRead);
  }
  return ok;
}

void TBatchEngine::ProcessPage(int row, int page, int last, const std::string& path) {
  if (!LoadPage(path, page, last)) return;
  fHost.SetPageNumberText(std::to_string(page + 1));
  fHost.ProcessMessages();
  if (fSettings.resizingmethod != "As Is") {
    fHost.LogLine(ResizeImage(fWorkpic.Bitmap, fSettings));
    fHost.ProcessMessages();
  }
  StampRecord();
  EnsureOutputFolder();
  const std::string label = PageLabel(fs::path(path).filename().string(), page, last);
  if (fSettings.tiffcompression == "Auto") ChooseAutoCompression(label);
  const TIOTIFFCompression asked = fWorkpic.IO.Params().TIFF_Compression;
  WritePage(row, page, path);
  NoteCompressionChange(asked, label);
  ShowRunPreview();
}

// "Auto": G4 for a page that holds only black and white (made one-bit first, which
// loses nothing), LZW for any other; JPEG is never chosen, it would lose detail.
void TBatchEngine::ChooseAutoCompression(const std::string& label) {
  const bool tiffOut = fSettings.imageformat == kMergeMode || fSettings.imageformat == kExtractTIFF;
  if (!tiffOut) return;
  TIEBitmap& b = fWorkpic.Bitmap;
  TIOParamsVals& p = fWorkpic.IO.Params();
  const TIEBitmap* alpha = b.AlphaChannelOpt();
  const bool transparent = alpha != nullptr && !alpha->Full();
  if (!transparent && IsBlackAndWhite(b)) {
    if (b.PixelFormat() != ie1g) b.SetPixelFormat(ie1g);
    if (b.PixelFormat() == ie1g) {
      p.BitsPerSample = 1;
      p.SamplesPerPixel = 1;
      p.TIFF_PhotometInterpret = ioTIFF_WHITEISZERO;
      p.TIFF_Compression = ioTIFF_G4FAX;
      fHost.LogLine(label + ": written with CCITT G4");
      return;
    }
  }
  p.TIFF_Compression = ioTIFF_LZW;
  fHost.LogLine(label + ": written with LZW");
}

// The TIFF writer falls back to LZW for a page the chosen coder cannot take; say so.
void TBatchEngine::NoteCompressionChange(TIOTIFFCompression asked, const std::string& label) {
  const bool tiffOut = fSettings.imageformat == kMergeMode || fSettings.imageformat == kExtractTIFF;
  const TIOTIFFCompression used = fWorkpic.IO.Params().TIFF_Compression;
  if (!tiffOut || used == asked || used != ioTIFF_LZW) return;
  const bool bilevelAsked = asked == ioTIFF_G3FAX2D || asked == ioTIFF_G4FAX;
  fHost.LogLine(label + (bilevelAsked ? " is not black-and-white" : " is a palette page") +
                ": written with LZW");
}

void TBatchEngine::StampRecord() {
  TIOParamsVals& p = fWorkpic.IO.Params();
  const int dpi = StrToInt(fSettings.dotsperinch);
  // A fax page of 204 x 98 dpi keeps its printed shape only with its own resolution.
  if (fSettings.keepsourcedpi != "true") {
    p.SetDpiX(dpi);
    p.SetDpiY(dpi);
  }
  const std::string copyright = WideToAnsi(fSettings.copyrighttag);
  p.EXIF_Copyright = copyright;
  // The whole text, in any script, goes to XMP; the EXIF form may have lost some.
  if (!fSettings.copyrighttag.empty()) {
    p.XMP_Info = XMPWithRights(p.XMP_Info, fSettings.copyrighttag);
    if (!fCopyrightWarned && CodePageLosesCharacters(fSettings.copyrighttag)) {
      fHost.LogLine("Warning: the copyright text has characters the EXIF field cannot hold; "
                    "they are written as \"?\" there and whole in XMP");
      fCopyrightWarned = true;
    }
  }
  const int quality = StrToInt(fSettings.jpegquality);
  p.TIFF_JPEGQuality = quality;
  p.TIFF_ImageDescription = copyright;
  const std::string& c = fSettings.tiffcompression;
  p.TIFF_Compression = c == "None"       ? ioTIFF_UNCOMPRESSED
                       : c == "CCITT G3" ? ioTIFF_G3FAX2D
                       : c == "CCITT G4" ? ioTIFF_G4FAX
                       : c == "JPEG"     ? ioTIFF_JPEG
                       : c == "Packbits" ? ioTIFF_PACKBITS
                                         : ioTIFF_LZW;
  p.EXIF_HasEXIFData = true;
  p.JPEG_Quality = quality;
  p.JPEG_Progressive = fSettings.progressivejpeg == "true";
  p.JPEG_OptimalHuffman = true;
  // PNG levels stop at 9; quality 100 would otherwise make every PNG save fail.
  p.PNG_Compression = std::clamp(quality / 10, 0, 9);
}

void TBatchEngine::EnsureOutputFolder() {
  if (fSettings.savein.empty()) throw std::runtime_error("Unable to create directory");
  std::error_code ec;
  fs::create_directories(fSettings.savein, ec);  // a failure shows at the save
}

std::string TBatchEngine::ExtractExt() const {
  if (fSettings.imageformat == kExtractTIFF) return ".tif";
  if (fSettings.imageformat == kExtractJPEG) return ".jpg";
  if (fSettings.imageformat == kExtractPNG) return ".png";
  return {};
}

void TBatchEngine::WritePage(int row, int page, const std::string& path) {
  if (fSettings.imageformat == kMergeMode) WriteMergePage();
  else if (!ExtractExt().empty()) WriteExtractPage(row, page, fs::path(path).filename().string());
}

void TBatchEngine::WriteMergePage() {
  const std::string target = MergeTarget(fSettings);
  std::error_code ec;
  TIEImageIO& io = fWorkpic.IO;
  // The first page this run writes starts the file afresh, whatever came before it.
  if (!fMergeStarted || !fs::exists(target, ec)) {
    io.SaveToFileTIFF(target);
  } else {
    io.Params().SetImageIndex(fPageCounter);
    io.InsertToFileTIFF(target);
  }
  if (io.Aborting()) {
    Fail("Cannot write " + fs::path(target).filename().string() + Reason(io.LastError()));
    return;
  }
  fMergeStarted = true;
  ++fStats.PagesWritten;
  Report(TPageEvent::peWritten, target);
}

void TBatchEngine::WriteExtractPage(int row, int page, const std::string& inputName) {
  const std::string ext = ExtractExt();
  const std::string wanted = OutputFolder(fSettings) + MakeOutputName(inputName, ext, row, page + 1);
  const std::string target = fNamer.Claim(wanted, row);
  if (IsInput(target)) {
    Fail("Not saving " + fs::path(target).filename().string() + ": it is one of the input files");
    return;
  }
  TIEImageIO& io = fWorkpic.IO;
  if (ext == ".tif") io.SaveToFileTIFF(target);
  else if (ext == ".jpg") io.SaveToFile(target, -1);
  else io.SaveToFilePNG(target);
  const std::string name = fs::path(target).filename().string();
  if (io.Aborting()) {
    // A half-written file would pass for the page; remove what the failed save left.
    std::error_code ec;
    fs::remove(target, ec);
    Fail("Cannot write " + name + Reason(io.LastError()));
    return;
  }
  fHost.LogLine("Saving " + name);
  ++fStats.PagesWritten;
  Report(TPageEvent::peWritten, target);
}

void TBatchEngine::ShowRunPreview() {
  const int pw = fHost.PreviewWidth();
  if (pw <= 0) return;
  TIEBitmap& scratch = fForpreview.Bitmap;
  scratch.Assign(fWorkpic.Bitmap);
  const int W = scratch.Width(), H = scratch.Height();
  if (W > 0 && H > 0) {
    const int nw = 2 * pw;
    const int nh = std::max(1, static_cast<int>(static_cast<long long>(H) * nw / W));
    ResampleImage(scratch, nw, nh, rfTriangle, true);
  }
  fHost.ProcessMessages();
  fHost.ShowPreview(scratch);
  fHost.ProcessMessages();
  scratch.FreeImage(true);
}

std::string TBatchEngine::MakeOutputName(const std::string& inputName, const std::string& ext,
                                         int row, int page) const {
  int total = 0;
  if (row >= 0 && row < static_cast<int>(fFiles.size()))
    total = StrToInt(fFiles[static_cast<std::size_t>(row)].Col_NoOfPages);
  return quire::MakeOutputName(inputName, ext, total, page, fSettings);
}

std::vector<TBatchEngine::TPlannedPage> TBatchEngine::PlanRun() const {
  std::vector<TPlannedPage> plan;
  TOutputNamer namer;
  std::set<std::string> inputs;
  for (const auto& r : fFiles) inputs.insert(CanonicalPath(r.FullPath()));
  const std::string ext = ExtractExt();
  for (std::size_t i = 0; i < fFiles.size(); ++i) {
    for (const int j : RowPages(fFiles[i])) {
      TPlannedPage pp{fFiles[i].FullPath(), j + 1, {}};
      if (fSettings.imageformat == kMergeMode) {
        pp.Output = MergeTarget(fSettings);
      } else if (!ext.empty()) {
        const std::string wanted = OutputFolder(fSettings) +
            MakeOutputName(fFiles[i].col_filename, ext, static_cast<int>(i), j + 1);
        if (inputs.count(CanonicalPath(wanted)) == 0)
          pp.Output = namer.Claim(wanted, static_cast<int>(i));
      }
      plan.push_back(std::move(pp));
    }
  }
  return plan;
}

// ---- preview ---------------------------------------------------------------------

void TBatchEngine::PreviewPage(const std::string& path, int pageIndex, int selectedRowPages) {
  std::error_code ec;
  int listCount = -1;  // keep the selector's items
  if (fs::exists(path, ec)) {
    fWorkpic.IO.Params().SetImageIndex(pageIndex);
    try {
      fWorkpic.IO.LoadFromFile(path, -1);
    } catch (const std::exception&) {
      // An unreadable file shows whatever the working image holds, like a failed decode.
    }
    TIEBitmap& bmp = fWorkpic.Bitmap;
    const int pw = fHost.PreviewWidth();
    if (pw > 0 && bmp.Width() > 0 && bmp.Height() > 0) {
      const int nw = 2 * pw;
      const int nh = std::max(1, static_cast<int>(static_cast<long long>(bmp.Height()) * nw / bmp.Width()));
      ResampleImage(bmp, nw, nh, rfTriangle, true);
    }
    fHost.ShowPreview(bmp);
    listCount = std::max(0, selectedRowPages);
  }
  fHost.SetPageList(listCount, pageIndex);
}

}  // namespace quire
