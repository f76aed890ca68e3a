/*
 * Installs libjpeg callbacks that report a fatal error to the progress record and longjmp back to
 * the guarded call. They also count warnings and turn known scan damage into a damage note. A
 * message's text can be rebuilt from libjpeg's own table when no formatted message was kept.
 * InitErrorManager must run before any libjpeg call on the object, so that cinfo.err points at
 * these handlers; JPEGGuarded sets the jump target that the fatal path lands on.
 */
#include "codecs/jpeg/jpeg_error.h"

#include <jerror.h>

namespace quire::jpegcodec {

namespace {

[[noreturn]] void LongJump(JPEGErrorManager* mgr) { std::longjmp(mgr->jump, 1); }

void ErrorExit(j_common_ptr cinfo) {
  auto* mgr = reinterpret_cast<JPEGErrorManager*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, mgr->message);
  mgr->progress->Fail(ieeCodec, mgr->message);
  // Returning hands control back to libjpeg without a jump, and fatalCode keeps its previous
  // value.
  if (mgr->writing && mgr->pub.msg_code == JERR_TOO_LITTLE_DATA) return;  // the library carries on
  mgr->fatalCode = mgr->pub.msg_code;
  LongJump(mgr);
}

void EmitMessage(j_common_ptr cinfo, int level) {
  auto* mgr = reinterpret_cast<JPEGErrorManager*>(cinfo->err);
  // Only negative levels, the warnings, are counted; level 0 and above is dropped.
  if (level >= 0) return;  // trace messages
  ++mgr->warnings;
  mgr->lastWarningCode = mgr->pub.msg_code;
  // libjpeg carries on past these with made-up pixels: the page is not what the file holds.
  const int code = mgr->pub.msg_code;
  // Only while reading, and only for these three codes, does a warning reach the record as damage;
  // other warnings are just counted.
  if (!mgr->writing && (code == JWRN_HIT_MARKER || code == JWRN_MUST_RESYNC || code == JWRN_HUFF_BAD_CODE)) {
    char text[JMSG_LENGTH_MAX] = {};
    (*cinfo->err->format_message)(cinfo, text);
    mgr->progress->Note(ieeDamaged, text);
  }
}

// Replaces libjpeg's default printing to stderr; text reaches the caller only through the progress
// record.
void OutputMessage(j_common_ptr) {}

}  // namespace

jpeg_error_mgr* InitErrorManager(JPEGErrorManager& mgr, const TProgressRec& progress, bool writing) {
  jpeg_std_error(&mgr.pub);
  mgr.pub.error_exit = ErrorExit;
  mgr.pub.emit_message = EmitMessage;
  mgr.pub.output_message = OutputMessage;
  mgr.progress = &progress;
  mgr.writing = writing;
  return &mgr.pub;
}

// Parameters are not kept with a code, so each printf conversion becomes "?": a format "width %d,
// %%" gives "width ?, %". A code outside the table, or a missing table entry, gives "Corrupted".
std::string JPEGMessageText(const JPEGErrorManager& mgr, int code) {
  if (code <= 0 || code > mgr.pub.last_jpeg_message || mgr.pub.jpeg_message_table == nullptr ||
      mgr.pub.jpeg_message_table[code] == nullptr)
    return "Corrupted";
  const std::string fmt = mgr.pub.jpeg_message_table[code];
  std::string out;
  for (std::size_t i = 0; i < fmt.size(); ++i) {
    if (fmt[i] != '%') {
      out += fmt[i];
      continue;
    }
    if (i + 1 < fmt.size() && fmt[i + 1] == '%') {
      out += '%';
      ++i;
      continue;
    }
    // Skip flags, width, precision and length up to the conversion letter.
    std::size_t j = i + 1;
    while (j < fmt.size() && std::string("-+ #0123456789.lhz").find(fmt[j]) != std::string::npos) ++j;
    out += '?';
    i = j;
  }
  return out;
}

}  // namespace quire::jpegcodec
