#include "app/shell/failure_alert_dialog.h"

#include <gtk/gtk.h>

#include "app/shell/main_window.h"
#include "app/shell/shell_app.h"

namespace qv::shell {

namespace {

// The open dialog; touched on the GUI thread only.
GtkWidget *g_open = nullptr;

void close_open_dialog() {
  if (g_open) gtk_widget_destroy(g_open);
  g_open = nullptr;
}

struct ShowRequest {
  ShellApp *shell;
  std::string title, text, button;
};

}  // namespace

void FailureAlertDialog::show(const std::string &title, const std::string &text, const std::string &button) {
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, +[](gpointer data) -> gboolean {
    auto *request = static_cast<ShowRequest *>(data);
    close_open_dialog();
    MainWindow *window = request->shell->window();
    if (!window || !window->visible()) return G_SOURCE_REMOVE;
    GtkWidget *dialog = gtk_message_dialog_new(window->window(), GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_WARNING,
                                               GTK_BUTTONS_NONE, "%s", request->title.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", request->text.c_str());
    gtk_dialog_add_button(GTK_DIALOG(dialog), request->button.c_str(), GTK_RESPONSE_OK);
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog *self, gint, gpointer) {
      if (g_open == GTK_WIDGET(self)) g_open = nullptr;
      gtk_widget_destroy(GTK_WIDGET(self));
    }), nullptr);
    g_open = dialog;
    gtk_widget_show(dialog);
    return G_SOURCE_REMOVE;
  }, new ShowRequest{&shell_, title, text, button}, +[](gpointer data) { delete static_cast<ShowRequest *>(data); });
}

void FailureAlertDialog::dismiss() {
  g_main_context_invoke(nullptr, +[](gpointer) -> gboolean {
    close_open_dialog();
    return G_SOURCE_REMOVE;
  }, nullptr);
}

}  // namespace qv::shell
