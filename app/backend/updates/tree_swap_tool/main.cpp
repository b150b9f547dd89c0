// quorvelin-tree-swap: the per-user install's means of swapping a tree as
// tree_swap.h says, for the installer script, which runs it as the user from
// the verified package (libexec/quorvelin-tree-swap) it installs:
//   quorvelin-tree-swap tidy APP
//     clears the copy folders earlier runs left beside APP ("APP.update.XXXXXX",
//     the user's), bringing back a whole tree one of them holds while APP is
//     not whole; exit 0.
//   quorvelin-tree-swap exchange NEW APP
//     puts the tree NEW on the disk, exchanges it with APP in one step and
//     flushes both folders: exit 0. Exit 1: nothing moved. Exit 2: exchanged,
//     but not known to be on the disk, so the tree that left must stay.
// These words are read by scripts of older versions too: they do not change.
// What it did goes to standard error, which the script appends to its log.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "app/backend/updates/package_checks.h"
#include "app/backend/updates/tree_swap.h"

namespace {

namespace fs = std::filesystem;
namespace updates = qv::app::updates;

void say(const std::string &text) { std::fprintf(stderr, "Quorvelin updater %s\n", text.c_str()); }

int tidy(const fs::path &app) {
  const updates::LeftCopies left = updates::clear_left_copies(app, updates::BundleLayout::kSelfContained, ::getuid());
  if (!left.brought_back.empty()) say("put back the whole tree an earlier run left in " + left.brought_back.string());
  if (left.cleared > 0) say("cleared " + std::to_string(left.cleared) + " copies left by earlier runs");
  if (left.kept) say("kept what earlier runs left beside " + app.string() + ": the application there is not whole");
  return 0;
}

int exchange(const fs::path &incoming, const fs::path &app) {
  if (auto failed = updates::flush_tree(incoming)) {
    say("could not put the new bundle on the disk: " + *failed);
    return 1;
  }
  if (!updates::exchange_trees(incoming, app)) {
    say("could not swap the bundles: " + std::string(std::strerror(errno)));
    return 1;
  }
  if (!updates::flush_exchange(incoming, app)) {
    say("could not flush the swap: " + std::string(std::strerror(errno)) + "; what it moved aside is kept in " +
        incoming.parent_path().string());
    return 2;
  }
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  const std::string verb = argc > 1 ? argv[1] : "";
  if (verb == "tidy" && argc == 3) return tidy(argv[2]);
  if (verb == "exchange" && argc == 4) return exchange(argv[2], argv[3]);
  std::fprintf(stderr, "usage: quorvelin-tree-swap tidy APP | exchange NEW APP\n");
  return 64;
}
