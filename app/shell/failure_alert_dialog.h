// The helper client's failure alert as a GTK dialog, transient for the window
// "main". Calls arrive from the helper client's thread and hop to the GUI
// thread; with the window missing or hidden nothing is shown. The page is
// told that the state changed before the alert shows over it.
#pragma once

#include <string>

#include "app/backend/daemon/failure_alerts.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _GtkWindow GtkWindow;

namespace qv::shell {

class ShellApp;

// The alert itself, modal and transient for `parent`, not yet shown, titled
// with `title` and laid out in the direction its language reads. Its texts
// wrap (long words and addresses too) so that it is never wider than the
// parent window.
GtkWidget *build_failure_alert(GtkWindow *parent, const std::string &title, const std::string &text,
                               const std::string &button);

class FailureAlertDialog : public qv::app::daemon::FailureAlerts {
 public:
  explicit FailureAlertDialog(ShellApp &shell) : shell_(shell) {}
  void show(const std::string &title, const std::string &text, const std::string &button) override;
  void dismiss() override;

 private:
  ShellApp &shell_;
};

}  // namespace qv::shell
