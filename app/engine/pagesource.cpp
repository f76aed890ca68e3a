/*
 * Reads the run's input files by position, from any thread. A file's stamp (identity, size,
 * nanosecond modification time) is taken right after it is opened, and Unchanged compares both the
 * open descriptor and the path against it. ReadAt serves small reads from a per-file cache of
 * 4096-byte blocks, most recent first, and sends large block-aligned reads straight to pread.
 * TSourceStream adds a page's position on top, and optionally its own copy of what it read.
 * TPageSource hands out shared open files by path, moves each used file to the front and closes
 * idle ones beyond its bound.
 */
#include "app/engine/pagesource.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "formats/imageio.h"
#include "raster/status.h"

namespace quire {

// The time is folded into nanoseconds: 5 s and 250 ns give 5000000250.
TFileStamp StampOf(const struct stat& st) {
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
          static_cast<std::uint64_t>(st.st_size),
          static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

bool StampOfPath(const std::string& path, TFileStamp& stamp) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  stamp = StampOf(st);
  return true;
}

bool StampOfFd(int fd, TFileStamp& stamp) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  stamp = StampOf(st);
  return true;
}

// ---- one input -------------------------------------------------------------------

TSourceFile::TSourceFile(const std::string& path, TSourceCounts& counts) : fPath(path), fCounts(counts) {
  fFd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // errno is saved before the message is built, since later calls may change it.
  const int err = errno;
  if (fFd < 0) throw EFOpenError("Cannot open file \"" + path + "\". " + IEErrnoText(err), err);
  ++fCounts.Opens;
  // The stamp taken here is the state every later read must match; the descriptor is closed by
  // hand because a constructor that throws runs no destructor.
  if (!StampOfFd(fFd, fOpened)) {
    const int e = errno;
    ::close(fFd);
    throw EFOpenError("Cannot open file \"" + path + "\". " + IEErrnoText(e), e);
  }
}

TSourceFile::~TSourceFile() {
  if (fFd >= 0) ::close(fFd);
}

bool TSourceFile::Unchanged() const {
  TFileStamp now, named;
  // In place (the open file's own stamp) and by name (a file renamed over it).
  return StampOfFd(fFd, now) && now == fOpened && StampOfPath(fPath, named) && named == fOpened;
}

std::int64_t TSourceFile::ReadDirect(std::uint8_t* out, std::int64_t count, std::int64_t at) {
  // pread may return fewer bytes than asked, so it loops; EINTR retries, while an error or end of
  // file (0) stops with what was read so far.
  std::int64_t done = 0;
  while (done < count) {
    const ssize_t r = ::pread(fFd, out + done, static_cast<std::size_t>(count - done), at + done);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    done += r;
  }
  fCounts.BytesRead += done;
  return done;
}

// Called with fBlockMutex held.
const std::vector<std::uint8_t>& TSourceFile::Block(std::int64_t index) {
  // A hit moves the block to the front without copying; the reference returned may be evicted by a
  // later miss, so ReadAt copies from it before asking again.
  const auto found = fBlockIndex.find(index);
  if (found != fBlockIndex.end()) {
    fBlocks.splice(fBlocks.begin(), fBlocks, found->second);
    return fBlocks.front().second;
  }
  const std::int64_t start = index * kBlock;
  // The last block may be short: in a 10000-byte file, block 2 starts at 8192 and holds 1808
  // bytes; a block past the end clamps to 0.
  std::vector<std::uint8_t> data(static_cast<std::size_t>(std::clamp<std::int64_t>(Size() - start, 0, kBlock)));
  // A short read leaves a short block in the cache.
  data.resize(static_cast<std::size_t>(ReadDirect(data.data(), static_cast<std::int64_t>(data.size()), start)));
  // Once kBlocks (256) are held, the least recently used block goes, its index entry first since
  // that is keyed by the block's number.
  if (fBlocks.size() >= kBlocks) {
    fBlockIndex.erase(fBlocks.back().first);
    fBlocks.pop_back();
  }
  fBlocks.emplace_front(index, std::move(data));
  fBlockIndex[index] = fBlocks.begin();
  return fBlocks.front().second;
}

std::int64_t TSourceFile::ReadAt(void* buffer, std::int64_t count, std::int64_t at) {
  // Reads stop at the size as opened, so bytes a growing file gained since are never read.
  if (at < 0 || count <= 0 || at >= Size()) return 0;
  count = std::min(count, Size() - at);
  auto* out = static_cast<std::uint8_t*>(buffer);
  std::int64_t done = 0;
  std::lock_guard lock(fBlockMutex);
  const auto cached = [&](std::int64_t index) { return fBlockIndex.count(index) != 0; };
  while (done < count) {
    const std::int64_t pos = at + done;
    const std::int64_t index = pos / kBlock;
    const std::int64_t within = pos - index * kBlock;
    // Taken only at a block boundary with at least kDirect (64 KiB) left and the block not cached;
    // n grows by uncached whole blocks that fit: 70000 bytes left give 17 blocks (69632) direct
    // and the last 368 through Block.
    if (within == 0 && count - done >= kDirect && !cached(index)) {
      // Whole blocks no read has kept (a strip) go straight to the caller.
      std::int64_t n = kBlock;
      while (n + kBlock <= count - done && !cached(index + n / kBlock)) n += kBlock;
      const std::int64_t r = ReadDirect(out + done, n, pos);
      done += r;
      // A short direct read means end of file or an error.
      if (r < n) break;
      continue;
    }
    const std::vector<std::uint8_t>& b = Block(index);
    const std::int64_t n = std::min(count - done, static_cast<std::int64_t>(b.size()) - within);
    // A block shorter than within means the file yields fewer bytes than its stamp says.
    if (n <= 0) break;
    std::memcpy(out + done, b.data() + within, static_cast<std::size_t>(n));
    done += n;
  }
  return done;
}

