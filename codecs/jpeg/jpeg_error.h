// The error manager shared by the JPEG reader and writer: fatal errors set the
// aborting flag with libjpeg's own message and jump back to the protected call;
// warnings are counted.
#pragma once

// jpeglib.h needs size_t and FILE declared first.
#include <cstddef>
#include <cstdio>
#include <csetjmp>
#include <string>

#include <jpeglib.h>

#include "io/progress.h"

namespace quire::jpegcodec {

struct JPEGErrorManager {
  jpeg_error_mgr pub;  // first: libjpeg sees only this part
  std::jmp_buf jump;
  const TProgressRec* progress = nullptr;
  int warnings = 0;
  int lastWarningCode = 0;
  int fatalCode = -1;
  bool writing = false;  // "too few scanlines" is not fatal while writing
  char message[JMSG_LENGTH_MAX] = {};  // libjpeg's text of the fatal error, parameters filled in
};

// Installs the handlers; returns &mgr.pub for cinfo.err.
jpeg_error_mgr* InitErrorManager(JPEGErrorManager& mgr, const TProgressRec& progress, bool writing);

// Runs call with libjpeg's fatal errors jumping back here; false when one did. The
// call must not own anything with a destructor: the jump would skip it.
template <typename Call>
bool JPEGGuarded(JPEGErrorManager& mgr, Call&& call) {
  if (setjmp(mgr.jump)) return false;
  call();
  return true;
}

// The libjpeg calls every decompressor makes, guarded; ReadRow gives the rows
// delivered (0 or 1), -1 on a fatal error.
inline bool GuardedStartDecompress(jpeg_decompress_struct& cinfo, JPEGErrorManager& mgr) {
  return JPEGGuarded(mgr, [&] { jpeg_start_decompress(&cinfo); });
}
inline int GuardedReadRow(jpeg_decompress_struct& cinfo, JPEGErrorManager& mgr, JSAMPROW row) {
  int rows = -1;
  JPEGGuarded(mgr, [&] { rows = static_cast<int>(jpeg_read_scanlines(&cinfo, &row, 1)); });
  return rows;
}
inline bool GuardedFinishDecompress(jpeg_decompress_struct& cinfo, JPEGErrorManager& mgr) {
  return JPEGGuarded(mgr, [&] { jpeg_finish_decompress(&cinfo); });
}

// libjpeg's message text for a code with every parameter shown as "?";
// "Corrupted" for an unknown code.
std::string JPEGMessageText(const JPEGErrorManager& mgr, int code);

}  // namespace quire::jpegcodec
