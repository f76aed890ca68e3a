/*
 * Writes one extracted page to target through a TOutputFile, copying bytes a worker already coded
 * or coding io's page now by extension. It commits the file only after each step succeeds, and it
 * returns every failure, whether thrown or flagged by io, as Reason with Written false.
 */
#include "app/engine/extractsink.h"

#include <cerrno>
#include <cstdint>
#include <exception>
#include <vector>

#include "io/outfile.h"
#include "raster/status.h"
#include "tiff/tiffwrite.h"

namespace quire {

TExtractWrite WriteExtractFile(const std::string& target, const TMemoryStream* encoded, TIEImageIO& io,
                               const std::string& ext) {
  TExtractWrite r;
  try {
    TOutputFile out(target, TOutputFileOptions{.NeedsSeek = ext == ".tif"});
    if (encoded != nullptr) {
      const std::vector<std::uint8_t>& bytes = encoded->Data();
      const auto size = static_cast<std::int64_t>(bytes.size());
      // A short write or failed flush counts as failure; when the stream has no error code, the
      // ENOSPC text stands in.
      if (out.Stream().Write(bytes.data(), size) != size || !out.Stream().Flush())
        throw EStreamError(IEErrnoText(out.Stream().ErrorCode() != 0 ? out.Stream().ErrorCode() : ENOSPC));
    } else {
      TTIFFLink file;
      if (ext == ".tif") io.SaveToStreamTIFF(out.Stream(), &file);
      else if (ext == ".jpg") io.SaveToStreamJpeg(out.Stream());
      else io.SaveToStreamPNG(out.Stream());
      if (io.Aborting()) {
        r.Reason = io.LastError() ? io.LastError().Message() : std::string();
        return r;  // the temporary goes with out
      }
      r.MadeBig = file.MadeBig;
    }
    out.Commit();
  } catch (const std::exception& e) {
    r.Reason = e.what();
    return r;
  }
  r.Written = true;
  return r;
}

}  // namespace quire
