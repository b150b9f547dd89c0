/*
 * Builds fixture paths from the build-defined QV_RULEPACK_FIXTURE_DIR and reads files whole;
 * fixture adds ".qvr" to a pack name, and manifest lists each pack with its expected outcome.
 */
#pragma once
// Reads the fixture packs the test writer produced at build time.

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace qc::rulepack::test {

inline std::string fixture_path(const std::string& name) {
  return std::string(QV_RULEPACK_FIXTURE_DIR) + "/" + name;
}

inline std::vector<std::uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened gives an empty vector rather than an error.
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::vector<std::uint8_t> fixture(const std::string& name) { return read_file(fixture_path(name + ".qvr")); }

// manifest.tsv: one "<name>\t<expected>" line per fixture pack.
inline std::vector<std::pair<std::string, std::string>> manifest() {
  std::ifstream in(fixture_path("manifest.tsv"));
  std::vector<std::pair<std::string, std::string>> out;
  std::string line;
  while (std::getline(in, line)) {
    const auto tab = line.find('\t');
    // Lines without a tab are skipped; the expected outcome is everything after the first tab.
    if (tab != std::string::npos) out.emplace_back(line.substr(0, tab), line.substr(tab + 1));
  }
  return out;
}

}  // namespace qc::rulepack::test
