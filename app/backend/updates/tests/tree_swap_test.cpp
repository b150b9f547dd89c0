// What the next run does with the copy folders earlier runs left beside the
// application: cleared when the application is whole; otherwise a tree one of
// them holds comes back first, when it is whole by its package's own list of
// its files. Beside a user's application only the stages a run marked as its
// own count: folders of other names, owners or without the mark stay. And a
// tree goes to the disk as it is: a link in it is flushed as a link.
#include "app/backend/updates/tree_swap.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <vector>

#include "app/backend/files/digest.h"
#include "update_fixture.h"

namespace qv::app::updates {
namespace {

namespace fs = std::filesystem;

// The files of a per-user tree beside its description.
const std::vector<std::pair<std::string, std::string>> kTreeFiles = {
    {"bin/quorvelin", "#!/bin/sh\n"},
    {"libexec/quorvelin-tree-swap", "#!/bin/sh\n"},
    {"share/notes.txt", "Quorvelin\n"},
};

class TreeSwap : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qv-tree-swap-XXXXXX";
    ASSERT_TRUE(::mkdtemp(tmpl));
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  enum class Kind {
    kWhole,             // every file its description lists, with its content
    kCut,               // its description empty, as a cut before anything reached the disk leaves it
    kFileEmptied,       // one listed file empty
    kDescriptionOnly,   // only the description and the two executables (the rest gone)
    kUnlisted,          // whole, but its description lists no files (an older package's)
  };

  // A per-user tree of `version`, its description listing its files with their digests.
  void tree(const fs::path &at, const std::string &version, Kind kind = Kind::kWhole) {
    std::string files;
    for (const auto &[name, content] : kTreeFiles) {
      files += std::string(files.empty() ? "" : ",") + "\"" + name + "\":\"" + sha256_hex(content) + "\"";
      const bool gone = kind == Kind::kDescriptionOnly && name.rfind("share/", 0) == 0;
      if (!gone) testing::write_file(at / name, kind == Kind::kFileEmptied && name == "share/notes.txt" ? "" : content,
                                     name.rfind("share/", 0) == 0 ? 0644 : 0755);
    }
    const std::string head = R"({"identifier":"com.halvoran.cloud.macos","version":")" + version + "\"";
    testing::write_file(at / "bundle.json", kind == Kind::kCut        ? ""
                                            : kind == Kind::kUnlisted ? head + "}"
                                                                      : head + ",\"files\":{" + files + "}}");
  }

  // Marks `stage` as a run's own, as the installer script does when it makes it.
  static void mark(const fs::path &stage) { testing::write_file(stage / kStageMark, ""); }

