/*
 * Implements three streams and a few write helpers. TMemoryStream keeps its bytes in a vector and
 * can simulate a full disk through a write limit. TIEWideFileStream wraps a POSIX descriptor: it
 * reads and writes at explicit offsets and gathers small writes in a buffer that ends at the
 * current position, flushing it before a read, a seek elsewhere, a truncate or closing.
 * TIEBufferedReadStream reads a source stream through a window buffer that is refilled when a read
 * runs past it. The write helpers turn a short write into the dispatcher's abort flag and, when
 * given a TProgressRec, into an I/O error carrying the stream's errno text.
 */
#include "io/stream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>

namespace quire {

// ---------------------------------------------------------------------------
// TMemoryStream

std::int64_t TMemoryStream::Read(void* buffer, std::int64_t count) {
  const std::int64_t size = Size();
  // A read at or past the end returns 0 and leaves the position alone; a read that crosses the end
  // copies up to it.
  if (count <= 0 || fPos >= size) return 0;
  const std::int64_t n = std::min(count, size - fPos);
  std::memcpy(buffer, fData.data() + fPos, static_cast<std::size_t>(n));
  fPos += n;
  return n;
}

std::int64_t TMemoryStream::Write(const void* buffer, std::int64_t count) {
  if (count <= 0) return 0;
  std::int64_t n = count;
  // With a limit of 100 and position 90, a 20-byte write stores 10 bytes and records ENOSPC; a
  // negative limit means there is no limit.
  if (fWriteLimit >= 0) n = std::clamp<std::int64_t>(fWriteLimit - fPos, 0, count);
  if (n < count) NoteErrorCode(ENOSPC);  // the simulated disk is full
  if (n == 0) return 0;
  const std::int64_t end = fPos + n;
  // Writing beyond the end grows the vector, and resize zero-fills any gap left by a seek past the
  // end.
  if (end > Size()) fData.resize(static_cast<std::size_t>(end));
  std::memcpy(fData.data() + fPos, buffer, static_cast<std::size_t>(n));
  fPos = end;
  return n;
}

bool TMemoryStream::Truncate(std::int64_t size) {
  // Truncate only shrinks; a larger size fails and changes nothing.
  if (size < 0 || size > Size()) return false;
  fData.resize(static_cast<std::size_t>(size));
  fPos = std::min(fPos, size);
  return true;
}

std::int64_t TMemoryStream::Seek(std::int64_t offset, TSeekOrigin origin) {
  std::int64_t base = 0;
  if (origin == soCurrent) base = fPos;
  if (origin == soEnd) base = Size();
  // Positions before the start clamp to 0, while positions past the end are allowed and take
  // effect on the next write.
  fPos = std::max<std::int64_t>(0, base + offset);
  return fPos;
}

// ---------------------------------------------------------------------------
// TIEWideFileStream

namespace {

std::string AbsolutePath(const std::string& fileName) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::absolute(std::filesystem::path(fileName), ec);
  // If the absolute path cannot be formed, the name is reported as given.
  if (ec) return fileName;
  return p.lexically_normal().string();
}

std::string FileErrorMessage(const char* what, const std::string& fileName, int err) {
  return std::string(what) + " \"" + AbsolutePath(fileName) + "\". " + std::strerror(err);
}

}  // namespace

