#pragma once
// What command bodies may ask of the desktop shell: emit events, show native
// dialogs, open a URL in the default browser. A record of functions, so tests
// replace each with a fake; the shell fills it with the GTK implementations.
// Dialogs run on the GTK main thread and complete through a callback, which
// the awaitable forms below turn into a resumed coroutine: no pool thread
// ever waits on a person.

#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/associated_executor.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quorvane_lib::platform {

struct FolderRequest {
  std::string title;
};

struct SaveRequest {
  std::string title;
  std::string default_name;  // the suggested file name
};

enum class MessageKind { info, warning, error };

struct MessageRequest {
  std::string title;
  std::string message;
  MessageKind kind = MessageKind::info;
  std::string yes_label = "Yes";
  std::string no_label = "No";
};

// A picked location, none when the user cancelled, or the shell's error.
using PickResult = std::expected<std::optional<std::filesystem::path>, std::string>;

struct Shell {
  std::function<void(std::string_view event, nlohmann::json payload)> emit;
  std::function<void(FolderRequest, std::function<void(PickResult)>)> pick_folder;
  // The save dialog confirms overwriting an existing file itself.
  std::function<void(SaveRequest, std::function<void(PickResult)>)> pick_save_file;
  std::function<void(MessageRequest, std::function<void(bool)>)> ask;
  std::function<std::expected<void, std::string>(std::string_view url)> open_url;
};

namespace detail {

template <class R, class Start>
asio::awaitable<R> await_callback(Start start) {
  std::optional<R> result;
  co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(
      [&](auto handler) {
        auto executor = asio::get_associated_executor(handler);
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        start([&result, executor, shared](R value) {
          result.emplace(std::move(value));
          asio::post(executor, std::move(*shared));
        });
      },
      asio::use_awaitable);
  co_return std::move(*result);
}

}  // namespace detail

inline asio::awaitable<PickResult> pick_folder(const Shell& shell, FolderRequest request) {
  if (!shell.pick_folder) co_return std::unexpected(std::string("no folder picker in this shell"));
  co_return co_await detail::await_callback<PickResult>(
      [&](auto done) { shell.pick_folder(std::move(request), std::move(done)); });
}

inline asio::awaitable<PickResult> pick_save_file(const Shell& shell, SaveRequest request) {
  if (!shell.pick_save_file) co_return std::unexpected(std::string("no save dialog in this shell"));
  co_return co_await detail::await_callback<PickResult>(
      [&](auto done) { shell.pick_save_file(std::move(request), std::move(done)); });
}

inline asio::awaitable<bool> ask(const Shell& shell, MessageRequest request) {
  if (!shell.ask) co_return false;
  co_return co_await detail::await_callback<bool>([&](auto done) { shell.ask(std::move(request), std::move(done)); });
}

}  // namespace quorvane_lib::platform
