#include "io/outfile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <vector>

namespace quire {

namespace {

// Only this program writes names with this marker: the sweep takes nothing else.
constexpr const char* kMarker = ".quirepage-";
constexpr const char* kSuffix = ".tmp";
constexpr std::size_t kRandomChars = 6;
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

struct TSplitPath {
  std::string Folder;  // with a trailing '/', "./" when the target has none
  std::string Name;
};

TSplitPath SplitTarget(const std::string& target) {
  const std::size_t slash = target.rfind('/');
  if (slash == std::string::npos) return {"./", target};
  return {target.substr(0, slash + 1), target.substr(slash + 1)};
}

std::string TempHead(const std::string& name) { return "." + name + kMarker; }

// ".name.quirepage-" + 6 random letters or digits + ".tmp"
std::string TempName(const std::string& name) {
  std::random_device rd;
  std::string r = TempHead(name);
  for (std::size_t i = 0; i < kRandomChars; ++i) r += kAlphabet[rd() % (sizeof kAlphabet - 1)];
  return r + kSuffix;
}

bool IsTempOf(const std::string& entry, const std::string& name) {
  const std::string head = TempHead(name);
  const std::size_t suffix = std::strlen(kSuffix);
  if (entry.size() != head.size() + kRandomChars + suffix || entry.compare(0, head.size(), head) != 0 ||
      entry.compare(entry.size() - suffix, std::string::npos, kSuffix) != 0)
    return false;
  for (std::size_t i = head.size(); i < head.size() + kRandomChars; ++i)
    if (std::strchr(kAlphabet, entry[i]) == nullptr) return false;
  return true;
}

std::string ErrorMessage(const char* what, const std::string& path, int err) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(path, ec);
  return std::string(what) + " \"" + (ec ? path : abs.lexically_normal().string()) + "\". " +
         std::strerror(err);
}

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

void SyncFolder(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);  // best effort: the rename is durable on file systems that support it
  ::close(fd);
}

// A new named temporary of sp.Name, locked. A sweep that opened it before the lock
// may have taken it for a dead writer's: then it is no longer under its name, and
// another is made. Returns the descriptor, or -1 with errno.
int OpenNamedTemp(const TSplitPath& sp, std::string& path) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string p = sp.Folder + TempName(sp.Name);
    const int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return -1;
    }
    struct stat mine {}, named {};
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &mine) == 0 && mine.st_nlink > 0 &&
        ::lstat(p.c_str(), &named) == 0 && SameFile(mine, named)) {
      path = p;
      return fd;
    }
    ::close(fd);
  }
  errno = EEXIST;
  return -1;
}

// Gives the unnamed temporary fd the name path; false with errno (EEXIST when a
// file is there).
bool LinkUnnamed(int fd, const std::string& path) {
  if (::linkat(fd, "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH) == 0) return true;
  if (errno == EEXIST) return false;
  // Without the privilege AT_EMPTY_PATH asks for, the descriptor's /proc entry does.
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  return ::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0;
}

// Renames from to to only when nothing is at to; 0 or errno (EEXIST when something is).
int RenameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return errno;
  // A file system without the flag: a link fails just as well when the name is taken.
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  ::unlink(from.c_str());
  return 0;
}

int CopyAll(int from, int to) {
  std::vector<char> buf(1 << 20);
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(from, buf.data(), buf.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return 0;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::pwrite(to, buf.data() + done, static_cast<std::size_t>(n - done), at + done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return w < 0 ? errno : ENOSPC;
      done += w;
    }
    at += n;
  }
}

// The mode the committed file takes: that of the file it replaces or stands beside,
// else what a new file gets here.
unsigned ModeFor(const std::string& target, unsigned newMode) {
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return st.st_mode & 07777;
  return newMode;
}

}  // namespace

