/*
 * Builds paths into the conformance corpus, rooted at the build macro QP_CORPUS_DIR, and reads or
 * writes whole files as byte vectors.
 */
#include "tests/support/files.h"

#include <fstream>
#include <iterator>

namespace qptest {

std::string CorpusRoot() { return QP_CORPUS_DIR; }

std::string CorpusPath(const std::string& rel) { return CorpusRoot() + "/" + rel; }

std::vector<std::uint8_t> LoadBytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  // A file that cannot be opened leaves both iterators at end, giving an empty vector.
  return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

bool SaveBytes(const std::string& path, const std::vector<std::uint8_t>& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  return static_cast<bool>(f);
}

}  // namespace qptest
