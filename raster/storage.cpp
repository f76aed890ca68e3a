#include "raster/storage.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <mutex>
#include <random>
#include <stdexcept>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace quire {

namespace {

constexpr std::int64_t kHeapLimit = 0x100000;  // iemaAuto: smaller requests go to the heap

std::int64_t gMaxBlockForTesting = -1;

// A request no allocator could satisfy is refused up front: a sanitizer build
// aborts on failed huge heap requests, and an overcommitting kernel would hand
// out a mapping that cannot be backed.
bool BlockSizeAcceptable(std::int64_t size) {
  if (size <= 0) return false;
  if (static_cast<std::uint64_t>(size) > std::numeric_limits<std::size_t>::max() / 2) return false;
  if (gMaxBlockForTesting >= 0 && size > gMaxBlockForTesting) return false;
  const std::int64_t phys = IEGetPhysicalMemory();
  if (phys > 0 && size > phys) return false;
  return true;
}

TIEMemBlock HeapAlloc(std::int64_t size) {
  TIEMemBlock b;
  if (!BlockSizeAcceptable(size)) return b;
  b.ptr = std::malloc(static_cast<std::size_t>(size));
  if (b.ptr) b.size = static_cast<std::size_t>(size);
  return b;
}

std::string RandomHex8() {
  thread_local std::mt19937 gen{std::random_device{}()};
  std::uniform_int_distribution<std::uint32_t> dist(0, 0x7FFFFFFE);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08X", static_cast<unsigned>(dist(gen)));
  return buf;
}

std::string TempFolder() {
  const std::string& over = IEStorageSettings().TempFolder;
  if (!over.empty()) return over;
  std::error_code ec;
  std::filesystem::path p = std::filesystem::temp_directory_path(ec);
  if (ec) return "/tmp";
  return p.string();
}

// Reserves the file's length so that a full disk fails here and not later,
// when rows are written back.
bool Reserve(int fd, std::int64_t size) {
  if (::fallocate(fd, 0, 0, static_cast<off_t>(size)) == 0) return true;
  if (errno != EOPNOTSUPP && errno != ENOSYS) return false;
  struct statvfs vfs {};
  if (::fstatvfs(fd, &vfs) != 0) return false;
  const long double avail = static_cast<long double>(vfs.f_bavail) * static_cast<long double>(vfs.f_frsize);
  if (static_cast<long double>(size) > avail) return false;
  return ::ftruncate(fd, static_cast<off_t>(size)) == 0;
}

}  // namespace

std::int64_t& IEMaxMemoryBlockForTesting() { return gMaxBlockForTesting; }

TIEStorageSettings& IEStorageSettings() {
  static TIEStorageSettings settings;
  return settings;
}

std::int64_t IEGetPhysicalMemory() {
  static const std::int64_t phys = [] {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    if (pages <= 0 || pageSize <= 0) return std::int64_t{0};
    return static_cast<std::int64_t>(pages) * pageSize;
  }();
  return phys;
}

