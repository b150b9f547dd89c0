#pragma once
// Where the helper client shows its failure alert. The GTK shell implements it
// as a dialog transient for the main window; both calls come from the
// controller's thread, so an implementation hops to its own GUI thread, and it
// shows nothing while there is no main window (or it is hidden).

#include <string>

namespace qv::app::daemon {

class FailureAlerts {
 public:
  virtual ~FailureAlerts() = default;
  // Replaces any alert still open.
  virtual void show(const std::string& title, const std::string& text, const std::string& button) = 0;
  // Closes the open alert, if any.
  virtual void dismiss() = 0;
};

}  // namespace qv::app::daemon
