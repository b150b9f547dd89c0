#pragma once
// What command bodies may ask of the running application (the GTK shell
// implements it): end the process through the event loop, or bring the main
// window forward.

namespace qv::app {

class AppHandle {
 public:
  virtual ~AppHandle() = default;
  // Asks the event loop to exit with `code` (the quit hold still applies).
  virtual void request_exit(int code) = 0;
  // Shows, unminimises and focuses the window "main" when it exists.
  virtual void show_main_window() = 0;
};

}  // namespace qv::app
