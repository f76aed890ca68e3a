// One extracted page as a file of its own (TIFF, JPEG or PNG), written to a temporary
// beside its name and renamed into place when complete.
#pragma once

#include <string>

#include "formats/imageio.h"
#include "io/stream.h"

namespace quire {

struct TExtractWrite {
  bool Written = false;
  bool MadeBig = false;  // a TIFF that passed 4 GiB and was written as BigTIFF
  std::string Reason;    // why it was not written
};

// Writes encoded (the whole file, coded ahead) to target, or, when encoded is null,
// the page io holds coded now by ext (".tif", ".jpg", ".png").
TExtractWrite WriteExtractFile(const std::string& target, const TMemoryStream* encoded, TIEImageIO& io,
                               const std::string& ext);

}  // namespace quire
