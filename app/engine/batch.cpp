#include "app/engine/batch.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "app/engine/naming.h"
#include "app/engine/resize.h"
#include "resample/resample.h"
#include "io/codepage.h"
#include "app/engine/xmprights.h"
#include "raster/budget.h"
#include "raster/convert.h"

namespace quire {

namespace fs = std::filesystem;

namespace {

// The pane shows a page resampled to twice its width, aspect kept.
void ReduceForPreview(TIEBitmap& bmp, int paneWidth) {
  const int W = bmp.Width(), H = bmp.Height();
  if (paneWidth <= 0 || W <= 0 || H <= 0) return;
  const int nw = 2 * paneWidth;
  const int nh = std::max(1, static_cast<int>(static_cast<long long>(H) * nw / W));
  ResampleImage(bmp, nw, nh, rfTriangle, true);
}

}  // namespace

std::string CanonicalPath(const std::string& path) {
  std::error_code ec;
  fs::path p = fs::weakly_canonical(fs::absolute(path, ec), ec);
  if (ec) return path;
  return p.lexically_normal().string();
}

std::string TOutputNamer::Claim(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  const std::size_t dot = path.rfind('.');
  const bool hasExt = dot != std::string::npos && (slash == std::string::npos || dot > slash + 1);
  const std::string stem = hasExt ? path.substr(0, dot) : path;
  const std::string ext = hasExt ? path.substr(dot) : std::string();
  std::string candidate = path;
  for (int n = 2;; ++n) {
    if (fTaken.insert(CanonicalPath(candidate)).second) return candidate;
    candidate = stem + " (" + std::to_string(n) + ")" + ext;
  }
}

namespace {

bool FileId(const std::string& path, std::pair<std::uint64_t, std::uint64_t>& id) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  id = {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  return true;
}

}  // namespace

void TInputSet::Add(const std::string& path) {
  fPaths.insert(CanonicalPath(path));
  std::pair<std::uint64_t, std::uint64_t> id;
  if (FileId(path, id)) fIds.insert(id);
}

void TInputSet::Clear() {
  fPaths.clear();
  fIds.clear();
}

bool TInputSet::Contains(const std::string& path) const {
  if (fPaths.count(CanonicalPath(path)) != 0) return true;
  std::pair<std::uint64_t, std::uint64_t> id;
  return FileId(path, id) && fIds.count(id) != 0;
}

TBatchEngine::TBatchEngine(IEngineHost& host) : fHost(host) {
  for (TImageHolder* h : {&fWorkpic, &fForpreview}) h->Bitmap.SetLocation(ieMemory);
}

// ---- file list -------------------------------------------------------------------

bool TBatchEngine::AddFile(const std::string& path) {
  std::error_code ec;
  const fs::file_status st = fs::status(path, ec);
  // Reading a FIFO or a device would wait forever or never end; a missing file is
  // listed and reported by the run.
  if (fs::exists(st) && !fs::is_regular_file(st)) {
    fHost.LogProblem("Not listed " + path + ": not a regular file");
    return false;
  }
  TFileRow row = MakeFileRow(path);
  const std::string ext = LowerExtension(path);
  if (ext == ".tif" || ext == ".tiff") {
    TIOParamsVals& p = fWorkpic.IO.Params();
    p.SetImageIndex(0);
    fWorkpic.IO.ParamsFromFile(path);
    // A file the reader does not take for a TIFF is listed as one page, so the run
    // tries it and reports it, instead of inheriting an earlier file's count.
    // So is a TIFF without a readable page: listed as one page, it fails with its reason
    // instead of leaving the run unseen.
    row.Col_NoOfPages = p.FileType == 1 && p.TIFF_ImageCount > 0 ? std::to_string(p.TIFF_ImageCount) : "1";
    if (!fWorkpic.Bitmap.IsEmpty()) fWorkpic.Bitmap.Fill(0xFFFFFF);
  }
  fFiles.push_back(std::move(row));
  return true;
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

void TBatchEngine::Fail(const std::string& line) {
  fHost.LogProblem(line);
  ++fStats.PagesFailed;
  Report(TPageEvent::peFailed, {}, line);
}

void TBatchEngine::Report(TPageEvent::TKind kind, const std::string& output, const std::string& reason,
                          long long bytes) {
  TPageEvent e{kind, fEventInput, fEventPage, output, fWorkpic.Bitmap.Width(), fWorkpic.Bitmap.Height(),
               std::max(bytes, 0LL), reason};
  std::error_code ec;
  if (!output.empty() && bytes < 0) {
    const auto size = fs::file_size(output, ec);
    if (!ec) e.Bytes = static_cast<long long>(size);
  }
  fHost.PageEvent(e);
}

std::string TBatchEngine::PageLabel(const std::string& name, int page, int last) const {
  return last != 0 ? name + " Page " + std::to_string(page + 1) : name;
}

void TBatchEngine::RunBatch() {
  fStats = TRunStats{};
  fInputs.Clear();
  for (const auto& r : fFiles) fInputs.Add(r.FullPath());
  CheckRunnable(fInputs);
  struct RunningGuard {
    bool& flag;
    explicit RunningGuard(bool& f) : flag(f) { flag = true; }
    ~RunningGuard() { flag = false; }
  } guard(fRunning);
  // A run ended by an exception leaves the old merge target as it was.
  struct MergeGuard {
    std::unique_ptr<TOutputFile>& out;
    ~MergeGuard() { out.reset(); }
  } mergeGuard{fMergeOut};

  fHost.SetProgressMax(TotalPages());
  fHost.SetProgressPosition(0);
  fPageCounter = 0;
  fMergeStarted = false;
  fCopyrightWarned = false;
  fMergeOut.reset();
  fMergePages = 0;
  fMergeBroken = false;
  fMergeStarted = false;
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
    if (fStopNow || fMergeBroken) break;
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
      if (fMergeBroken) break;
      // Names are claimed at every page position, read or not, as PlanRun does.
      TOutputChoice output;
      if (fSettings.imageformat != kMergeMode && !ExtractExt().empty())
        output = ChooseExtractOutput(fNamer, fInputs, static_cast<int>(i), j);
      std::error_code ec;
      const fs::file_status st = fs::status(path, ec);
      if (!fs::exists(st)) Fail(path + " Not Found");
      else if (!fs::is_regular_file(st)) Fail("Cannot read " + PageLabel(row.col_filename, j, last) + ": not a regular file");
      else ProcessPage(j, last, path, output);
      fHost.ProcessMessages();
      ++fPageCounter;
      fHost.SetProgressPosition(++position);
    }
    fWorkpic.Bitmap.FreeImage(true);
    fForpreview.Bitmap.FreeImage(true);
    fHost.ProcessMessages();
  }
  if (fStopNow) fStats.Stopped = true;
  if (fMergeBroken) fStats.PagesFailed += std::max(0, TotalPages() - position);
  if (fSettings.imageformat == kMergeMode)
    fHost.LogLine("Merging and Saving " + TrimText(fSettings.multitifffilename));
  FinishMerge();
  fHost.LogLine("All Done.");
}

