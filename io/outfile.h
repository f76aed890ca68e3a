// An output file that appears under its final name only when it is complete: it is
// written to a hidden temporary in the target's folder (".name.XXXXXX.tmp"), flushed
// to disk and renamed over the name on Commit. A failed or killed writer never
// leaves a truncated file under the final name, nor harms the file that was there.
#pragma once

#include <memory>
#include <string>

#include "io/stream.h"

namespace quire {

class TOutputFile {
public:
  // Creates the temporary beside target, first removing temporaries of the same
  // target that no live writer holds. Throws EFCreateError ("Cannot create file
  // \"target\". reason") when the folder does not take a new file.
  explicit TOutputFile(const std::string& target);
  // Abandons the file unless it was committed.
  ~TOutputFile();
  TOutputFile(const TOutputFile&) = delete;
  TOutputFile& operator=(const TOutputFile&) = delete;

  // The temporary, readable and writable; valid until Commit or Abandon.
  TIEWideFileStream& Stream() { return *fStream; }
  const std::string& Target() const { return fTarget; }
  const std::string& TempPath() const { return fTemp; }

  // Flushes the data to disk and renames it over the target (keeping the mode of a
  // file that was there). Throws EStreamError with the reason on failure, after
  // removing the temporary; the target is then as it was.
  void Commit();
  // Removes the temporary; the target is as it was. Safe to call more than once.
  void Abandon();

private:
  std::string fTarget;
  std::string fTemp;
  std::unique_ptr<TIEWideFileStream> fStream;
  bool fDone = false;
  bool fInPlace = false;  // the target is a device or a pipe, written directly
};

// Removes temporaries of target left by writers that died (each live writer holds a
// lock on its own). Returns how many were removed.
int SweepStaleOutputFiles(const std::string& target);

}  // namespace quire