TIEWideFileStream::TIEWideFileStream(const std::string& fileName, std::uint32_t mode) {
  const bool create = mode == fmCreate;
  int flags = O_CLOEXEC;
  if (create) {
    flags |= O_RDWR | O_CREAT | O_TRUNC;
  } else {
    // fmCreate is compared as a whole, while the open modes use only the low two bits, so other
    // bits in mode are ignored.
    switch (mode & 3u) {
      case fmOpenWrite: flags |= O_WRONLY; break;
      case fmOpenReadWrite: flags |= O_RDWR; break;
      default: flags |= O_RDONLY; break;
    }
  }
  int fd;
  do {
    fd = ::open(fileName.c_str(), flags, 0666);
  } while (fd < 0 && errno == EINTR);
  // errno is captured here, before fstat or close can change it.
  int err = fd < 0 ? errno : 0;
  if (fd >= 0) {
    // A directory opens read-only on Linux but is no file to read.
    struct stat st{};
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
      ::close(fd);
      fd = -1;
      err = EISDIR;
    }
  }
  if (fd < 0) {
    if (create) throw EFCreateError(FileErrorMessage("Cannot create file", fileName, err), err);
    throw EFOpenError(FileErrorMessage("Cannot open file", fileName, err), err);
  }
  fFd = fd;
  fWritable = create || (mode & 3u) == fmOpenWrite || (mode & 3u) == fmOpenReadWrite;
}

TIEWideFileStream::~TIEWideFileStream() {
  if (fFd >= 0) {
    // Buffered bytes reach the file before the descriptor is closed.
    Flush();
    ::close(fFd);
  }
}

std::int64_t TIEWideFileStream::WriteAt(const std::uint8_t* p, std::int64_t count, std::int64_t at) {
  std::int64_t done = 0;
  while (done < count) {
    const auto chunk = static_cast<std::size_t>(
        std::min<std::int64_t>(count - done, std::numeric_limits<int>::max()));
    ssize_t w = ::pwrite(fFd, p + done, chunk, static_cast<off_t>(at + done));
    // A pipe has no positions: its bytes go out in the order they are written.
    if (w < 0 && errno == ESPIPE) w = ::write(fFd, p + done, chunk);
    if (w < 0 && errno == EINTR) continue;
    // A zero-byte write counts as a full device, which stops the loop; the count written so far is
    // returned.
    if (w <= 0) {
      NoteErrorCode(w < 0 ? errno : ENOSPC);
      break;
    }
    done += w;
  }
  return done;
}

bool TIEWideFileStream::Flush() {
  // Once a flush has failed, later flushes discard their bytes and keep reporting failure, and
  // Write accepts nothing more.
  if (!fBuf.empty() && !fFailed) {
    const auto n = static_cast<std::int64_t>(fBuf.size());
    if (WriteAt(fBuf.data(), n, fBufStart) != n) fFailed = true;
  }
  fBuf.clear();
  return !fFailed;
}

std::int64_t TIEWideFileStream::Read(void* buffer, std::int64_t count) {
  // Pending writes go out first so the read sees them.
  if (!fBuf.empty()) Flush();
  auto* p = static_cast<std::uint8_t*>(buffer);
  std::int64_t done = 0;
  while (done < count) {
    const auto chunk = static_cast<std::size_t>(
        std::min<std::int64_t>(count - done, std::numeric_limits<int>::max()));
    ssize_t r = ::pread(fFd, p + done, chunk, static_cast<off_t>(fPos + done));
    if (r < 0 && errno == ESPIPE) r = ::read(fFd, p + done, chunk);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) NoteErrorCode(errno);
    // End of file (0) or an error ends the read, which returns the bytes gathered so far.
    if (r <= 0) break;
    done += r;
  }
  fPos += done;
  return done;
}

std::int64_t TIEWideFileStream::Write(const void* buffer, std::int64_t count) {
  if (count <= 0 || fFailed || !fWritable) return 0;
  const auto* p = static_cast<const std::uint8_t*>(buffer);
  // The buffer always ends at the position: a write elsewhere flushed it first.
  if (!fBuf.empty() && fBufStart + static_cast<std::int64_t>(fBuf.size()) != fPos && !Flush()) return 0;
  // A write that would overflow kWriteBuffer flushes first; a write of kWriteBuffer bytes or more
  // then bypasses the buffer entirely.
  if (fBuf.size() + static_cast<std::size_t>(count) > kWriteBuffer && !Flush()) return 0;
  if (static_cast<std::size_t>(count) >= kWriteBuffer) {
    const std::int64_t w = WriteAt(p, count, fPos);
    if (w != count) fFailed = true;
    fPos += w;
    return w;
  }
  if (fBuf.empty()) {
    if (fBuf.capacity() < kWriteBuffer) fBuf.reserve(kWriteBuffer);
    // fBufStart is the file offset of fBuf[0], and Flush writes the buffer there.
    fBufStart = fPos;
  }
  fBuf.insert(fBuf.end(), p, p + count);
  fPos += count;
  return count;
}

