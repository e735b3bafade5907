#pragma once
// The native dialogs command bodies open (folder picker, save-file picker,
// yes/no question) and the hand-over of links to the default browser. A
// dialog may be asked for from any thread: it opens on the GTK main thread
// and reports through its callback there, so no thread waits on a person.

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "platform/shell.hpp"

namespace quorvane_lib::platform::webview {
struct Window;
}

namespace quorvane_lib::platform::dialogs {

// A folder, with a button to make a new one.
void pick_folder(webview::Window* parent, platform::FolderRequest request,
                 std::function<void(platform::PickResult)> done);

// A file to write; the dialog itself asks before an existing file is replaced.
void pick_save_file(webview::Window* parent, platform::SaveRequest request,
                    std::function<void(platform::PickResult)> done);

// A question with a yes and a no button; true for yes.
void ask(webview::Window* parent, platform::MessageRequest request, std::function<void(bool)> done);

// A failure that ends the program: an error message with a close button,
// over `parent` when there is one. Unlike the others this waits, on the main
// thread, until the person has closed it (a nested main loop), since nothing
// follows but the end of the process.
void show_failure(webview::Window* parent, const std::string& title, const std::string& message);

// Opens `url` with the desktop's default handler of its scheme (GIO, never
// a shell). The caller has checked the URL.
std::expected<void, std::string> open_in_browser(std::string_view url);

}  // namespace quorvane_lib::platform::dialogs
