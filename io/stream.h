// Byte streams used by every codec: an abstract stream, a memory stream, a file
// stream over a POSIX descriptor, the read-ahead stream of the dispatcher, and the
// checked write that turns a short write into the operation's aborting flag.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "io/progress.h"

namespace quire {

// Errors raised by the file stream; the messages are the system's own.
class EStreamError : public std::runtime_error {
public:
  explicit EStreamError(const std::string& message, int err = 0) : std::runtime_error(message), fErrno(err) {}
  // The errno behind the error; 0 when it has none.
  int Errno() const { return fErrno; }

private:
  int fErrno;
};
class EFOpenError : public EStreamError {  // "Cannot open file \"%s\". %s"
public:
  using EStreamError::EStreamError;
};
class EFCreateError : public EStreamError {  // "Cannot create file \"%s\". %s"
public:
  using EStreamError::EStreamError;
};

enum TSeekOrigin : std::uint8_t { soBeginning = 0, soCurrent = 1, soEnd = 2 };

class TStream {
public:
  virtual ~TStream() = default;
  // Reads up to count bytes; returns the number read (0 at the end).
  virtual std::int64_t Read(void* buffer, std::int64_t count) = 0;
  // Writes up to count bytes; returns the number written (less on failure).
  virtual std::int64_t Write(const void* buffer, std::int64_t count) = 0;
  // Returns the new position. Seeking past the end is allowed for writable streams.
  virtual std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) = 0;
  virtual std::int64_t Size() = 0;
  // Hands buffered bytes to their destination; false when some could not be
  // written (the data written before is then incomplete).
  virtual bool Flush() { return true; }
  // Cuts the stream to size bytes (a write given up is taken back); false when the
  // stream cannot shrink.
  virtual bool Truncate(std::int64_t size) { (void)size; return false; }

  // errno of the first read or write the system refused (ENOSPC for a write that
  // wrote nothing); 0 while none was.
  virtual int ErrorCode() const { return fErrorCode; }

  std::int64_t Position() { return Seek(0, soCurrent); }
  void SetPosition(std::int64_t pos) { Seek(pos, soBeginning); }
  // Reads exactly count bytes or returns false (the position is then unspecified).
  bool ReadExact(void* buffer, std::int64_t count) { return Read(buffer, count) == count; }

protected:
  void NoteErrorCode(int err) {
    if (fErrorCode == 0) fErrorCode = err;
  }

private:
  int fErrorCode = 0;
};

// Growable in-memory stream.
class TMemoryStream : public TStream {
public:
  TMemoryStream() = default;
  explicit TMemoryStream(std::vector<std::uint8_t> data) : fData(std::move(data)) {}
  std::int64_t Read(void* buffer, std::int64_t count) override;
  std::int64_t Write(const void* buffer, std::int64_t count) override;
  std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override;
  std::int64_t Size() override { return static_cast<std::int64_t>(fData.size()); }
  bool Truncate(std::int64_t size) override;
  const std::vector<std::uint8_t>& Data() const { return fData; }
  std::vector<std::uint8_t>& Data() { return fData; }
  // Simulates a full disk: writes beyond this total size are cut short (-1 = no limit).
  void SetWriteLimit(std::int64_t limit) { fWriteLimit = limit; }

private:
  std::vector<std::uint8_t> fData;
  std::int64_t fPos = 0;
  std::int64_t fWriteLimit = -1;
};

// Open modes of TIEWideFileStream.
constexpr std::uint32_t fmCreate = 0xFF00;
constexpr std::uint32_t fmOpenRead = 0x0000;
constexpr std::uint32_t fmOpenWrite = 0x0001;
constexpr std::uint32_t fmOpenReadWrite = 0x0002;
constexpr std::uint32_t fmShareDenyWrite = 0x0020;

// File stream on a UTF-8 path. Throws std::runtime_error with
// "Cannot open file \"%s\". %s" or "Cannot create file \"%s\". %s" (absolute path, system text).
// The position lives in memory and writes gather in a 64 KiB buffer, so coders that
// hand over a row at a time cost no system call per row: the buffer goes out when
// full, before a read or a seek elsewhere, on Flush and on destruction. A write the
// file refuses makes that and every later Write and Flush report failure.
class TIEWideFileStream : public TStream {
public:
  TIEWideFileStream(const std::string& fileName, std::uint32_t mode);
  // Takes over an open descriptor (closed with the stream).
  explicit TIEWideFileStream(int fd) : fFd(fd) { fWritable = true; }
  ~TIEWideFileStream() override;
  TIEWideFileStream(const TIEWideFileStream&) = delete;
  TIEWideFileStream& operator=(const TIEWideFileStream&) = delete;
  std::int64_t Read(void* buffer, std::int64_t count) override;
  std::int64_t Write(const void* buffer, std::int64_t count) override;
  std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override;
  std::int64_t Size() override;
  bool Flush() override;
  bool Truncate(std::int64_t size) override;
  int Handle() const { return fFd; }

private:
  static constexpr std::size_t kWriteBuffer = 64 * 1024;
  std::int64_t WriteAt(const std::uint8_t* p, std::int64_t count, std::int64_t at);
  int fFd = -1;
  std::int64_t fPos = 0;             // the stream's position
  std::vector<std::uint8_t> fBuf;    // pending bytes, to go at fBufStart
  std::int64_t fBufStart = 0;
  bool fWritable = false;
  bool fFailed = false;
};

// Read-only read-ahead stream over another stream (not owned). Write throws
// "TIEBufferedReadStream cannot write!".
// Positions count from the source's start, or, when relative, from the source's
// position at creation. Seek rules: soEnd counts the offset BACKWARDS from the end
// (Seek(4, soEnd) is 4 bytes before the end); targets are clamped to the start and
// to the end (a target at or past the end sets OverPosition). A read that asks for
// more than is left reads what is left and sets OverPosition.
class TIEBufferedReadStream : public TStream {
public:
  TIEBufferedReadStream(TStream* source, std::int64_t bufferSize, bool relative = false);
  std::int64_t Read(void* buffer, std::int64_t count) override;
  std::int64_t Write(const void* buffer, std::int64_t count) override;
  std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override;
  std::int64_t Size() override { return fSize - fRelativePosition; }
  int ErrorCode() const override { return fStream->ErrorCode(); }
  bool OverPosition() const { return fOverPosition; }

private:
  void Fill();
  TStream* fStream;
  std::int64_t fBufferSize;
  std::vector<std::uint8_t> fMemory;
  std::int64_t fBufferLen = 0;      // valid bytes in fMemory
  std::int64_t fPosition = 0;       // absolute source position of fMemory[0]
  std::int64_t fPositionBuf = 0;    // next byte within fMemory
  std::int64_t fSize = 0;
  std::int64_t fRelativePosition = 0;
  bool fOverPosition = false;
};

// Writes n bytes; a short write sets *aborting (when given) and returns normally.
void CheckedWrite(TStream& stream, const void* buffer, std::int64_t n, bool* aborting);
// The same, reporting a short write as an I/O failure with the system's text.
void CheckedWrite(TStream& stream, const void* buffer, std::int64_t n, const TProgressRec& progress);

// The system's text for the stream's first refused read or write ("No space left
// on device"); a fixed text when the system gave none.
std::string StreamErrorText(const TStream& stream);
// After an operation on stream failed without saying why: its I/O error, if any,
// becomes the reason.
void ReportStreamFailure(const TStream& stream, const TProgressRec& progress);

}  // namespace quire
