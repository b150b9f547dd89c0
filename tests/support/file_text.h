#pragma once
// A whole file's text, for tests that read what a daemon, a script or a peer
// wrote: "" while the file is missing or unreadable, so a poll can wait for it.

#include <fstream>
#include <iterator>
#include <string>

namespace qc::testing {

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace qc::testing