void TBatchEngine::CheckRunnable(const TInputSet& inputs) const {
  if (fSettings.imageformat == kMergeMode) {
    if (inputs.Contains(MergeTarget(fSettings)))
      throw ERunRefused("The merge target \"" + MergeTarget(fSettings) +
                        "\" is one of the listed input files; choose another MultiTIFF Filename "
                        "or output folder.");
  } else if (!ExtractExt().empty()) {
    const std::string problem = NameTemplateProblem(fSettings);
    if (!problem.empty()) throw ERunRefused(problem);
  }
}

bool TBatchEngine::LoadPage(const std::string& path, int page, int last) {
  bool ok = true;
  // Pages keep their own sample layout (gray, palette, CMYK, 16 bits) so lossless
  // outputs give back the pixels that came in.
  fWorkpic.IO.Params().IsNativePixelFormat = true;
  // A load that finds no page must not leave the previous page to be written again.
  fWorkpic.Bitmap.FreeImage(true);
  const std::string budget = TrimText(fSettings.pixelbudget);
  IESetPixelBudget(budget.empty() ? 0 : std::int64_t(StrToInt(budget)) * 1000000);
  std::string reason;
  try {
    fWorkpic.IO.LoadFromFile(path, -1);
    ok = !fWorkpic.IO.Aborting() && !fWorkpic.Bitmap.IsEmpty();
  } catch (const std::exception& e) {
    ok = false;
    reason = e.what();
  }
  const TIEError& error = fWorkpic.IO.LastError();
  if (error) reason = error.Message();
  const std::string label = PageLabel(fs::path(path).filename().string(), page, last);
  const std::string why = reason.empty() ? std::string() : ": " + reason;
  if (ok && error) {
    // The reader went past damage: the page is not what the file holds.
    if (fSettings.keepdamaged == "true") {
      fHost.LogProblem("Damaged " + label + why + " (written as far as it reads)");
      ++fStats.PagesDamaged;
    } else {
      ok = false;
    }
  }
  // A failed load leaves the previous page in the working image: never write it.
  if (!ok) Fail("Cannot read " + label + why);
  else Report(TPageEvent::peRead);
  return ok;
}

