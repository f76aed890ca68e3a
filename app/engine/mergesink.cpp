#include "app/engine/mergesink.h"

#include <cstdint>
#include <exception>
#include <filesystem>
#include <system_error>
#include <vector>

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

}  // namespace

int TMergeSink::KeepPagesOfTarget() {
  std::error_code ec;
  if (!std::filesystem::exists(fTarget, ec)) return 0;
  TIEBitmap scratch;
  TIEImageIO probe(&scratch);
  probe.ParamsFromFile(fTarget);
  const TIOParamsVals& p = probe.Params();
  fAppending = p.FileType == 1 && p.TIFF_ImageCount > 0;
  return fAppending ? p.TIFF_ImageCount : 0;
}

TMergeSink::TWrite TMergeSink::Write(TIEImageIO& io, TTIFFPreparedPage* prepared, int position) {
  TWrite r;
  try {
    if (!fOut) {
      fOut = std::make_unique<TOutputFile>(fTarget);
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

std::string TMergeSink::Finish() {
  std::unique_ptr<TOutputFile> out = std::move(fOut);
  if (!out || fPages == 0) return {};  // nothing written: the old target stays
  try {
    out->Commit();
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
