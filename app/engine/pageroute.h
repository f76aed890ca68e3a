// The page route of a run: how one page position becomes a page ready to write, on
// any thread. A page is read from its input, resized and stamped with the run's
// settings, and coded ahead of the writer (or given its source's coded strips).
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/engine/pagesource.h"
#include "app/engine/planner.h"
#include "app/engine/settings.h"
#include "formats/imageio.h"
#include "io/stream.h"
#include "raster/bitmap.h"
#include "tiff/tiffwrite.h"

namespace quire {

// "name Page n" for a file of several pages, the name alone otherwise.
std::string PageLabel(const std::string& name, int page, int last);
// The pane shows a page resampled to twice its width, aspect kept.
void ReduceForPreview(TIEBitmap& bmp, int paneWidth);

// Output that is TIFF (a merge or TIFF extraction).
bool TIFFOutput(const TRunSettings& s);

// The compression asked by the settings, and a compression named as the settings do.
TIOTIFFCompression AskedCompression(const TRunSettings& s);
std::string CompressionText(TIOTIFFCompression c);

// "Auto" keeps a page's own compression where the TIFF writer has it: a TIFF page's,
// or JPEG for a JPEG photo. ioTIFF_UNKNOWN when there is none to keep.
TIOTIFFCompression OwnCompression(const TIOParamsVals& source);

// How a page becomes the page written.
enum TPageRoute : std::uint8_t {
  prKeepUnread,    // its coded strips, on the strength of its directory alone
  prKeepVerified,  // its coded strips, after a decode that checks them
  prCodeAfresh,    // decoded, changed as the settings ask, coded again
};

// Settings under which a page may keep its source's coded data: TIFF output, no
// resize, re-encoding not forced.
bool CopiesAllowed(const TRunSettings& s);

// The route of a page, from its directory (the record of a parameters-only read) and
// the run's settings, before any strip byte is read. A page is kept only where the
// writer would store its strips as they are: the compression it would use (after
// its own changes, such as LZW for a page the CCITT coders cannot take) is the
// source's, lossless, and no palette or resize is involved. "Auto" keeps the page's
// own compression, a JPEG photo's as its coded data. "Verify Copied Pages" off
// keeps black-and-white pages unread.
TPageRoute ChoosePageRoute(const TIOParamsVals& dir, const TRunSettings& s);

// A reader with its record, lent to one page at a time.
struct TPageHolder {
  std::unique_ptr<TIEBitmap> Bitmap;
  TIEImageIO IO{nullptr};
};

// What a worker makes of a page; the run takes it in list order.
struct TPageWork {
  TRunSettings Settings;           // as the page was made with them
  std::unique_ptr<TPageHolder> Holder;
  TPageRoute Route = prCodeAfresh;  // as chosen; a kept page the writer refused is coded afresh
  bool Kept = false;               // the page keeps its source's coded strips
  std::string FailLine;            // the page is not written: the line and its reason
  std::string FailReason;
  std::string DamageLine;          // read past damage, written as far as it reads
  std::string DamageReason;
  std::vector<std::string> Lines;  // log lines of the steps done (resize, automatic compression)
  // Declared after Holder: it refers to the holder's bitmap and goes first.
  TTIFFPreparedPagePtr Prepared;   // merge: the page coded ahead, or its source's strips
  std::unique_ptr<TMemoryStream> Encoded;  // extract: the whole output file
  std::string EncodeFailure;       // extract: why it could not be coded ("" = none)
  bool BigTIFF = false;            // extract: the page passed 4 GiB and was coded as BigTIFF
  std::unique_ptr<TIEBitmap> Preview;
  std::exception_ptr Error;        // an exception that ends the run at this page
};

// Makes the pages of one run from its page source; Produce may be called from
// several threads at once. Readers are kept across pages and lent to one page at a
// time; every page gets a fresh bitmap and record, so nothing of another page
// reaches it and the output does not depend on which reader took the page.
class TPageProducer {
public:
  // previewWidth: the pane's width (0: no preview is made); stripThreads: threads that
  // code one page's strips (0: one per core).
  TPageProducer(TPageSource& source, int previewWidth, int stripThreads = 0);
  ~TPageProducer();
  TPageProducer(const TPageProducer&) = delete;
  TPageProducer& operator=(const TPageProducer&) = delete;

  std::unique_ptr<TPageWork> Produce(const TPageJob& job, const TRunSettings& s);
  // The work's reader goes back to the pool (its prepared page first).
  void Recycle(TPageWork& work);

private:
  struct TPageRead;
  std::unique_ptr<TPageHolder> Acquire();
  void Release(std::unique_ptr<TPageHolder> h);
  void ProduceFrom(TPageRead& read, TPageWork& work);
  bool KeepUnread(TPageRead& read, TPageWork& work);
  bool KeepVerified(TPageRead& read, TPageWork& work);
  void CodeAfresh(TPageRead& read, TPageWork& work);
  bool KeepCoded(TPageRead& read, TPageWork& work);
  bool LoadPage(TPageRead& read, TPageWork& work, bool verifyOnly);
  void PreparePage(TPageWork& work);
  void MakePreview(TPageWork& work);
  static void Fresh(TPageHolder& h);

  TPageSource& fSource;
  const int fPreviewWidth;
  const int fStripThreads;
  std::mutex fMutex;
  std::vector<std::unique_ptr<TPageHolder>> fFree;
};

}  // namespace quire