int SweepStaleOutputFiles(const std::string& target) {
  const TSplitPath sp = SplitTarget(target);
  DIR* dir = ::opendir(sp.Folder.c_str());
  if (dir == nullptr) return 0;
  std::vector<std::string> candidates;
  while (const dirent* e = ::readdir(dir)) {
    if (IsTempOf(e->d_name, sp.Name)) candidates.emplace_back(e->d_name);
  }
  ::closedir(dir);
  int removed = 0;
  for (const auto& c : candidates) {
    const std::string path = sp.Folder + c;
    // Neither a link nor a pipe that no one writes may be followed or waited on.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat mine {}, named {};
    // A writer that is still running holds its lock; only orphans are taken, and
    // only while the name still is the file that was locked.
    if (::fstat(fd, &mine) == 0 && S_ISREG(mine.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
        ::lstat(path.c_str(), &named) == 0 && SameFile(mine, named) && ::unlink(path.c_str()) == 0)
      ++removed;
    ::close(fd);
  }
  return removed;
}

TOutputFile::TOutputFile(const std::string& target, TOutputFileOptions options) : fTarget(target) {
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    // A device or a pipe is written in place: renaming over it would replace it. A
    // pipe no one reads is refused at once instead of waited on.
    const int fd = ::open(target.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) throw EFCreateError(ErrorMessage("Cannot create file", target, errno));
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    if (options.NeedsSeek && ::lseek(fd, 0, SEEK_CUR) < 0) {
      const int err = errno;
      ::close(fd);
      throw EFCreateError(ErrorMessage("Cannot create file", target, err));
    }
    fStream = std::make_unique<TIEWideFileStream>(fd);
    fInPlace = true;
    return;
  }
  SweepStaleOutputFiles(target);
  const TSplitPath sp = SplitTarget(target);
  int fd = options.Unnamed ? ::open(sp.Folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666) : -1;
  fUnnamed = fd >= 0;
  if (fUnnamed) ::flock(fd, LOCK_EX | LOCK_NB);  // so it is locked once it has a name
  else fd = OpenNamedTemp(sp, fTemp);
  if (fd < 0) {
    // A name too long for the temporary may still be too long for the target: say so
    // about the target, which is what the user named.
    throw EFCreateError(ErrorMessage("Cannot create file", target, errno));
  }
  // The kernel applied the umask (and any default ACL) to the new file's mode.
  if (::fstat(fd, &st) == 0) fNewMode = st.st_mode & 07777;
  // The pages are private until they are committed.
  if (!fUnnamed) ::fchmod(fd, 0600);
  fStream = std::make_unique<TIEWideFileStream>(fd);
}

TOutputFile::~TOutputFile() { Abandon(); }

void TOutputFile::Abandon() {
  if (fDone) return;
  fDone = true;
  // Unlinked while still locked, so no sweep meets it half-removed.
  if (!fInPlace && !fUnnamed) ::unlink(fTemp.c_str());
  fStream.reset();
}

void TOutputFile::Commit() { Finish(fTarget, true); }

bool TOutputFile::CommitNew(const std::string& path) { return Finish(path, false); }

// The unnamed temporary gets a marked name beside the target, to be renamed over it.
int TOutputFile::NameTemporary() {
  const TSplitPath sp = SplitTarget(fTarget);
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string name = sp.Folder + TempName(sp.Name);
    if (LinkUnnamed(fStream->Handle(), name)) {
      fTemp = name;
      fUnnamed = false;
      return 0;
    }
    if (errno != EEXIST) return MoveToNamed();
  }
  return EEXIST;
}

// The unnamed temporary cannot be linked here (no privilege, no /proc): its bytes
// move to a named one.
int TOutputFile::MoveToNamed() {
  std::string path;
  const int fd = OpenNamedTemp(SplitTarget(fTarget), path);
  if (fd < 0) return errno;
  if (const int err = CopyAll(fStream->Handle(), fd); err != 0) {
    ::unlink(path.c_str());
    ::close(fd);
    return err;
  }
  fStream = std::make_unique<TIEWideFileStream>(fd);
  fTemp = path;
  fUnnamed = false;
  return 0;
}

int TOutputFile::SyncToDisk() {
  const int fd = fStream->Handle();
  if (::fchmod(fd, ModeFor(fTarget, fNewMode)) != 0) return errno;
  if (::fsync(fd) != 0) return errno;
  return 0;
}

bool TOutputFile::Finish(const std::string& path, bool replace) {
  if (fDone) throw EStreamError(ErrorMessage("Cannot create file", path, EBADF));
  // Bytes the stream still holds must reach the file before it is synced and named.
  const bool flushed = fStream->Flush();
  int err = flushed ? 0 : (fStream->ErrorCode() != 0 ? fStream->ErrorCode() : ENOSPC);
  if (fInPlace) {
    fDone = true;
    fStream.reset();
    if (err != 0) throw EStreamError(ErrorMessage("Cannot create file", fTarget, err));
    return true;
  }
  if (err == 0 && fUnnamed && replace) err = NameTemporary();
  if (err == 0) err = SyncToDisk();
  bool named = false;
  if (err == 0 && fUnnamed) {
    named = LinkUnnamed(fStream->Handle(), path);
    if (!named && errno == EEXIST) return false;
    if (!named && (err = MoveToNamed()) == 0) err = SyncToDisk();
  }
  if (err == 0 && !named) {
    err = replace ? (::rename(fTemp.c_str(), path.c_str()) == 0 ? 0 : errno) : RenameNoReplace(fTemp, path);
    if (err == EEXIST && !replace) return false;
  }
  if (err != 0) {
    Abandon();
    throw EStreamError(ErrorMessage("Cannot create file", path, err));
  }
  fDone = true;
  fStream.reset();  // closing releases the lock
  SyncFolder(SplitTarget(path).Folder);
  return true;
}

}  // namespace quire
