// An output file that appears under its final name only when it is complete. It is
// written to an unnamed temporary in the target's folder (O_TMPFILE) where the file
// system offers one, so a killed writer leaves nothing behind; elsewhere to a hidden
// named one (".name.quirepage-XXXXXX.tmp") that is locked from the moment it exists.
// Commit flushes the file to disk and gives it its name atomically: a failed or
// killed writer never leaves a truncated file under the final name, nor harms the
// file that was there.
#pragma once

#include <memory>
#include <string>

#include "io/stream.h"

namespace quire {

struct TOutputFileOptions {
  // The writer seeks (TIFF): a target that cannot (a pipe, a socket) is refused.
  bool NeedsSeek = false;
  // An unnamed temporary where the file system has them; off, a named one always.
  bool Unnamed = true;
};

class TOutputFile {
public:
  // Creates the temporary beside target, first removing temporaries of the same
  // target that no live writer holds. A target that is a device or a pipe is written
  // in place; one that has no reader is refused rather than waited for. Throws
  // EFCreateError ("Cannot create file \"target\". reason") when the folder does
  // not take a new file.
  explicit TOutputFile(const std::string& target, TOutputFileOptions options = {});
  // Abandons the file unless it was committed.
  ~TOutputFile();
  TOutputFile(const TOutputFile&) = delete;
  TOutputFile& operator=(const TOutputFile&) = delete;

  // The temporary, readable and writable; valid until Commit or Abandon.
  TIEWideFileStream& Stream() { return *fStream; }
  const std::string& Target() const { return fTarget; }
  // The named temporary; empty while the temporary has no name.
  const std::string& TempPath() const { return fTemp; }

  // Flushes the data to disk and renames it over the target (keeping the mode of a
  // file that was there, else giving it the mode a new file gets under the umask),
  // then syncs the folder. Throws EStreamError with the reason on failure, after
  // removing the temporary; the target is then as it was.
  void Commit();
  // As Commit, but under path (in the target's folder) and only when nothing is
  // there: false, the file still uncommitted, when something is.
  bool CommitNew(const std::string& path);
  // Removes the temporary; the target is as it was. Safe to call more than once.
  void Abandon();

private:
  bool Finish(const std::string& path, bool replace);
  int NameTemporary();
  int MoveToNamed();
  int SyncToDisk();

  std::string fTarget;
  std::string fTemp;
  std::unique_ptr<TIEWideFileStream> fStream;
  unsigned fNewMode = 0644;  // what a new file gets here under the umask
  bool fDone = false;
  bool fInPlace = false;  // the target is a device or a pipe, written directly
  bool fUnnamed = false;  // the temporary has no name yet
};

// Removes temporaries of target left by writers that died: regular files with this
// program's marker that no live writer holds a lock on; nothing else is opened in a
// way that could block or follow a link. Returns how many were removed.
int SweepStaleOutputFiles(const std::string& target);

}  // namespace quire
