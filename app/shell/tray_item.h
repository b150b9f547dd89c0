// The tray icon "main" as a StatusNotifierItem on the session bus: object
// /StatusNotifierItem under the name org.kde.StatusNotifierItem-<pid>-1, with
// the tooltip "Quorvelin", an empty title, the lightning glyph as a symbolic
// icon, no menu. Activate (a left click in the tray host) calls `on_activate`;
// the other methods do nothing. The item registers with a
// StatusNotifierWatcher whenever one appears; without any tray host the item
// simply stays unseen and the application works through its window.
#pragma once

#include <functional>
#include <string>

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GdkPixbuf GdkPixbuf;

namespace qv::shell {

class TrayItem {
 public:
  // `icon` is the 64 x 64 glyph (referenced); `on_activate` runs on the main thread.
  TrayItem(GDBusConnection *bus, GdkPixbuf *icon, std::function<void()> on_activate);
  ~TrayItem();
  TrayItem(const TrayItem &) = delete;
  TrayItem &operator=(const TrayItem &) = delete;

  // Exports the object and asks for the bus name; false when the bus refuses.
  bool start();

  const std::string &bus_name() const { return bus_name_; }
  static constexpr const char *kObjectPath = "/StatusNotifierItem";

 private:
  struct Impl;
  Impl *impl_;
  std::string bus_name_;
};

}  // namespace qv::shell
