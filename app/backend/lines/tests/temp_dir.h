/*
 * TempDir makes a fresh directory from a mkdtemp template when it is built and deletes the whole
 * tree when it is destroyed. read_text and write_text move whole files as raw bytes for the tests.
 */
#pragma once
// A private temporary directory, removed with everything in it.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace qv::app::lines::testing {

class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the XXXXXX in this local buffer, and path_ keeps its own copy of the
    // result.
    char name[] = "/tmp/qv-lines-XXXXXX";
    path_ = ::mkdtemp(name);
  }
  ~TempDir() {
    std::error_code ignored;
    // The error_code overload keeps the destructor from throwing when removal fails.
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline std::string read_text(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void write_text(const std::filesystem::path& file, const std::string& text) {
  std::ofstream(file, std::ios::binary) << text;
}

}  // namespace qv::app::lines::testing
