/*
 * Exports a tray item object on a D-Bus connection and registers it with a tray watcher. The
 * constructor takes references on the bus and icon and builds the bus name from the process id.
 * start() parses the introspection XML and registers the object, with a vtable that routes method
 * calls and property reads to Impl's static callbacks; Impl is passed as their user data. It then
 * asks for the bus name. Once the name is granted, Impl watches for the watcher, and each time the
 * watcher appears it sends RegisterStatusNotifierItem with that name. The destructor releases each
 * handle that was actually obtained, so an item that never started is also torn down.
 */
#include "app/shell/tray_item.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <unistd.h>

#include "app/shell/shell_config.h"

namespace qv::shell {

namespace {

// start() takes interfaces[0] of this node as the exported interface; every property declared here
// needs an answer in get_property, or reads fail with UNKNOWN_PROPERTY.
constexpr const char *kIntrospection = R"XML(
<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)XML";

constexpr const char *kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char *kWatcherPath = "/StatusNotifierWatcher";
constexpr const char *kIconName = "quorvelin-tray-symbolic";

// The pixmap form of the SNI protocol: width, height, ARGB32 in network byte order.
GVariant *icon_pixmaps(GdkPixbuf *icon) {
  // A null icon yields an empty a(iiay) array. Otherwise each pixel's R,G,B,A bytes are reordered
  // to A,R,G,B; for example {0x10,0x20,0x30,0xff} becomes {0xff,0x10,0x20,0x30}.
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("a(iiay)"));
  if (icon) {
    GdkPixbuf *rgba = gdk_pixbuf_get_has_alpha(icon) ? GDK_PIXBUF(g_object_ref(icon)) : gdk_pixbuf_add_alpha(icon, FALSE, 0, 0, 0);
    const int width = gdk_pixbuf_get_width(rgba), height = gdk_pixbuf_get_height(rgba);
    const int stride = gdk_pixbuf_get_rowstride(rgba);
    const guchar *pixels = gdk_pixbuf_read_pixels(rgba);
    GByteArray *argb = g_byte_array_sized_new(static_cast<guint>(width * height * 4));
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        // Rows are addressed by rowstride, which may be larger than width * 4 because of padding.
        const guchar *p = pixels + y * stride + x * 4;
        const guchar px[4] = {p[3], p[0], p[1], p[2]};
        g_byte_array_append(argb, px, 4);
      }
    }
    // The byte array's storage backs the variant; the notify callback unrefs argb when the variant
    // is finalized, so argb is not released here.
    GVariant *bytes = g_variant_new_from_data(G_VARIANT_TYPE("ay"), argb->data, argb->len, TRUE,
                                              [](gpointer d) { g_byte_array_unref(static_cast<GByteArray *>(d)); }, argb);
    // "@ay" inserts the existing variant instead of building a new one, and the builder sinks its
    // floating reference.
    g_variant_builder_add(&list, "(ii@ay)", width, height, bytes);
    g_object_unref(rgba);
  }
  return g_variant_builder_end(&list);
}

}  // namespace

// Zero handles and null pointers mean "not obtained"; the destructor checks each one.
struct TrayItem::Impl {
  GDBusConnection *bus = nullptr;
  GdkPixbuf *icon = nullptr;
  std::function<void()> on_activate;
  GDBusNodeInfo *node = nullptr;
  guint registration = 0;
  guint name_owner = 0;
  guint watcher_watch = 0;
  std::string bus_name;

