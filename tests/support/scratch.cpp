/*
 * Makes scratch names under the build folder QP_TEST_TMP; the process id plus an atomic counter
 * keeps names apart across parallel processes and threads.
 */
#include "tests/support/scratch.h"

#include <unistd.h>

#include <atomic>
#include <system_error>

namespace qptest {

namespace fs = std::filesystem;

namespace {
std::string UniqueSuffix() {
  static std::atomic<int> counter{0};
  return std::to_string(::getpid()) + "_" + std::to_string(counter++);
}
}  // namespace

fs::path TestTmp() { return fs::path(QP_TEST_TMP); }

std::string TempPath(const std::string& stem, const std::string& ext) {
  fs::create_directories(TestTmp());
  return (TestTmp() / (stem + "_" + UniqueSuffix() + ext)).string();
}

ScratchDir::ScratchDir(const std::string& stem) : fPath(TestTmp() / (stem + "_" + UniqueSuffix())) {
  // Clears leftovers from an earlier process that had the same id.
  fs::remove_all(fPath);
  fs::create_directories(fPath);
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  // The error_code form keeps the destructor from throwing.
  if (!fKeep) fs::remove_all(fPath, ec);
}

}  // namespace qptest
