// Whole files as bytes, and the public conformance images.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qptest {

// A file of the conformance corpus, by its path below the corpus root.
std::string CorpusPath(const std::string& rel);
std::string CorpusRoot();

// Empty when the file cannot be read.
std::vector<std::uint8_t> LoadBytes(const std::string& path);
// Replaces the file; false when it cannot be written.
bool SaveBytes(const std::string& path, const std::vector<std::uint8_t>& data);

}  // namespace qptest