int TSourceFile::ContentFormat() {
  // call_once keeps the probe to one run when pages ask from several threads; it reads through
  // ReadAt, so its blocks stay cached.
  std::call_once(fFormatOnce, [this] {
    TSourceStream probe(*this);
    fFormat = TIEImageIO::ProbeStreamFormat(probe);
  });
  return fFormat;
}

void TSourceFile::WithChain(const std::function<void(TTIFFChain*)>& read) {
  // The release store pairs with this acquire load; until the chain is Known, each read runs under
  // fChainMutex, and a read that leaves it unknown lets the next one try again.
  if (fChainKnown.load(std::memory_order_acquire)) {
    read(&fChain);
    return;
  }
  std::lock_guard lock(fChainMutex);
  read(&fChain);
  if (fChain.Known) fChainKnown.store(true, std::memory_order_release);
}

// ---- one page's stream -----------------------------------------------------------

std::int64_t TSourceStream::ReadKept(std::uint8_t* out, std::int64_t count, std::int64_t at) {
  std::int64_t done = 0;
  while (done < count) {
    const std::int64_t pos = at + done;
    // Ranges do not overlap, so only the one before the first range starting after pos can contain
    // it.
    auto it = fKept.upper_bound(pos);
    const std::int64_t nextStart = it == fKept.end() ? INT64_MAX : it->first;
    if (it != fKept.begin()) {
      const auto& [start, bytes] = *std::prev(it);
      const std::int64_t end = start + static_cast<std::int64_t>(bytes.size());
      if (pos < end) {
        const std::int64_t n = std::min(count - done, end - pos);
        std::memcpy(out + done, bytes.data() + (pos - start), static_cast<std::size_t>(n));
        done += n;
        continue;
      }
    }
    // A gap: read only up to the next kept range, and keep it.
    const std::int64_t want = std::min(count - done, nextStart - pos);
    // With ranges kept at [100,200) and [500,600), a read of 450 at 150 copies 50 from the first,
    // reads and keeps 300 bytes at 200, and copies the last 100 from the second.
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(want));
    const std::int64_t r = fFile.ReadAt(bytes.data(), want, pos);
    if (r <= 0) break;
    bytes.resize(static_cast<std::size_t>(r));
    std::memcpy(out + done, bytes.data(), static_cast<std::size_t>(r));
    fKept.emplace(pos, std::move(bytes));
    done += r;
    if (r < want) break;
  }
  return done;
}

std::int64_t TSourceStream::Read(void* buffer, std::int64_t count) {
  if (count <= 0 || fPos >= Size()) return 0;
  auto* out = static_cast<std::uint8_t*>(buffer);
  // Once anything is kept, reads go through ReadKept even with Retain off, so kept bytes still
  // come from memory.
  const std::int64_t r = fRetain || !fKept.empty() ? ReadKept(out, count, fPos) : fFile.ReadAt(out, count, fPos);
  // A failed (negative) read leaves the position where it was.
  fPos += std::max<std::int64_t>(0, r);
  return r;
}

std::int64_t TSourceStream::Write(const void*, std::int64_t) { return 0; }

std::int64_t TSourceStream::Seek(std::int64_t offset, TSeekOrigin origin) {
  std::int64_t target = offset;
  if (origin == soCurrent) target = fPos + offset;
  else if (origin == soEnd) target = Size() + offset;
  // A seek before the start clamps to 0; one past the end is allowed, and Read then returns 0.
  fPos = std::max<std::int64_t>(0, target);
  return fPos;
}

// ---- the run's inputs ------------------------------------------------------------

std::shared_ptr<TSourceFile> TPageSource::Open(const std::string& path) {
  // The file is opened under the lock, so two pages asking for one path share one open; a found
  // file moves to the front as most recently used.
  std::lock_guard lock(fMutex);
  for (auto it = fOpen.begin(); it != fOpen.end(); ++it) {
    if ((*it)->Path() != path) continue;
    std::shared_ptr<TSourceFile> f = *it;
    fOpen.erase(it);
    fOpen.push_front(f);
    return f;
  }
  auto f = std::make_shared<TSourceFile>(path, fCounts);
  fOpen.push_front(f);
  // The new file is at the front and held by f, so CloseIdle cannot close it.
  CloseIdle();
  return f;
}

// Called with fMutex held: the least recently used files no page holds are closed
// while more than the bound are open.
void TPageSource::CloseIdle() {
  // Walks from the least recently used end; use_count 1 means only the list holds the file, so
  // files pages still hold stay open even above fMaxOpen.
  for (auto it = fOpen.end(); it != fOpen.begin() && static_cast<int>(fOpen.size()) > fMaxOpen;) {
    --it;
    if (it->use_count() == 1) it = fOpen.erase(it);
  }
}

}  // namespace quire