std::int64_t TIEWideFileStream::Seek(std::int64_t offset, TSeekOrigin origin) {
  std::int64_t target = offset;
  if (origin == soCurrent) target = fPos + offset;
  // Size includes bytes that are buffered but not yet flushed, so soEnd sees them.
  if (origin == soEnd) target = Size() + offset;
  // An invalid target (before the start) leaves the position where it was.
  if (target < 0) return fPos;
  // Moving away from the buffer's end flushes it, keeping the buffer contiguous with the position.
  if (target != fPos && !fBuf.empty()) Flush();
  fPos = target;
  return fPos;
}

bool TIEWideFileStream::Truncate(std::int64_t size) {
  // Buffered bytes are written before the cut, so a later flush cannot extend the file again.
  if (size < 0 || !Flush()) return false;
  if (::ftruncate(fFd, static_cast<off_t>(size)) != 0) return false;
  fPos = std::min(fPos, size);
  return true;
}

std::int64_t TIEWideFileStream::Size() {
  struct stat st{};
  std::int64_t size = ::fstat(fFd, &st) == 0 ? st.st_size : 0;
  // Buffered bytes past the file's end count toward the size, so a new file reports its length
  // before any flush.
  if (!fBuf.empty()) size = std::max<std::int64_t>(size, fBufStart + static_cast<std::int64_t>(fBuf.size()));
  return size;
}

// ---------------------------------------------------------------------------
// TIEBufferedReadStream
//
// fPosition is the source position of fMemory[0] and fBufferLen the number of
// valid bytes there; the stream's absolute position is fPosition + fPositionBuf.
// An empty buffer (fBufferLen 0) is filled lazily by the next read, so seeks that
// are never followed by a read (directory walks) cost no source reads.

TIEBufferedReadStream::TIEBufferedReadStream(TStream* source, std::int64_t bufferSize, bool relative)
    : fStream(source), fBufferSize(std::max<std::int64_t>(bufferSize, 1)) {
  fSize = fStream->Size();
  const std::int64_t pos = fStream->Position();
  // The source position is clamped into [0, fSize]; when relative is set, that point becomes
  // position 0 for Seek.
  fPosition = std::clamp<std::int64_t>(pos, 0, fSize);
  fRelativePosition = relative ? fPosition : 0;
  fMemory.resize(static_cast<std::size_t>(fBufferSize));
  Fill();
}

void TIEBufferedReadStream::Fill() {
  fPositionBuf = 0;
  fBufferLen = 0;
  // want is bounded by what remains in the source: a 4096-byte buffer with 10 bytes left reads 10.
  const std::int64_t want = std::min(fBufferSize, fSize - fPosition);
  if (want <= 0) return;
  fStream->Seek(fPosition, soBeginning);
  // A negative count from the source is treated as nothing read.
  fBufferLen = std::max<std::int64_t>(0, fStream->Read(fMemory.data(), want));
}

