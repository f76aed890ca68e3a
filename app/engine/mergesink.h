// The merged TIFF of a run. Its pages go to a temporary beside the target, renamed over
// the target when the run ends (also after a Stop), so a failed or killed run leaves the
// old file alone. Appending, the target's own pages are copied in first.
#pragma once

#include <memory>
#include <string>

#include "formats/imageio.h"
#include "io/outfile.h"
#include "tiff/tiffwrite.h"

namespace quire {

class TMergeSink {
public:
  explicit TMergeSink(std::string target) : fTarget(std::move(target)) {}
  const std::string& Target() const { return fTarget; }

  // Appending: the pages the target already holds come before the run's. Returns
  // their count (0 when there is no target); throws ERunFailed when the target is no
  // whole, readable TIFF, which is then left as it was.
  int KeepPagesOfTarget();

  struct TWrite {
    bool Written = false;
    bool MadeBig = false;     // the file passed 4 GiB with this page and became BigTIFF
    bool Broken = false;      // the file cannot be finished: the run ends
    std::string Reason;       // why the page was not written
    long long Size = 0;       // of the file so far
  };
  // Writes the page at position (0-based, in the merged file) from io's bitmap and
  // record, or prepared (its strips coded ahead) when given.
  TWrite Write(TIEImageIO& io, TTIFFPreparedPage* prepared, int position);

  // Pages of this run in the file so far.
  int Pages() const { return fPages; }
  // Renames the file over the target; returns "" or the reason it could not be saved.
  // With no page of this run written, the old target stays as it was. A run cut short
  // never replaces a file that is there: its pages go beside it, named in savedAs.
  std::string Finish(bool cutShort, std::string& savedAs);
  // Drops the file; the old target stays. Returns the pages that were in it.
  int Abandon();

private:
  std::string fTarget;
  std::unique_ptr<TOutputFile> fOut;
  int fPages = 0;
  bool fAppending = false;
  TTIFFLink fEnd;  // the link after the last page: appends walk no chain
};

}  // namespace quire
