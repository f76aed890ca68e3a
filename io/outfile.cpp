#include "io/outfile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

namespace quire {

namespace {

constexpr const char* kSuffix = ".tmp";
constexpr std::size_t kRandomChars = 6;

struct TSplitPath {
  std::string Folder;  // with a trailing '/', "./" when the target has none
  std::string Name;
};

TSplitPath SplitTarget(const std::string& target) {
  const std::size_t slash = target.rfind('/');
  if (slash == std::string::npos) return {"./", target};
  return {target.substr(0, slash + 1), target.substr(slash + 1)};
}

// ".name." + 6 random characters + ".tmp"
bool IsTempOf(const std::string& entry, const std::string& name) {
  const std::string head = "." + name + ".";
  const std::size_t want = head.size() + kRandomChars + std::strlen(kSuffix);
  return entry.size() == want && entry.compare(0, head.size(), head) == 0 &&
         entry.compare(entry.size() - std::strlen(kSuffix), std::string::npos, kSuffix) == 0;
}

std::string ErrorMessage(const char* what, const std::string& path, int err) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(path, ec);
  return std::string(what) + " \"" + (ec ? path : abs.lexically_normal().string()) + "\". " +
         std::strerror(err);
}

mode_t NewFileMode(const std::string& target) {
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return st.st_mode & 07777;
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}

void SyncFolder(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);  // best effort: the rename is durable on file systems that support it
  ::close(fd);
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
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    // A writer that is still running holds its lock; only orphans are taken.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::unlink(path.c_str()) == 0) ++removed;
    ::close(fd);
  }
  return removed;
}

TOutputFile::TOutputFile(const std::string& target) : fTarget(target) {
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    // A device or a pipe is written in place: renaming over it would replace it.
    const int fd = ::open(target.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) throw EFCreateError(ErrorMessage("Cannot create file", target, errno));
    fStream = std::make_unique<TIEWideFileStream>(fd);
    fInPlace = true;
    return;
  }
  SweepStaleOutputFiles(target);
  const TSplitPath sp = SplitTarget(target);
  std::string pattern = sp.Folder + "." + sp.Name + "." + std::string(kRandomChars, 'X') + kSuffix;
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  const int fd = ::mkostemps(buf.data(), static_cast<int>(std::strlen(kSuffix)), O_CLOEXEC);
  if (fd < 0) {
    // A name too long for the temporary may still be too long for the target: say so
    // about the target, which is what the user named.
    throw EFCreateError(ErrorMessage("Cannot create file", target, errno));
  }
  fTemp.assign(buf.data());
  ::flock(fd, LOCK_EX | LOCK_NB);
  fStream = std::make_unique<TIEWideFileStream>(fd);
}

TOutputFile::~TOutputFile() { Abandon(); }

void TOutputFile::Abandon() {
  if (fDone) return;
  fDone = true;
  fStream.reset();
  if (!fInPlace) ::unlink(fTemp.c_str());
}

void TOutputFile::Commit() {
  if (fDone) throw EStreamError(ErrorMessage("Cannot create file", fTarget, EBADF));
  // Bytes the stream still holds must reach the file before it is synced and named.
  const bool flushed = fStream->Flush();
  if (fInPlace) {
    fDone = true;
    const int werr = flushed ? 0 : (fStream->ErrorCode() != 0 ? fStream->ErrorCode() : ENOSPC);
    fStream.reset();
    if (werr != 0) throw EStreamError(ErrorMessage("Cannot create file", fTarget, werr));
    return;
  }
  const int fd = fStream->Handle();
  int err = flushed ? 0 : (fStream->ErrorCode() != 0 ? fStream->ErrorCode() : ENOSPC);
  if (err == 0 && ::fchmod(fd, NewFileMode(fTarget)) != 0) err = errno;
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (err == 0 && ::rename(fTemp.c_str(), fTarget.c_str()) != 0) err = errno;
  if (err != 0) {
    Abandon();
    throw EStreamError(ErrorMessage("Cannot create file", fTarget, err));
  }
  fDone = true;
  fStream.reset();  // closing releases the lock
  SyncFolder(SplitTarget(fTarget).Folder);
}

}  // namespace quire
