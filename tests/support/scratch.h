// Scratch files and folders under the build's test folder. Test programs run in
// parallel, so every name carries the process id and a running number.
#pragma once

#include <filesystem>
#include <string>

namespace qptest {

// The build's folder for test files.
std::filesystem::path TestTmp();

// A file name not used before by any test process: <tmp>/<stem>_<pid>_<n><ext>.
std::string TempPath(const std::string& stem, const std::string& ext = ".tif");

// A fresh, empty folder for one test, removed with its content on destruction
// (unless kept, to look at after a failure).
class ScratchDir {
public:
  explicit ScratchDir(const std::string& stem);
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& Path() const { return fPath; }
  // A path inside the folder, as a string.
  std::string File(const std::string& name) const { return (fPath / name).string(); }
  void Keep() { fKeep = true; }

private:
  std::filesystem::path fPath;
  bool fKeep = false;
};

}  // namespace qptest
