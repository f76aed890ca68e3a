// Progress callbacks and failure causes shared by every layer of the imaging library.
// A failure is a cause (what kind of refusal) plus a detail naming the very thing
// ("strip 5 lies past the end of the file"); callers log Message().
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace quire {

// Progress callback: (sender, percent).
using TIEProgressEvent = std::function<void(void* sender, int percent)>;

enum TIEErrorCause : std::uint8_t {
  ieeNone = 0,
  ieeUnsupported,    // a layout or coding this library does not read or write
  ieeDamaged,        // the file's structure or coded data is broken
  ieeSizeLimit,      // larger than a limit or the page budget allows
  ieeOutOfMemory,    // an allocation failed
  ieeIO,             // the operating system refused a read or write (errno text)
  ieeCodec,          // libjpeg, libpng or zlib gave up (their own message)
  ieeNoPage,         // the asked page is not in the file
  ieeNotImage,       // not a file of a format this library reads
  ieeStopped,        // the caller asked to stop
  ieeInternal        // a fault of this library
};

// The message table: a short text per cause.
const char* IEErrorText(TIEErrorCause cause);

struct TIEError {
  TIEErrorCause Cause = ieeNone;
  std::string Detail;  // may be empty
  // True: the operation went past this damage and did not fail; its result holds
  // what could be read (rows it could not read are blank).
  bool Recovered = false;

  explicit operator bool() const { return Cause != ieeNone; }
  // Detail when there is one, else the cause's text.
  std::string Message() const;
  void Clear() {
    Cause = ieeNone;
    Detail.clear();
    Recovered = false;
  }
  // The first failure of an operation is the one reported; a failure replaces
  // damage that was only noted.
  void Set(TIEErrorCause cause, std::string detail) {
    if (Cause != ieeNone && !Recovered) return;
    Cause = cause;
    Detail = std::move(detail);
    Recovered = false;
  }
  // Notes damage the operation goes past; kept only when nothing was reported before.
  void Note(TIEErrorCause cause, std::string detail) {
    if (Cause != ieeNone) return;
    Cause = cause;
    Detail = std::move(detail);
    Recovered = true;
  }
};

// The operating system's text for an errno value ("No space left on device").
std::string IEErrnoText(int err);

}  // namespace quire
