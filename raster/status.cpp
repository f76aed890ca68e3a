/*
 * Turns failure causes and errno values into the short texts that TIEError::Message falls back on
 * when no detail was given.
 */
#include "raster/status.h"

#include <cstring>

namespace quire {

const char* IEErrorText(TIEErrorCause cause) {
  switch (cause) {
    case ieeNone: return "no error";
    case ieeUnsupported: return "unsupported layout";
    case ieeDamaged: return "damaged file";
    case ieeSizeLimit: return "image too large";
    case ieeOutOfMemory: return "out of memory";
    case ieeIO: return "input/output error";
    case ieeCodec: return "codec error";
    case ieeNoPage: return "no such page";
    case ieeNotImage: return "not an image file of a known format";
    case ieeStopped: return "stopped";
    case ieeInternal: return "internal error";
  }
  // A value outside the enum, such as one cast from a stray byte, matches no case and ends here.
  return "unknown error";
}

std::string TIEError::Message() const { return Detail.empty() ? IEErrorText(Cause) : Detail; }

std::string IEErrnoText(int err) {
  char buf[256] = {};
  // GNU strerror_r returns the text, which may or may not live in buf.
  const char* t = strerror_r(err, buf, sizeof buf);
  // A null result yields a bare number, e.g. err 28 gives "error 28".
  return t != nullptr ? std::string(t) : std::string("error ") + std::to_string(err);
}

}  // namespace quire
