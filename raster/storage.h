// Pixel storage behind TIEBitmap: memory blocks from the heap or from zero-filled
// system mappings, and the temporary file that holds very large images.
#pragma once

#include "raster/bitmap.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace quire {

// One memory block; released by IEFreeBlock to the source it came from.
struct TIEMemBlock {
  void* ptr = nullptr;
  std::size_t size = 0;
  bool system = false;  // from a zero-filled system mapping, else from the heap
};

// Gets size bytes by the allocator rule (iemaAuto: heap under 1 MiB, system above
// or when the heap refuses). Returns an empty block on failure, never throws.
TIEMemBlock IEAllocBlock(std::int64_t size, TIEMemoryAllocator allocator);
// Zero-filled system block.
TIEMemBlock IESystemAllocBlock(std::int64_t size);
void IEFreeBlock(TIEMemBlock& block);

// Test hook: memory blocks larger than this fail (-1: no limit).
std::int64_t& IEMaxMemoryBlockForTesting();

// Temporary-file storage. The file is created exclusively in the temporary folder
// and unlinked at once, so it vanishes when closed or when the process ends.
// Row buffers are "mapped": fetched into memory and written back when released.
class TIEFileBuffer {
public:
  TIEFileBuffer() = default;
  ~TIEFileBuffer();
  TIEFileBuffer(const TIEFileBuffer&) = delete;
  TIEFileBuffer& operator=(const TIEFileBuffer&) = delete;

  // Creates the file and reserves size bytes; throws std::runtime_error
  // "Unable to create <name>" on failure (nothing is left behind).
  void AllocateFile(std::int64_t size, const std::string& descriptor);
  // Drops all mapped buffers without writing them and closes the file.
  void DeAllocate();
  bool IsAllocated() const { return fFd >= 0; }
  std::int64_t Size() const { return fSize; }
  const std::string& FileName() const { return fFileName; }

  // Fetches count bytes at pos (read from the file when access has iedRead).
  std::uint8_t* Map(std::int64_t pos, std::int64_t count, TIEDataAccess access);
  // Writes the buffer back when its access has iedWrite, then frees it.
  void UnMap(std::uint8_t* buffer);
  // Drops every mapped buffer without writing it back.
  void DiscardAll();
  // Writes back every mapped buffer that has write access (they stay mapped).
  void Flush();
  // Writes back one buffer when it has write access (it stays mapped).
  void Store(const std::uint8_t* buffer);
  TIEDataAccess MappedAccess(const std::uint8_t* buffer) const;
  void AddMappedAccess(const std::uint8_t* buffer, TIEDataAccess access);

  // Positioned raw access; short reads are zero-filled.
  bool ReadAt(std::int64_t pos, void* buffer, std::int64_t count) const;
  bool WriteAt(std::int64_t pos, const void* buffer, std::int64_t count);

private:
  struct TMapped {
    std::int64_t pos;
    std::int64_t size;
    std::unique_ptr<std::uint8_t[]> buffer;
    TIEDataAccess access;
  };
  TMapped* Find(const std::uint8_t* buffer);
  const TMapped* Find(const std::uint8_t* buffer) const;

  int fFd = -1;
  std::int64_t fSize = 0;
  std::string fFileName;
  std::vector<TMapped> fMapped;
};

// Copies size bytes between two temporary files in 1 MiB blocks.
bool IECopyFileBuffer(const TIEFileBuffer& src, TIEFileBuffer& dst, std::int64_t size);

}  // namespace quire
