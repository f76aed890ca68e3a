// Where the pages of a run are read from. Each input is opened once per run and
// kept open while its pages are worked (a bounded number at a time); its page chain
// is walked once, and what one page reads ahead serves the next. A page is read only
// from the file as it was opened: a file changed or replaced since is noticed, and
// the page fails rather than mixing two states of the file.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "io/stream.h"
#include "tiff/tiffstruct.h"

namespace quire {

// What tells one state of a file from another: identity, size and modification time.
struct TFileStamp {
  std::uint64_t Device = 0, Inode = 0, Size = 0;
  std::int64_t ModifiedNs = 0;
  bool operator==(const TFileStamp&) const = default;
};

TFileStamp StampOf(const struct stat& st);
// False when the file cannot be examined.
bool StampOfPath(const std::string& path, TFileStamp& stamp);
bool StampOfFd(int fd, TFileStamp& stamp);

// Totals of a run's reading, for benchmarks and tests.
struct TSourceCounts {
  std::atomic<long long> Opens{0};
  std::atomic<long long> BytesRead{0};
};

// One open input, shared by the pages read from it (from any thread).
class TSourceFile {
public:
  // Throws EFOpenError when the file cannot be opened.
  TSourceFile(const std::string& path, TSourceCounts& counts);
  ~TSourceFile();
  TSourceFile(const TSourceFile&) = delete;
  TSourceFile& operator=(const TSourceFile&) = delete;

  const std::string& Path() const { return fPath; }
  const TFileStamp& Opened() const { return fOpened; }
  std::int64_t Size() const { return static_cast<std::int64_t>(fOpened.Size); }
  // The file under its name is still the one opened, with the same size and time.
  bool Unchanged() const;
  // Up to count bytes at position at (fewer at the end of the file as opened).
  std::int64_t ReadAt(void* buffer, std::int64_t count, std::int64_t at);
  // The format the content shows (ioUnknown when none), probed once.
  int ContentFormat();
  // Runs read with the file's page chain: the first read walks it (pages read side by
  // side wait, so it is walked once); later reads share it without change.
  void WithChain(const std::function<void(TTIFFChain*)>& read);

private:
  // Small blocks, so that a directory read again costs little more than itself.
  static constexpr std::int64_t kBlock = 4096;
  static constexpr std::size_t kBlocks = 256;
  // Reads this long (a large strip) go straight to the caller, past the blocks.
  static constexpr std::int64_t kDirect = 64 * 1024;
  std::int64_t ReadDirect(std::uint8_t* out, std::int64_t count, std::int64_t at);
  const std::vector<std::uint8_t>& Block(std::int64_t index);

  std::string fPath;
  TSourceCounts& fCounts;
  int fFd = -1;
  TFileStamp fOpened;
  std::mutex fBlockMutex;
  // Recently read blocks, most recent first: small reads of neighbouring pages (a
  // header, directories, tiny strips) read each block of the file once.
  std::list<std::pair<std::int64_t, std::vector<std::uint8_t>>> fBlocks;
  std::unordered_map<std::int64_t, std::list<std::pair<std::int64_t, std::vector<std::uint8_t>>>::iterator> fBlockIndex;
  std::mutex fChainMutex;
  std::atomic<bool> fChainKnown{false};
  TTIFFChain fChain;
  std::once_flag fFormatOnce;
  int fFormat = 0;
};

// One page's reading position in a source file. With Retain on, what it reads is
// kept, so a second reading of the same bytes (the copy of strips after the decode
// that verified them) is served from memory.
class TSourceStream : public TStream {
public:
  explicit TSourceStream(TSourceFile& file) : fFile(file) {}
  std::int64_t Read(void* buffer, std::int64_t count) override;
  std::int64_t Write(const void* buffer, std::int64_t count) override;
  std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override;
  std::int64_t Size() override { return fFile.Size(); }
  void SetRetain(bool on) { fRetain = on; }
  void DropRetained() { fKept.clear(); }

private:
  std::int64_t ReadKept(std::uint8_t* out, std::int64_t count, std::int64_t at);
  TSourceFile& fFile;
  std::int64_t fPos = 0;
  bool fRetain = false;
  std::map<std::int64_t, std::vector<std::uint8_t>> fKept;  // by start, not overlapping
};

// The inputs of one run. Files are opened on first use and stay open while in use
// or among the most recently used; at most maxOpen idle ones are kept.
class TPageSource {
public:
  explicit TPageSource(int maxOpen = 8) : fMaxOpen(std::max(1, maxOpen)) {}
  // Throws EFOpenError when the file cannot be opened.
  std::shared_ptr<TSourceFile> Open(const std::string& path);
  long long Opens() const { return fCounts.Opens; }
  long long BytesRead() const { return fCounts.BytesRead; }

  // Steps of a page's route, for tests that change a file at a chosen moment.
  enum TStep { psDirectoryRead, psDecoded, psStripsRead };
  std::function<void(const std::string& path, int page, TStep step)> StepHook;
  void Step(const std::string& path, int page, TStep step) const {
    if (StepHook) StepHook(path, page, step);
  }

private:
  void CloseIdle();
  const int fMaxOpen;
  TSourceCounts fCounts;
  std::mutex fMutex;
  std::list<std::shared_ptr<TSourceFile>> fOpen;  // most recently used first
};

}  // namespace quire