  // Only Activate does anything. Every call, including ContextMenu, SecondaryActivate and Scroll,
  // gets an empty reply, so callers never wait for a timeout.
  static void method_call(GDBusConnection *, const gchar *, const gchar *, const gchar *, const gchar *method,
                          GVariant *, GDBusMethodInvocation *invocation, gpointer data) {
    auto *self = static_cast<Impl *>(data);
    if (g_strcmp0(method, "Activate") == 0 && self->on_activate) self->on_activate();
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  // Answers the properties declared in kIntrospection by name. An unknown name sets a D-Bus error
  // and returns null, which GDBus turns into an error reply.
  static GVariant *get_property(GDBusConnection *, const gchar *, const gchar *, const gchar *, const gchar *name,
                                GError **error, gpointer data) {
    auto *self = static_cast<Impl *>(data);
    const std::string p = name;
    if (p == "Category") return g_variant_new_string("ApplicationStatus");
    if (p == "Id") return g_variant_new_string(kWindowLabel);
    if (p == "Title") return g_variant_new_string("");
    if (p == "Status") return g_variant_new_string("Active");
    if (p == "WindowId") return g_variant_new_int32(0);
    if (p == "IconName") return g_variant_new_string(kIconName);
    if (p == "IconPixmap") return icon_pixmaps(self->icon);
    if (p == "OverlayIconName" || p == "AttentionIconName") return g_variant_new_string("");
    if (p == "ToolTip") {
      // Tooltip tuple: icon name, an empty pixmap list, the title kProductName and an empty
      // description.
      return g_variant_new("(s@a(iiay)ss)", kIconName, g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0),
                           kProductName, "");
    }
    if (p == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    // Type "o" needs a valid object path, and an empty string is not one, so a placeholder path
    // stands for "no menu".
    if (p == "Menu") return g_variant_new_object_path("/NO_DBUSMENU");
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
    return nullptr;
  }

  // The guard keeps a single watch if the name is granted more than once; otherwise each grant
  // would add another watcher watch and a duplicate registration.
  static void name_acquired(GDBusConnection *bus, const gchar *, gpointer data) {
    auto *self = static_cast<Impl *>(data);
    if (self->watcher_watch) return;
    self->watcher_watch = g_bus_watch_name_on_connection(bus, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                         watcher_appeared, nullptr, self, nullptr);
  }

  // Runs each time the watcher name gains an owner, including at once if one is already present.
  // The call is fire-and-forget with a 5000 ms timeout and no callback, so a failed registration
  // goes unnoticed.
  static void watcher_appeared(GDBusConnection *bus, const gchar *, const gchar *, gpointer data) {
    auto *self = static_cast<Impl *>(data);
    g_dbus_connection_call(bus, kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
                           g_variant_new("(s)", self->bus_name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
                           nullptr, nullptr, nullptr);
  }
};

// `bus` must not be null, since it is referenced unconditionally. The name is copied into Impl so
// the callbacks, which only get Impl, can send it.
TrayItem::TrayItem(GDBusConnection *bus, GdkPixbuf *icon, std::function<void()> on_activate) : impl_(new Impl) {
  impl_->bus = G_DBUS_CONNECTION(g_object_ref(bus));
  impl_->icon = icon ? GDK_PIXBUF(g_object_ref(icon)) : nullptr;
  impl_->on_activate = std::move(on_activate);
  bus_name_ = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-1";
  impl_->bus_name = bus_name_;
}

// The watch and name ownership go first, so no callback runs on Impl after it is deleted; the
// object is unregistered before the node that describes it is freed.
TrayItem::~TrayItem() {
  if (impl_->watcher_watch) g_bus_unwatch_name(impl_->watcher_watch);
  if (impl_->name_owner) g_bus_unown_name(impl_->name_owner);
  if (impl_->registration) g_dbus_connection_unregister_object(impl_->bus, impl_->registration);
  if (impl_->node) g_dbus_node_info_unref(impl_->node);
  if (impl_->icon) g_object_unref(impl_->icon);
  g_object_unref(impl_->bus);
  delete impl_;
}

// The vtable is static because GDBus keeps the pointer for as long as the object stays registered.
bool TrayItem::start() {
  static const GDBusInterfaceVTable vtable = {Impl::method_call, Impl::get_property, nullptr, {}};
  impl_->node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  if (!impl_->node) return false;
  impl_->registration = g_dbus_connection_register_object(impl_->bus, kObjectPath, impl_->node->interfaces[0], &vtable,
                                                          impl_, nullptr, nullptr);
  // Registration fails, for example, when kObjectPath is already registered on this connection.
  if (!impl_->registration) return false;
  // Register with a tray host only once our name is ours, and again whenever
  // a host (re)appears.
  impl_->name_owner = g_bus_own_name_on_connection(impl_->bus, bus_name_.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
                                                   Impl::name_acquired, nullptr, impl_, nullptr);
  // Owning the name reports no failure here. If the bus never grants it, name_acquired never runs
  // and the item is never offered to a watcher.
  return true;
}

}  // namespace qv::shell
