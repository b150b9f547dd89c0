// What the next run does with the copy folders earlier runs left beside the
// application: cleared when the application is whole; otherwise a whole tree
// one of them holds comes back first; folders of other names or owners stay.
#include "app/backend/updates/tree_swap.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <vector>

#include "update_fixture.h"

namespace qv::app::updates {
namespace {

namespace fs = std::filesystem;

class ClearLeftCopies : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qv-tree-swap-XXXXXX";
    ASSERT_TRUE(::mkdtemp(tmpl));
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A per-user tree of `version`: whole unless `whole` is false (its
  // description empty, as a cut before anything reached the disk leaves it).
  void tree(const fs::path &at, const std::string &version, bool whole = true) {
    testing::write_file(at / "bundle.json",
                        whole ? R"({"identifier":"com.halvoran.cloud.macos","version":")" + version + R"("})" : "");
    testing::write_file(at / "bin/quorvelin", "#!/bin/sh\n", 0755);
    testing::write_file(at / "libexec/quorvelin-tree-swap", "#!/bin/sh\n", 0755);
  }

  std::vector<std::string> beside() const {
    std::vector<std::string> names;
    for (const auto &e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path dir_;
};

TEST_F(ClearLeftCopies, Cases) {
  struct Case {
    const char *name;
    std::function<void()> lay;
    std::vector<std::string> left;    // what stays beside the application
    std::optional<std::string> place;  // the version in place afterwards (none: not whole)
    int cleared;
    bool brought_back;
  };
  const fs::path app = "Quorvelin.app";
  const auto at = [&](const char *rel) { return dir_ / rel; };
  const Case cases[] = {
      {"whole application: every copy goes",
       [&] {
         tree(at("Quorvelin.app"), "1.0.2");
         tree(at("Quorvelin.app.update.Ab12Cd/previous.app"), "1.0.1");
         tree(at("Quorvelin.app.update.Ef34Gh/Quorvelin.app"), "1.0.2", false);
         testing::write_file(at("Quorvelin.app.update.Ij56Kl/HalvoMac.zip"), "zip");
       },
       {"Quorvelin.app"}, "1.0.2", 3, false},
      {"application not whole: the whole tree a copy holds comes back",
       [&] {
         tree(at("Quorvelin.app"), "1.0.2", false);
         tree(at("Quorvelin.app.update.Ab12Cd/previous.app"), "1.0.1");
       },
       {"Quorvelin.app"}, "1.0.1", 1, true},
      {"application missing (an older two-rename swap): the whole tree comes back",
       [&] { tree(at("Quorvelin.app.update.Ab12Cd/Quorvelin.app"), "1.0.2"); },
       {"Quorvelin.app"}, "1.0.2", 1, true},
      {"nothing whole anywhere: the trees stay, their package copies go",
       [&] {
         tree(at("Quorvelin.app"), "1.0.2", false);
         tree(at("Quorvelin.app.update.Ab12Cd/previous.app"), "1.0.1", false);
         testing::write_file(at("Quorvelin.app.update.Ab12Cd/HalvoMac.zip"), "zip");
       },
       {"Quorvelin.app", "Quorvelin.app.update.Ab12Cd"}, std::nullopt, 1, false},
      {"other names and other owners are not a run's copies",
       [&] {
         tree(at("Quorvelin.app"), "1.0.2");
         fs::create_directories(at("Quorvelin.app.update.Ab12Cd7"));
         fs::create_directories(at("Other.app.update.Ab12Cd"));
         fs::create_directories(at("Quorvelin.app.update.Mn78Op"));
         ASSERT_EQ(::chown(at("Quorvelin.app.update.Mn78Op").c_str(), ::getuid() + 1, ::getgid()), 0);
       },
       {"Other.app.update.Ab12Cd", "Quorvelin.app", "Quorvelin.app.update.Ab12Cd7", "Quorvelin.app.update.Mn78Op"},
       "1.0.2", 0, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    c.lay();
    const LeftCopies left = clear_left_copies(dir_ / app, BundleLayout::kSelfContained, ::getuid());
    EXPECT_EQ(beside(), c.left);
    EXPECT_EQ(left.cleared, c.cleared);
    EXPECT_EQ(!left.brought_back.empty(), c.brought_back);
    if (c.place) {
      EXPECT_TRUE(whole_tree(dir_ / app, BundleLayout::kSelfContained));
      EXPECT_EQ(bundle_version(dir_ / app), c.place);
    } else {
      EXPECT_FALSE(whole_tree(dir_ / app, BundleLayout::kSelfContained));
    }
  }
}

}  // namespace
}  // namespace qv::app::updates
