#include "app/shell/failure_alert_dialog.h"

#include <fribidi.h>
#include <gtk/gtk.h>

#include <algorithm>

#include "app/shell/main_window.h"
#include "app/shell/shell_app.h"
#include "app/shell/status_changed.h"

namespace qv::shell {

namespace {

// The open dialog; touched on the GUI thread only.
GtkWidget *g_open = nullptr;

void close_open_dialog() {
  if (g_open) gtk_widget_destroy(g_open);
  g_open = nullptr;
}

// Wraps every label of the alert's message area at `width_chars` characters,
// breaking a word that is longer than a line.
void wrap_labels(GtkWidget *area, int width_chars) {
  GList *children = gtk_container_get_children(GTK_CONTAINER(area));
  for (GList *child = children; child; child = child->next) {
    if (!GTK_IS_LABEL(child->data)) continue;
    GtkLabel *label = GTK_LABEL(child->data);
    gtk_label_set_line_wrap(label, TRUE);
    gtk_label_set_line_wrap_mode(label, PANGO_WRAP_WORD_CHAR);
    gtk_label_set_max_width_chars(label, width_chars);
    gtk_label_set_width_chars(label, std::min(width_chars, 20));
  }
  g_list_free(children);
}

// Characters of the label font that fit into `pixels`.
int chars_within(GtkWidget *widget, int pixels) {
  PangoContext *context = gtk_widget_get_pango_context(widget);
  PangoFontMetrics *metrics = pango_context_get_metrics(context, nullptr, nullptr);
  const int char_width = pango_font_metrics_get_approximate_char_width(metrics) / PANGO_SCALE;
  pango_font_metrics_unref(metrics);
  return char_width > 0 ? pixels / char_width : 30;
}

// Lays the alert out in the direction its text reads (an Arabic alert on a
// desktop that reads left to right): the dialog and everything in it.
// The direction of the first letter that has one, as a paragraph of `text`
// reads; neutral text (digits, punctuation) reads as the desktop's default.
GtkTextDirection reading_direction(const std::string &text) {
  for (const gchar *at = text.c_str(); *at; at = g_utf8_next_char(at)) {
    const gunichar letter = g_utf8_get_char_validated(at, -1);
    if (letter == static_cast<gunichar>(-1) || letter == static_cast<gunichar>(-2)) break;
    const FriBidiCharType kind = fribidi_get_bidi_type(letter);
    if (FRIBIDI_IS_STRONG(kind)) return FRIBIDI_IS_RTL(kind) ? GTK_TEXT_DIR_RTL : GTK_TEXT_DIR_LTR;
  }
  return GTK_TEXT_DIR_NONE;
}

void set_direction(GtkWidget *widget, GtkTextDirection direction) {
  gtk_widget_set_direction(widget, direction);
  if (GTK_IS_CONTAINER(widget)) {
    gtk_container_forall(GTK_CONTAINER(widget), +[](GtkWidget *child, gpointer data) {
      set_direction(child, static_cast<GtkTextDirection>(GPOINTER_TO_INT(data)));
    }, GINT_TO_POINTER(direction));
  }
}

struct ShowRequest {
  ShellApp *shell;
  std::string title, text, button;
};

}  // namespace

GtkWidget *build_failure_alert(GtkWindow *parent, const std::string &title, const std::string &text,
                               const std::string &button) {
  GtkWidget *dialog = gtk_message_dialog_new(parent, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_WARNING, GTK_BUTTONS_NONE,
                                             "%s", title.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", text.c_str());
  gtk_dialog_add_button(GTK_DIALOG(dialog), button.c_str(), GTK_RESPONSE_OK);
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  if (const GtkTextDirection reading = reading_direction(title); reading != GTK_TEXT_DIR_NONE) {
    set_direction(dialog, reading);
  }
  // The text column gets what the parent's width leaves after the icon and
  // the dialog's margins (about 200 pixels together, with room to spare).
  int parent_width = 0;
  gtk_window_get_size(parent, &parent_width, nullptr);
  GtkWidget *area = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog));
  wrap_labels(area, std::max(16, chars_within(area, parent_width - 200)));
  return dialog;
}

void FailureAlertDialog::show(const std::string &title, const std::string &text, const std::string &button) {
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, +[](gpointer data) -> gboolean {
    auto *request = static_cast<ShowRequest *>(data);
    close_open_dialog();
    MainWindow *window = request->shell->window();
    if (!window || !window->visible()) return G_SOURCE_REMOVE;
    GtkWidget *dialog = build_failure_alert(window->window(), request->title, request->text, request->button);
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog *self, gint, gpointer) {
      if (g_open == GTK_WIDGET(self)) g_open = nullptr;
      gtk_widget_destroy(GTK_WIDGET(self));
    }), nullptr);
    g_open = dialog;
    // The page behind the alert shows the failure first; the alert waits
    // for it (shortly at most), unless it was replaced or closed meanwhile.
    g_object_ref(dialog);
    tell_page_status_changed(window->view(), [dialog] {
      if (g_open == dialog) gtk_widget_show(dialog);
      g_object_unref(dialog);
    });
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
