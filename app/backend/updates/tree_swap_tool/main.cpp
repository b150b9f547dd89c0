// quorvelin-tree-swap: the per-user install's means of swapping a tree as
// tree_swap.h says, for the installer script, which runs it as the user from
// a copy beside the application (the application's own file system; the
// package's folder may allow nothing to run):
//   quorvelin-tree-swap tidy APP
//     clears the stages earlier runs left beside APP ("APP.update.XXXXXX", the
//     user's, marked as a run's own), bringing back a whole tree one of them
//     holds while APP is not whole; exit 0.
//   quorvelin-tree-swap clear APP STAGE
//     the same, all but STAGE, this run's own; exit 0.
//   quorvelin-tree-swap exchange NEW APP
//     puts the tree NEW on the disk, exchanges it with APP in one step and
//     flushes both folders: exit 0. Exit 1: nothing moved. Exit 2: exchanged,
//     but not known to be on the disk, so the tree that left must stay.
//   quorvelin-tree-swap bring-back KEPT APP
//     brings the tree KEPT (already on the disk) back into APP by one
//     exchange, flushed; exit codes as for exchange.
// These words are read by scripts of older versions too: they do not change.
// What it did goes to standard error, which the script appends to its log.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "app/backend/updates/tree_swap.h"

namespace {

namespace fs = std::filesystem;
namespace updates = qv::app::updates;

void say(const std::string &text) { std::fprintf(stderr, "Quorvelin updater %s\n", text.c_str()); }

int clear(const fs::path &app, const fs::path &own) {
  const updates::LeftCopies left = updates::clear_marked_stages(app, ::getuid(), own);
  if (!left.brought_back.empty()) say("put back the whole tree an earlier run left in " + left.brought_back.string());
  if (left.cleared > 0) say("cleared " + std::to_string(left.cleared) + " copies left by earlier runs");
  if (left.kept) say("kept what earlier runs left beside " + app.string() + ": the application there is not whole");
  return 0;
}

// The exit status of a swap or a put-back; `what` names it in the log.
int reported(const updates::SwapOutcome &outcome, const std::string &what, const fs::path &moved_aside) {
  switch (outcome.how) {
    case updates::Swapped::kDone:
      return 0;
    case updates::Swapped::kNotFlushed:
      say("could not flush the exchange: " + outcome.failure + "; what it moved aside is kept in " +
          moved_aside.parent_path().string());
      return 2;
    case updates::Swapped::kFailed:
      break;
  }
  say("could not " + what + ": " + outcome.failure);
  return 1;
}

}  // namespace

int main(int argc, char **argv) {
  const std::string verb = argc > 1 ? argv[1] : "";
  if (verb == "tidy" && argc == 3) return clear(argv[2], {});
  if (verb == "clear" && argc == 4) return clear(argv[2], argv[3]);
  if (verb == "exchange" && argc == 4) {
    return reported(updates::swap_in(argv[2], argv[3]), "swap the bundles", argv[2]);
  }
  if (verb == "bring-back" && argc == 4) {
    return reported(updates::bring_back(argv[2], argv[3]), "bring the previous bundle back", argv[2]);
  }
  std::fprintf(stderr,
               "usage: quorvelin-tree-swap tidy APP | clear APP STAGE | exchange NEW APP | bring-back KEPT APP\n");
  return 64;
}
