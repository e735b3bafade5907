/*
 * Opens GTK dialogs and reports the person's choice through callbacks. The pickers and the
 * question move their request and callback into a task for on_main; it builds the dialog and
 * connects a heap-held callback to its response signal, and the response handler takes that
 * callback back, closes the dialog and calls it. The failure box instead runs directly on the
 * calling thread and blocks. Links go to GIO, whose failure comes back as text.
 */
#include "platform/dialogs.hpp"

#include <gtk/gtk.h>

#include <memory>
#include <string>
#include <utility>

#include "platform/webview.hpp"
#include "platform/webview_gtk.hpp"

namespace quorvane_lib::platform::dialogs {

namespace {

using PickDone = std::function<void(platform::PickResult)>;
using AskDone = std::function<void(bool)>;

void on_pick_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  // Takes back the callback allocated in show_chooser, so it is freed when this handler ends.
  std::unique_ptr<PickDone> done(static_cast<PickDone*>(data));
  // Cancelling or closing leaves this empty optional, which is a successful result without a path,
  // distinct from the error below.
  platform::PickResult result = std::optional<std::filesystem::path>();
  if (response == GTK_RESPONSE_ACCEPT) {
    char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
    if (name) {
      result = std::optional<std::filesystem::path>(std::filesystem::path(name));
      g_free(name);
    } else {
      result = std::unexpected(std::string("the chosen location is not a local file"));
    }
  }
  // The filename has been read by now. Destroying closes the dialog but keeps the reference from
  // gtk_file_chooser_native_new, which the unref then drops.
  gtk_native_dialog_destroy(dialog);
  g_object_unref(dialog);
  (*done)(std::move(result));
}

void show_chooser(webview::Window* parent, const std::string& title, GtkFileChooserAction action, const char* accept,
                  const std::function<void(GtkFileChooser*)>& prepare, PickDone done) {
  GtkFileChooserNative* chooser =
      gtk_file_chooser_native_new(title.c_str(), webview::gtk_window_of(parent), action, accept, "_Cancel");
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(chooser), TRUE);
  prepare(GTK_FILE_CHOOSER(chooser));
  // Ownership of the callback passes to the response handler; showing the dialog returns at once,
  // long before an answer.
  g_signal_connect(chooser, "response", G_CALLBACK(on_pick_response), new PickDone(std::move(done)));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

// Anything but the yes button counts as no, including closing the window, which GTK reports as a
// delete-event response.
void on_ask_response(GtkDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<AskDone> done(static_cast<AskDone*>(data));
  gtk_widget_destroy(GTK_WIDGET(dialog));
  (*done)(response == GTK_RESPONSE_YES);
}

GtkMessageType message_type(platform::MessageKind kind) {
  switch (kind) {
    case platform::MessageKind::warning: return GTK_MESSAGE_WARNING;
    case platform::MessageKind::error: return GTK_MESSAGE_ERROR;
    case platform::MessageKind::info: break;
  }
  // An info request lands here and gets the question icon.
  return GTK_MESSAGE_QUESTION;
}

}  // namespace

void pick_folder(webview::Window* parent, platform::FolderRequest request, PickDone done) {
  webview::on_main([parent, request = std::move(request), done = std::move(done)]() mutable {
    show_chooser(
        parent, request.title, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Select",
        [](GtkFileChooser* chooser) { gtk_file_chooser_set_create_folders(chooser, TRUE); }, std::move(done));
  });
}

void pick_save_file(webview::Window* parent, platform::SaveRequest request, PickDone done) {
  webview::on_main([parent, request = std::move(request), done = std::move(done)]() mutable {
    // Outlives its capture by reference below, because show_chooser runs prepare before it
    // returns.
    const std::string name = request.default_name;
    show_chooser(
        parent, request.title, GTK_FILE_CHOOSER_ACTION_SAVE, "_Save",
        [&name](GtkFileChooser* chooser) {
          gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
          gtk_file_chooser_set_create_folders(chooser, TRUE);
          // Sets a proposed name for a file that need not exist; an empty one leaves the field
          // alone.
          if (!name.empty()) gtk_file_chooser_set_current_name(chooser, name.c_str());
        },
        std::move(done));
  });
}

void ask(webview::Window* parent, platform::MessageRequest request, AskDone done) {
  webview::on_main([parent, request = std::move(request), done = std::move(done)]() mutable {
    // The message goes in through "%s", so a percent sign in it is not read as a format.
    GtkWidget* dialog = gtk_message_dialog_new(
        webview::gtk_window_of(parent), static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
        message_type(request.kind), GTK_BUTTONS_NONE, "%s", request.message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), request.title.c_str());
    gtk_dialog_add_button(GTK_DIALOG(dialog), request.no_label.c_str(), GTK_RESPONSE_NO);
    gtk_dialog_add_button(GTK_DIALOG(dialog), request.yes_label.c_str(), GTK_RESPONSE_YES);
    // Pressing Enter without choosing a button answers no.
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_NO);
    g_signal_connect(dialog, "response", G_CALLBACK(on_ask_response), new AskDone(std::move(done)));
    gtk_widget_show(dialog);
  });
}

void show_failure(webview::Window* parent, const std::string& title, const std::string& message) {
  GtkWidget* dialog = gtk_message_dialog_new(webview::gtk_window_of(parent), GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                             GTK_BUTTONS_CLOSE, "%s", title.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  // Without a parent the dialog is the program's only window.
  if (!parent) gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  // Returns on any response but leaves the dialog standing, hence the destroy after it.
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
}

std::expected<void, std::string> open_in_browser(std::string_view url) {
  // GIO needs a NUL-terminated string, which a string_view does not promise.
  const std::string text(url);
  GError* error = nullptr;
  // Success means that a handler was launched, not that the page was loaded.
  if (!g_app_info_launch_default_for_uri(text.c_str(), nullptr, &error)) {
    std::string message = "Failed to open the link: ";
    message += error ? error->message : "no application for it";
    if (error) g_error_free(error);
    return std::unexpected(std::move(message));
  }
  return {};
}

}  // namespace quorvane_lib::platform::dialogs
