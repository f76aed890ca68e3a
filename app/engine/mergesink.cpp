#include "app/engine/mergesink.h"

#include <cstdint>
#include <exception>
#include <filesystem>
#include <system_error>
#include <limits>
#include <vector>

#include "app/engine/planner.h"
#include "tiff/tiffchain.h"

namespace quire {

namespace {

// The old target's bytes, as the start of the new one (appending).
void CopyFileInto(const std::string& path, TStream& out) {
  TIEWideFileStream in(path, fmOpenRead);
  std::vector<std::uint8_t> buf(1 << 20);
  out.SetPosition(0);
  for (;;) {
    const std::int64_t n = in.Read(buf.data(), static_cast<std::int64_t>(buf.size()));
    if (n <= 0) break;
    if (out.Write(buf.data(), n) != n) throw EStreamError("the pages already in it could not be copied");
  }
}

// Why the file at target cannot take more pages, or empty when it is a whole,
// readable TIFF: its chain of pages inside the file and every page's directory read.
// count: its pages.
std::string AppendProblem(const std::string& target, int& count) {
  TIEBitmap scratch;
  TIEImageIO probe(&scratch);
  probe.ParamsFromFile(target);
  if (probe.Params().FileType != ioTIFF) return "it is not a readable TIFF file";
  count = probe.Params().TIFF_ImageCount;
  TTIFFLink link;
  try {
    TIEWideFileStream file(target, fmOpenRead);
    std::uint8_t head[2] = {};
    if (file.ReadExact(head, 2) && head[0] == 'M' && head[1] == 'M')
      return "pages can only be added to little-endian TIFF files";
    file.SetPosition(0);
    if (count <= 0 || !FindTIFFInsertLink(file, std::numeric_limits<int>::max(), link) || link.PageCount != count)
      return "its page chain is damaged";
  } catch (const std::exception& e) {
    return e.what();
  }
  for (int i = 0; i < count; ++i) {
    probe.Params().SetImageIndex(i);
    probe.ParamsFromFile(target);
    const TIOParamsVals& p = probe.Params();
    if (p.FileType != ioTIFF || p.Width <= 0 || p.Height <= 0)
      return "page " + std::to_string(i + 1) + " cannot be read";
  }
  return {};
}

// "merged (stopped).tif", then "merged (stopped 2).tif", ... beside the target.
std::string StoppedName(const std::string& target, int n) {
  const std::filesystem::path t(target);
  const std::string mark = n == 1 ? " (stopped)" : " (stopped " + std::to_string(n) + ")";
  return (t.parent_path() / (t.stem().string() + mark + t.extension().string())).string();
}

// The pages of a stopped run become the target only where there is none: a file
// that is there is never replaced by part of a run; they go beside it instead.
// Returns the path they went to when it is not the target.
std::string SaveCutShort(TOutputFile& out) {
  if (out.CommitNew(out.Target())) return {};
  for (int n = 1; n <= 1000; ++n) {
    const std::string path = StoppedName(out.Target(), n);
    if (out.CommitNew(path)) return path;
  }
  throw EStreamError("no free name beside it for the pages of the stopped run");
}

}  // namespace

int TMergeSink::KeepPagesOfTarget() {
  std::error_code ec;
  if (!std::filesystem::exists(fTarget, ec)) return 0;
  int count = 0;
  const std::string problem = AppendProblem(fTarget, count);
  if (!problem.empty()) throw ERunFailed("Cannot append to \"" + fTarget + "\": " + problem + "; it is left as it was.");
  fAppending = true;
  return count;
}

TMergeSink::TWrite TMergeSink::Write(TIEImageIO& io, TTIFFPreparedPage* prepared, int position) {
  TWrite r;
  try {
    if (!fOut) {
      fOut = std::make_unique<TOutputFile>(fTarget, TOutputFileOptions{.NeedsSeek = true});
      fPages = 0;
      fEnd = TTIFFLink{};
      if (fAppending) CopyFileInto(fTarget, fOut->Stream());
    }
    TStream& out = fOut->Stream();
    fEnd.MadeBig = false;
    if (fPages == 0 && !fAppending) {
      out.SetPosition(0);
      io.SaveToStreamTIFF(out, &fEnd, prepared);
    } else {
      io.Params().SetImageIndex(position);
      io.InsertToStreamTIFF(out, &fEnd, prepared);
    }
  } catch (const std::exception& e) {
    r.Reason = e.what();
    r.Broken = true;
    return r;
  }
  if (io.Aborting()) {
    r.Reason = io.LastError() ? io.LastError().Message() : std::string();
    // A refused page leaves the chain as it was (a refused first page, nothing worth
    // keeping); a failed write means the file cannot be finished.
    r.Broken = io.LastError().Cause == ieeIO;
    if (!r.Broken && fPages == 0 && !fAppending) fOut.reset();
    return r;
  }
  ++fPages;
  r.Written = true;
  r.MadeBig = fEnd.MadeBig;
  // The target is renamed into place only at the end: its size so far is the temporary's.
  r.Size = static_cast<long long>(fOut->Stream().Size());
  return r;
}

std::string TMergeSink::Finish(bool cutShort, std::string& savedAs) {
  std::unique_ptr<TOutputFile> out = std::move(fOut);
  if (!out || fPages == 0) return {};  // nothing written: the old target stays
  try {
    if (cutShort) savedAs = SaveCutShort(*out);
    else out->Commit();
  } catch (const std::exception& e) {
    return e.what();
  }
  return {};
}

int TMergeSink::Abandon() {
  fOut.reset();
  const int pages = fPages;
  fPages = 0;
  return pages;
}

}  // namespace quire