void TBatchEngine::ProcessPage(int page, int last, const std::string& path, const TOutputChoice& output) {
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
  WritePage(output);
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

void TBatchEngine::WritePage(const TOutputChoice& output) {
  if (fSettings.imageformat == kMergeMode) WriteMergePage();
  else if (!ExtractExt().empty()) WriteExtractPage(output);
}

namespace {

// The old target's bytes, as the start of the new one (appending).
void CopyFileInto(const std::string& path, TStream& out) {
  TIEWideFileStream in(path, fmOpenRead);
  std::vector<std::uint8_t> buf(1 << 20);
  out.SetPosition(0);
  for (;;) {
    const std::int64_t n = in.Read(buf.data(), static_cast<std::int64_t>(buf.size()));
    if (n <= 0) break;
    if (out.Write(buf.data(), n) != n)
      throw EStreamError("the pages already in it could not be copied");
  }
}

}  // namespace

// The merge target is built in a temporary beside it and renamed over it when the
// run ends (also after a Stop), so a failed or killed run leaves the old file alone.
void TBatchEngine::WriteMergePage() {
  const std::string target = MergeTarget(fSettings);
  const std::string name = fs::path(target).filename().string();
  TIEImageIO& io = fWorkpic.IO;
  try {
    if (!fMergeOut) {
      fMergeOut = std::make_unique<TOutputFile>(target);
      fMergePages = 0;
      fMergeEnd = TTIFFLink{};
      if (fMergeStarted) CopyFileInto(target, fMergeOut->Stream());  // appending
    }
    TStream& out = fMergeOut->Stream();
    if (fMergePages == 0 && !fMergeStarted) {
      out.SetPosition(0);
      io.SaveToStreamTIFF(out, &fMergeEnd);
    } else {
      io.Params().SetImageIndex(fPageCounter);
      io.InsertToStreamTIFF(out, &fMergeEnd);
    }
  } catch (const std::exception& e) {
    Fail("Cannot write " + name + ": " + e.what());
    AbandonMerge();
    return;
  }
  if (io.Aborting()) {
    Fail("Cannot write " + name + (io.LastError() ? ": " + io.LastError().Message() : std::string()));
    // A refused page leaves the chain as it was (a refused first page, nothing worth
    // keeping); a failed write means the target cannot be finished.
    if (io.LastError().Cause == ieeIO) AbandonMerge();
    else if (fMergePages == 0 && !fMergeStarted) fMergeOut.reset();
    return;
  }
  ++fMergePages;
  ++fStats.PagesWritten;
  // The target is renamed into place only at the end: its size so far is the temporary's.
  Report(TPageEvent::peWritten, target, {}, static_cast<long long>(fMergeOut->Stream().Size()));
}

// The pages written so far are lost with the temporary; the old target stays.
void TBatchEngine::AbandonMerge() {
  fMergeOut.reset();
  fMergeBroken = true;
  fStats.PagesWritten -= fMergePages;
  fStats.PagesFailed += fMergePages;
  fMergePages = 0;
}

void TBatchEngine::FinishMerge() {
  if (!fMergeOut) return;
  std::unique_ptr<TOutputFile> out = std::move(fMergeOut);
  if (fMergePages == 0) return;  // nothing written: the old target stays
  try {
    out->Commit();
  } catch (const std::exception& e) {
    fStats.PagesFailed += fMergePages;
    fStats.PagesWritten -= fMergePages;
    fMergePages = 0;
    Fail("Cannot write " + fs::path(out->Target()).filename().string() + ": " + e.what());
  }
}

TBatchEngine::TOutputChoice TBatchEngine::ChooseExtractOutput(TOutputNamer& namer, const TInputSet& inputs,
                                                              int row, int page) const {
  const TFileRow& r = fFiles[static_cast<std::size_t>(row)];
  const std::string wanted = OutputFolder(fSettings) + MakeOutputName(r.col_filename, ExtractExt(), row, page + 1);
  TOutputChoice choice;
  choice.Path = namer.Claim(wanted);
  if (inputs.Contains(choice.Path)) {
    choice.Refusal = "Not saving " + fs::path(choice.Path).filename().string() + ": it is one of the input files";
    choice.Path.clear();
  }
  return choice;
}

void TBatchEngine::WriteExtractPage(const TOutputChoice& choice) {
  if (choice.Path.empty()) {
    Fail(choice.Refusal);
    return;
  }
  const std::string& target = choice.Path;
  const std::string ext = ExtractExt();
  const std::string name = fs::path(target).filename().string();
  TIEImageIO& io = fWorkpic.IO;
  try {
    TOutputFile out(target);
    if (ext == ".tif") io.SaveToStreamTIFF(out.Stream());
    else if (ext == ".jpg") io.SaveToStreamJpeg(out.Stream());
    else io.SaveToStreamPNG(out.Stream());
    if (io.Aborting()) {
      Fail("Cannot write " + name + (io.LastError() ? ": " + io.LastError().Message() : std::string()));
      return;  // the temporary goes with out
    }
    out.Commit();
  } catch (const std::exception& e) {
    // One output that cannot be made does not end the run.
    Fail("Cannot write " + name + ": " + e.what());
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
  ReduceForPreview(scratch, pw);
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
  TInputSet inputs;
  for (const auto& r : fFiles) inputs.Add(r.FullPath());
  CheckRunnable(inputs);
  const std::string ext = ExtractExt();
  for (std::size_t i = 0; i < fFiles.size(); ++i) {
    for (const int j : RowPages(fFiles[i])) {
      TPlannedPage pp{fFiles[i].FullPath(), j + 1, {}};
      if (fSettings.imageformat == kMergeMode) pp.Output = MergeTarget(fSettings);
      else if (!ext.empty()) pp.Output = ChooseExtractOutput(namer, inputs, static_cast<int>(i), j).Path;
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
    ReduceForPreview(bmp, fHost.PreviewWidth());
    fHost.ShowPreview(bmp);
    listCount = std::max(0, selectedRowPages);
  }
  fHost.SetPageList(listCount, pageIndex);
}

}  // namespace quire