std::int64_t TIEBufferedReadStream::Read(void* buffer, std::int64_t count) {
  fOverPosition = false;
  const std::int64_t left = fSize - (fPosition + fPositionBuf);
  // fOverPosition flags a request past fSize, and the count is cut to what remains.
  if (count > left) {
    fOverPosition = true;
    count = left;
  }
  if (count < 1) return 0;
  auto* out = static_cast<std::uint8_t*>(buffer);
  // A single byte is served straight from the window, which is refilled only when it is used up.
  if (count == 1) {
    if (fPositionBuf >= fBufferLen) {
      fPosition += fPositionBuf;
      Fill();
      if (fBufferLen == 0) return 0;
    }
    *out = fMemory[static_cast<std::size_t>(fPositionBuf++)];
    return 1;
  }
  std::int64_t done = 0;
  while (done < count) {
    if (fPositionBuf >= fBufferLen) {
      fPosition += fPositionBuf;
      const std::int64_t rest = count - done;
      // With a 4096-byte buffer and 10000 bytes still wanted, all 10000 go directly to the caller,
      // and the window stays empty until the next read.
      if (rest >= fBufferSize) {
        // Large remainder: read it straight into the caller's buffer.
        fStream->Seek(fPosition, soBeginning);
        const std::int64_t r = std::max<std::int64_t>(0, fStream->Read(out + done, rest));
        fPosition += r;
        fPositionBuf = 0;
        fBufferLen = 0;
        done += r;
        break;
      }
      Fill();
      if (fBufferLen == 0) break;  // the source delivered less than its size said
    }
    const std::int64_t n = std::min(count - done, fBufferLen - fPositionBuf);
    std::memcpy(out + done, fMemory.data() + fPositionBuf, static_cast<std::size_t>(n));
    fPositionBuf += n;
    done += n;
  }
  return done;
}

std::int64_t TIEBufferedReadStream::Write(const void*, std::int64_t) {
  throw std::runtime_error("TIEBufferedReadStream cannot write!");
}

std::int64_t TIEBufferedReadStream::Seek(std::int64_t offset, TSeekOrigin origin) {
  std::int64_t target;
  switch (origin) {
    case soCurrent: target = fPosition + fPositionBuf + offset; break;
    case soEnd: target = fSize - offset; break;
    default: target = fRelativePosition + offset; break;
  }
  // Nothing lies before the stream's own start (its creation point when relative).
  target = std::max(target, fRelativePosition);
  // A target at or past fSize sets fOverPosition and places the position at fSize.
  fOverPosition = target >= fSize;
  if (fOverPosition) target = fSize;
  // A target inside the current window only moves fPositionBuf; any other target empties the
  // window, so the next read refills from that target.
  if (target >= fPosition && target < fPosition + fBufferLen) {
    fPositionBuf = target - fPosition;
  } else {
    fPosition = target;
    fPositionBuf = 0;
    fBufferLen = 0;
  }
  // The result is measured from the creation point when relative was requested, and from 0
  // otherwise.
  return target - fRelativePosition;
}

// ---------------------------------------------------------------------------

void CheckedWrite(TStream& stream, const void* buffer, std::int64_t n, bool* aborting) {
  if (n <= 0) return;
  // A short write only raises the flag, and nothing happens when aborting is null.
  if (stream.Write(buffer, n) != n && aborting != nullptr) *aborting = true;
}

void CheckedWrite(TStream& stream, const void* buffer, std::int64_t n, const TProgressRec& progress) {
  if (n <= 0) return;
  if (stream.Write(buffer, n) != n) progress.Fail(ieeIO, StreamErrorText(stream));
}

std::string StreamErrorText(const TStream& stream) {
  const int err = stream.ErrorCode();
  // Without an errno from the stream, a generic message is used.
  return err != 0 ? IEErrnoText(err) : std::string("the data could not be written");
}

void ReportStreamFailure(const TStream& stream, const TProgressRec& progress) {
  // Acts only when the run is already aborting, a reason slot exists and the stream holds an
  // errno.
  if (!progress.IsAborting() || progress.Error == nullptr || stream.ErrorCode() == 0) return;
  // A reason that tests true and is not marked Recovered is kept; otherwise it is replaced by the
  // errno text.
  if (*progress.Error && !progress.Error->Recovered) return;
  progress.Error->Set(ieeIO, IEErrnoText(stream.ErrorCode()));
}

}  // namespace quire