  std::vector<std::string> beside() const {
    std::vector<std::string> names;
    for (const auto &e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path dir_;
};

TEST_F(TreeSwap, TheNextRunClearsOnlyTheStagesRunsMarked) {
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
      {"whole application: every marked stage goes",
       [&] {
         tree(at("Quorvelin.app"), "1.0.2");
         tree(at("Quorvelin.app.update.Ab12Cd/Quorvelin.app"), "1.0.1");
         mark(at("Quorvelin.app.update.Ab12Cd"));
         tree(at("Quorvelin.app.update.Ef34Gh/Quorvelin.app"), "1.0.2", Kind::kCut);
         mark(at("Quorvelin.app.update.Ef34Gh"));
         testing::write_file(at("Quorvelin.app.update.Ij56Kl/HalvoMac.zip"), "zip");
         mark(at("Quorvelin.app.update.Ij56Kl"));
       },
       {"Quorvelin.app"}, "1.0.2", 3, false},
      {"application not whole: the whole tree a marked stage holds comes back",
       [&] {
         tree(at("Quorvelin.app"), "1.0.2", Kind::kCut);
         tree(at("Quorvelin.app.update.Ab12Cd/Quorvelin.app"), "1.0.1");
         mark(at("Quorvelin.app.update.Ab12Cd"));
       },
       {"Quorvelin.app"}, "1.0.1", 1, true},
      {"application missing (an older two-rename swap): the whole tree comes back",
       [&] {
         tree(at("Quorvelin.app.update.Ab12Cd/Quorvelin.app"), "1.0.2");
         mark(at("Quorvelin.app.update.Ab12Cd"));
       },
       {"Quorvelin.app"}, "1.0.2", 1, true},
      {"nothing whole anywhere: the trees stay, their package copies go",
       [&] {
         tree(at("Quorvelin.app"), "1.0.2", Kind::kCut);
         tree(at("Quorvelin.app.update.Ab12Cd/Quorvelin.app"), "1.0.1", Kind::kCut);
         testing::write_file(at("Quorvelin.app.update.Ab12Cd/HalvoMac.zip"), "zip");
         mark(at("Quorvelin.app.update.Ab12Cd"));
       },
       {"Quorvelin.app", "Quorvelin.app.update.Ab12Cd"}, std::nullopt, 1, false},
      {"other names, other owners and unmarked folders are not a run's stages",
       [&] {
         tree(at("Quorvelin.app"), "1.0.2");
         fs::create_directories(at("Quorvelin.app.update.Ab12Cd7"));
         mark(at("Quorvelin.app.update.Ab12Cd7"));
         fs::create_directories(at("Other.app.update.Ab12Cd"));
         mark(at("Other.app.update.Ab12Cd"));
         fs::create_directories(at("Quorvelin.app.update.Mn78Op"));
         mark(at("Quorvelin.app.update.Mn78Op"));
         ASSERT_EQ(::chown(at("Quorvelin.app.update.Mn78Op").c_str(), ::getuid() + 1, ::getgid()), 0);
         fs::create_directories(at("Quorvelin.app.update.Qr90St"));
         testing::write_file(at("Quorvelin.app.update.Qr90St/HalvoMac.zip"), "zip");
       },
       {"Other.app.update.Ab12Cd", "Quorvelin.app", "Quorvelin.app.update.Ab12Cd7", "Quorvelin.app.update.Mn78Op",
        "Quorvelin.app.update.Qr90St"},
       "1.0.2", 0, false},
      {"a mark of another owner's is no mark",
       [&] {
         tree(at("Quorvelin.app"), "1.0.2");
         fs::create_directories(at("Quorvelin.app.update.Ab12Cd"));
         mark(at("Quorvelin.app.update.Ab12Cd"));
         ASSERT_EQ(::chown((at("Quorvelin.app.update.Ab12Cd") / kStageMark).c_str(), ::getuid() + 1, ::getgid()), 0);
       },
       {"Quorvelin.app", "Quorvelin.app.update.Ab12Cd"}, "1.0.2", 0, false},
      {"the user's own folder that only looks like a stage is never put in place nor removed",
       [&] {
         tree(at("Quorvelin.app"), "1.0.2", Kind::kFileEmptied);
         tree(at("Quorvelin.app.update.backup/Quorvelin.app"), "1.0.1");
         tree(at("Quorvelin.app.update.backup/previous.app"), "1.0.0");
       },
       {"Quorvelin.app", "Quorvelin.app.update.backup"}, std::nullopt, 0, false},
      {"a tree not whole by its own list of files is not put in place",
       [&] {
         tree(at("Quorvelin.app"), "1.0.2", Kind::kFileEmptied);
         tree(at("Quorvelin.app.update.Ab12Cd/Quorvelin.app"), "1.0.1", Kind::kDescriptionOnly);
         mark(at("Quorvelin.app.update.Ab12Cd"));
       },
       {"Quorvelin.app", "Quorvelin.app.update.Ab12Cd"}, std::nullopt, 1, false},
      {"a tree whose description lists no files is not known whole: not put in place",
       [&] {
         tree(at("Quorvelin.app"), "1.0.2", Kind::kCut);
         tree(at("Quorvelin.app.update.Ab12Cd/Quorvelin.app"), "1.0.1", Kind::kUnlisted);
         mark(at("Quorvelin.app.update.Ab12Cd"));
       },
       {"Quorvelin.app", "Quorvelin.app.update.Ab12Cd"}, std::nullopt, 1, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    c.lay();
    const auto user_folder = testing::tree_digest(dir_ / "Quorvelin.app.update.backup");
    const LeftCopies left = clear_marked_stages(dir_ / app, ::getuid());
    EXPECT_EQ(beside(), c.left);
    EXPECT_EQ(left.cleared, c.cleared);
    EXPECT_EQ(!left.brought_back.empty(), c.brought_back);
    EXPECT_EQ(testing::tree_digest(dir_ / "Quorvelin.app.update.backup"), user_folder);
    if (c.place) {
      EXPECT_TRUE(whole_tree(dir_ / app, BundleLayout::kSelfContained));
      EXPECT_EQ(bundle_version(dir_ / app), c.place);
    } else {
      EXPECT_FALSE(whole_tree(dir_ / app, BundleLayout::kSelfContained));
    }
  }
}

// Whole means every file the description lists, with its content; a
// description without a list keeps the older meaning (its executables).
TEST_F(TreeSwap, AWholeTreeHoldsEveryFileItsDescriptionLists) {
  const struct {
    Kind kind;
    bool whole;
  } cases[] = {
      {Kind::kWhole, true},           {Kind::kCut, false},      {Kind::kFileEmptied, false},
      {Kind::kDescriptionOnly, false}, {Kind::kUnlisted, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    fs::remove_all(dir_ / "Quorvelin.app");
    tree(dir_ / "Quorvelin.app", "1.0.2", c.kind);
    EXPECT_EQ(whole_tree(dir_ / "Quorvelin.app", BundleLayout::kSelfContained), c.whole);
  }
}

// A link inside a tree (the user's, say) goes to the disk as a link: its
// folder is flushed, the link never followed.
TEST_F(TreeSwap, ALinkInsideATreeIsFlushedAsALink) {
  const fs::path tree_dir = dir_ / "Quorvelin.app";
  tree(tree_dir, "1.0.2");
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  fs::create_directories(dir_ / "elsewhere");
  fs::create_directory_symlink(dir_ / "elsewhere", tree_dir / "share/to-a-folder");
  fs::create_symlink(tree_dir / "bin/quorvelin", tree_dir / "bin/to-a-file");
  fs::create_symlink(dir_ / "nothing-here", tree_dir / "share/dangling");
  fs::create_symlink(dir_ / "fifo", tree_dir / "share/to-a-fifo");
  fs::create_symlink("loop", tree_dir / "share/loop");
  EXPECT_EQ(flush_tree(tree_dir), std::nullopt);
}

}  // namespace
}  // namespace qv::app::updates
