// The helper client's failure alert as a GTK dialog, transient for the window
// "main". Calls arrive from the helper client's thread and hop to the GUI
// thread; with the window missing or hidden nothing is shown.
#pragma once

#include <string>

#include "app/native/helper_client/failure_alerts.h"

namespace qv::shell {

class ShellApp;

class FailureAlertDialog : public qv::native::FailureAlerts {
 public:
  explicit FailureAlertDialog(ShellApp &shell) : shell_(shell) {}
  void show(const std::string &title, const std::string &text, const std::string &button) override;
  void dismiss() override;

 private:
  ShellApp &shell_;
};

}  // namespace qv::shell