namespace {

// Page buffers freed lately, kept mapped for the next page of about the same size: a
// run allocates one per page, and faulting in a fresh mapping each time cost a third
// of a copied JPEG page's time. Small enough that an idle program holds little.
constexpr std::size_t kCachedBlocksMax = 4;
constexpr std::size_t kCachedBytesMax = std::size_t{256} << 20;
constexpr std::size_t kCachedBlockMax = std::size_t{128} << 20;

struct TBlockCache {
  std::mutex lock;
  std::vector<TIEMemBlock> blocks;  // oldest first
  std::size_t bytes = 0;
};

TBlockCache& BlockCache() {
  static TBlockCache* cache = new TBlockCache;  // never destroyed: frees may come late
  return *cache;
}

// Zero-fills a kept block without touching pages it never used (a verifying decode
// leaves its buffer untouched): resident pages are cleared in place, the others
// dropped, which makes them read as zero again whether never touched or swapped out.
void ZeroBlock(void* ptr, std::size_t size) {
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::size_t pages = (size + page - 1) / page;
  std::vector<unsigned char> resident(pages);
  if (page == 0 || ::mincore(ptr, size, resident.data()) != 0) {
    std::memset(ptr, 0, size);
    return;
  }
  auto* base = static_cast<std::uint8_t*>(ptr);
  for (std::size_t i = 0; i < pages;) {
    const bool in = (resident[i] & 1) != 0;
    std::size_t j = i;
    while (j < pages && ((resident[j] & 1) != 0) == in) ++j;
    const std::size_t len = std::min(size, j * page) - i * page;
    if (in) std::memset(base + i * page, 0, len);
    else if (::madvise(base + i * page, len, MADV_DONTNEED) != 0) std::memset(base + i * page, 0, len);
    i = j;
  }
}

// A kept block of at least size bytes and at most an eighth more, zero-filled as a
// fresh mapping is; empty when there is none.
TIEMemBlock TakeCachedBlock(std::size_t size) {
  TBlockCache& c = BlockCache();
  TIEMemBlock b;
  {
    std::lock_guard guard(c.lock);
    for (auto it = c.blocks.begin(); it != c.blocks.end(); ++it) {
      if (it->size < size || it->size > size + size / 8) continue;
      b = *it;
      c.blocks.erase(it);
      c.bytes -= b.size;
      break;
    }
  }
  if (b.ptr != nullptr) ZeroBlock(b.ptr, b.size);
  return b;
}

// Keeps a freed system block for reuse; false when it is to be unmapped.
bool KeepBlock(const TIEMemBlock& block) {
  if (block.size > kCachedBlockMax) return false;
  TBlockCache& c = BlockCache();
  std::vector<TIEMemBlock> evicted;
  {
    std::lock_guard guard(c.lock);
    c.blocks.push_back(block);
    c.bytes += block.size;
    while (c.blocks.size() > kCachedBlocksMax || c.bytes > kCachedBytesMax) {
      evicted.push_back(c.blocks.front());
      c.bytes -= c.blocks.front().size;
      c.blocks.erase(c.blocks.begin());
    }
  }
  for (const TIEMemBlock& e : evicted) ::munmap(e.ptr, e.size);
  return true;
}

}  // namespace

TIEMemBlock IESystemAllocBlock(std::int64_t size) {
  TIEMemBlock b;
  if (!BlockSizeAcceptable(size)) return b;
  b = TakeCachedBlock(static_cast<std::size_t>(size));
  if (b.ptr != nullptr) return b;
  void* p = ::mmap(nullptr, static_cast<std::size_t>(size), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return b;
  b.ptr = p;
  b.size = static_cast<std::size_t>(size);
  b.system = true;
  return b;
}

TIEMemBlock IEAllocBlock(std::int64_t size, TIEMemoryAllocator allocator) {
  switch (allocator) {
    case iemaVCL:
      return HeapAlloc(size);
    case iemaSystem:
      return IESystemAllocBlock(size);
    case iemaAuto:
    default:
      if (size < kHeapLimit) {
        TIEMemBlock b = HeapAlloc(size);
        if (b.ptr) return b;
      }
      return IESystemAllocBlock(size);
  }
}

void IEFreeBlock(TIEMemBlock& block) {
  if (block.ptr) {
    if (!block.system)
      std::free(block.ptr);
    else if (!KeepBlock(block))
      ::munmap(block.ptr, block.size);
  }
  block = TIEMemBlock{};
}

// ---------------------------------------------------------------------------

TIEFileBuffer::~TIEFileBuffer() { DeAllocate(); }

void TIEFileBuffer::AllocateFile(std::int64_t size, const std::string& descriptor) {
  DeAllocate();
  const std::string folder = TempFolder();
  std::string name;
  int fd = -1;
  // Exclusive creation: an existing file of the drawn name is never opened.
  for (int attempt = 0; attempt < 1000 && fd < 0; ++attempt) {
    name = (std::filesystem::path(folder) / (descriptor + "-" + RandomHex8() + ".tmp")).string();
    fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) throw std::runtime_error("Unable to create " + name);
  ::unlink(name.c_str());  // delete-on-close
  if (size < 0 || !Reserve(fd, size)) {
    ::close(fd);
    throw std::runtime_error("Unable to create " + name);
  }
  fFd = fd;
  fSize = size;
  fFileName = name;
}

void TIEFileBuffer::DeAllocate() {
  fMapped.clear();
  if (fFd >= 0) ::close(fFd);
  fFd = -1;
  fSize = 0;
  fFileName.clear();
}

bool TIEFileBuffer::ReadAt(std::int64_t pos, void* buffer, std::int64_t count) const {
  auto* p = static_cast<std::uint8_t*>(buffer);
  bool ok = fFd >= 0 && pos >= 0;
  std::int64_t done = 0;
  while (ok && done < count) {
    const ssize_t n = ::pread(fFd, p + done, static_cast<std::size_t>(count - done), static_cast<off_t>(pos + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += n;
  }
  if (done < count) std::memset(p + done, 0, static_cast<std::size_t>(count - done));
  return ok && done == count;
}

bool TIEFileBuffer::WriteAt(std::int64_t pos, const void* buffer, std::int64_t count) {
  const auto* p = static_cast<const std::uint8_t*>(buffer);
  if (fFd < 0 || pos < 0) return false;
  std::int64_t done = 0;
  while (done < count) {
    const ssize_t n = ::pwrite(fFd, p + done, static_cast<std::size_t>(count - done), static_cast<off_t>(pos + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += n;
  }
  return true;
}

std::uint8_t* TIEFileBuffer::Map(std::int64_t pos, std::int64_t count, TIEDataAccess access) {
  if (fFd < 0 || count <= 0) return nullptr;
  TMapped m{pos, count, std::make_unique_for_overwrite<std::uint8_t[]>(static_cast<std::size_t>(count)), access};
  if (access & iedRead)
    ReadAt(pos, m.buffer.get(), count);
  std::uint8_t* p = m.buffer.get();
  fMapped.push_back(std::move(m));
  return p;
}

TIEFileBuffer::TMapped* TIEFileBuffer::Find(const std::uint8_t* buffer) {
  for (auto& m : fMapped)
    if (m.buffer.get() == buffer) return &m;
  return nullptr;
}

const TIEFileBuffer::TMapped* TIEFileBuffer::Find(const std::uint8_t* buffer) const {
  for (const auto& m : fMapped)
    if (m.buffer.get() == buffer) return &m;
  return nullptr;
}

void TIEFileBuffer::UnMap(std::uint8_t* buffer) {
  auto it = std::find_if(fMapped.begin(), fMapped.end(), [&](const TMapped& m) { return m.buffer.get() == buffer; });
  if (it == fMapped.end()) return;
  if (it->access & iedWrite) WriteAt(it->pos, it->buffer.get(), it->size);
  fMapped.erase(it);
}

void TIEFileBuffer::DiscardAll() { fMapped.clear(); }

void TIEFileBuffer::Flush() {
  for (auto& m : fMapped)
    if (m.access & iedWrite) WriteAt(m.pos, m.buffer.get(), m.size);
}

void TIEFileBuffer::Store(const std::uint8_t* buffer) {
  const TMapped* m = Find(buffer);
  if (m && (m->access & iedWrite)) WriteAt(m->pos, m->buffer.get(), m->size);
}

TIEDataAccess TIEFileBuffer::MappedAccess(const std::uint8_t* buffer) const {
  const TMapped* m = Find(buffer);
  return m ? m->access : 0;
}

void TIEFileBuffer::AddMappedAccess(const std::uint8_t* buffer, TIEDataAccess access) {
  if (TMapped* m = Find(buffer)) m->access = static_cast<TIEDataAccess>(m->access | access);
}

bool IECopyFileBuffer(const TIEFileBuffer& src, TIEFileBuffer& dst, std::int64_t size) {
  constexpr std::int64_t kBlock = 0x100000;
  std::vector<std::uint8_t> buf(static_cast<std::size_t>(std::min(size, kBlock)));
  bool ok = true;
  for (std::int64_t pos = 0; pos < size; pos += kBlock) {
    const std::int64_t n = std::min(kBlock, size - pos);
    ok &= src.ReadAt(pos, buf.data(), n);
    ok &= dst.WriteAt(pos, buf.data(), n);
  }
  return ok;
}

}  // namespace quire
