#include "process/terminal.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <exception>
#include <limits>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/try.hpp"
#include "base/utf8.hpp"
#include "platform/pty.hpp"
#include "process/search_path.hpp"
#include "process/terminal_jump.hpp"
#include "state/errors.hpp"
#include "workspace/root.hpp"

namespace quorvane_lib::process {

namespace {

using Terminals = std::unordered_map<std::string, std::shared_ptr<TerminalHandle>>;

constexpr std::string_view no_workspace_text = "Open a workspace first.";

using base::fail;

std::error_code last_error() { return {errno, std::generic_category()}; }

platform::pty::Size clamp_size(std::uint16_t cols, std::uint16_t rows) {
  return {.rows = std::max(rows, min_rows), .cols = std::max(cols, min_cols)};
}

// Why a new terminal of `id` may not join `terminals`, if it may not.
std::optional<std::string_view> start_refusal(const Terminals& terminals, const std::string& id) {
  if (terminals.size() >= max_terminals) return too_many_text;
  if (terminals.contains(id)) return already_open_text;
  return std::nullopt;
}

// The one reaper of the shell: waits for its end, whenever that comes (the
// user's exit, a kill from outside, our own SIGKILL), and records the status.
void reap(std::shared_ptr<ShellProcess> child) {
  int status = 0;
  while (::waitpid(child->pid, &status, 0) < 0) {
    if (errno != EINTR) {
      status = -1;
      break;
    }
  }
  {
    std::lock_guard lock(child->mutex);
    child->status = status;
  }
  child->changed.notify_all();
}

void write_all(int fd, const std::string& bytes, bool& ok) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      return;
    }
    done += static_cast<std::size_t>(n);
  }
}

void write_input(std::shared_ptr<InputQueue> queue, UniqueFd writer) {
  while (auto bytes = queue->next()) {
    bool ok = true;
    write_all(writer.get(), *bytes, ok);
    if (!ok) break;
  }
  queue->close_receiver();
}

void send(const Broadcast& broadcast, std::string_view event, nlohmann::json payload) noexcept {
  if (!broadcast) return;
  // A failed delivery is not the terminal's concern: the output goes on.
  try {
    broadcast(event, std::move(payload));
  } catch (...) {
  }
}

// How many UTF-16 code units the valid UTF-8 text takes: its length as the
// page's strings count it, the unit of what the page reports taken.
std::size_t page_length(std::string_view text) noexcept {
  std::size_t units = 0;
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    units += (b & 0xC0) != 0x80;  // one per character
    units += b >= 0xF0;           // and a second for one past U+FFFF
  }
  return units;
}

void send_output(const Broadcast& broadcast, const std::string& id, std::string text, OutputWindow& output,
                 JumpScan& scan) {
  if (text.empty()) return;
  jump_follow(text, scan);
  output.sent(page_length(text));
  send(broadcast, "terminal-output", {{"data", std::move(text)}, {"id", id}});
}

// Appends to `buffer` one read of the pseudo-terminal, which waits for
// output, and then what else it holds at once, without waiting, until `bound`
// bytes have come; false once the shell side has closed (EIO on Linux) or
// failed. Interactive output is never held back for more that is not there.
bool read_ready(int fd, std::string& buffer, std::size_t bound) {
  std::size_t got = 0;
  while (got < bound) {
    if (got > 0) {
      pollfd ready{.fd = fd, .events = POLLIN, .revents = 0};
      if (::poll(&ready, 1, 0) <= 0 || (ready.revents & POLLIN) == 0) return true;
    }
    const std::size_t size = buffer.size();
    buffer.resize(size + std::min(bound - got, read_chunk_bytes));
    const ssize_t n = ::read(fd, buffer.data() + size, buffer.size() - size);
    buffer.resize(size + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

// Never more than the room the window has left (one read at the least), so
// the window is passed by at most one read, as without coalescing.
std::size_t event_bound(std::size_t room) { return std::clamp(room, read_chunk_bytes, coalesce_bytes); }

// The first piece of the held text, up to `bound` bytes and whole characters.
std::string take_piece(std::string& held, std::size_t bound) {
  const std::size_t size = base::utf8::cut_before(held, bound);
  std::string piece = held.substr(0, size);
  held.erase(0, size);
  return piece;
}

// Cuts from the held text what the page's emulator could not keep, for the
// screen the pseudo-terminal has now; `scan` is where the page's parser
// stands before it.
void cut_held(std::string& held, const JumpScan& scan, int fd) {
  const auto size = platform::pty::size(fd);
  if (!size) return;
  JumpScan after = scan;
  held = jump_scroll(held, after, jump_keep_lines(size->rows));
}

void read_output(Broadcast broadcast, std::string id, UniqueFd reader, std::shared_ptr<OutputWindow> output) {
  std::string buffer;
  // Text read while the window was full, waiting for room.
  std::string held;
  // How much of it the last cut left: a cut now would look at that again.
  std::size_t kept = 0;
  // Where the page's parser stands after all that was sent.
  JumpScan scan;
  // The held text filled up although it was cut: a cut could not shorten
  // it (the alternate screen, a long line). Until it has all gone, the page
  // may have the wide window of output, as it has nothing to cut either.
  bool wide = false;
  bool open = true;
  while (open) {
    wide = held.size() >= held_output_bytes || (wide && !held.empty());
    const std::size_t window = wide ? uncut_output_window : output_window;
    if (const auto room = output->room(window)) {
      if (!held.empty()) {
        send_output(broadcast, id, take_piece(held, event_bound(*room)), *output, scan);
        kept = std::min(kept, held.size());
        continue;
      }
      open = read_ready(reader.get(), buffer, event_bound(*room));
      send_output(broadcast, id, decode_complete(buffer), *output, scan);
      continue;
    }
    // The window is full: read on into what is held back, cut, unless that
    // is full too.
    if (held.size() >= held_output_bytes) {
      output->wait_for_room(window);
      continue;
    }
    if (!output->wait_for_input_or_room(reader.get())) continue;
    open = read_ready(reader.get(), buffer, coalesce_bytes);
    held += decode_complete(buffer);
    // Cut again once it has doubled since, and always before the reader
    // would stop for it.
    const bool full = held.size() >= held_output_bytes && held.size() > kept;
    if (full || held.size() >= std::max(held_cut_bytes, 2 * kept)) {
      cut_held(held, scan, reader.get());
      kept = held.size();
    }
  }
  held += base::utf8::lossy(buffer);
  if (!held.empty()) cut_held(held, scan, reader.get());
  while (!held.empty()) send_output(broadcast, id, take_piece(held, coalesce_bytes), *output, scan);
  send(broadcast, "terminal-exit", {{"id", id}});
}

std::expected<UniqueFd, std::string> duplicate(const UniqueFd& fd) {
  const int copy = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (copy < 0) return std::unexpected(state::err(last_error()));
  return UniqueFd(copy);
}

// Kills and reaps a shell that never got a waiter thread.
void kill_now(pid_t pid) {
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// The shell started in `root` on a new pseudo-terminal of `size`, with the
// thread that will reap it.
std::expected<TerminalHandle, std::string> launch_shell(const std::filesystem::path& root, platform::pty::Size size,
                                                        const Environment& app) {
  const Environment env = shell_environment(app);
  const std::string shell = shell_program(app);
  auto program = find_program(shell, env.get("PATH").value_or(""));
  if (!program) return std::unexpected(state::err(program.error()));
  platform::pty::Launch launch{
      .program = program->native(), .argv = {shell}, .env = env.strings(), .directory = root.native()};
  auto started = platform::pty::start(launch, size);
  if (!started) return std::unexpected(state::err(started.error()));

  TerminalHandle handle;
  handle.master = UniqueFd(started->master);
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, started->pid, 0));
  if (pidfd < 0) {
    const auto ec = last_error();
    kill_now(started->pid);
    return std::unexpected(state::err(ec));
  }
  handle.child = std::make_shared<ShellProcess>();
  handle.child->pid = started->pid;
  handle.child->pidfd = UniqueFd(pidfd);
  try {
    std::thread(reap, handle.child).detach();
  } catch (const std::system_error& e) {
    kill_now(started->pid);
    return std::unexpected(state::err(e.code()));
  }
  return handle;
}

// Gives the terminal its input queue on a copy of the master and answers
// the reader's copy; on a failure the terminal is ended.
std::expected<UniqueFd, std::string> connect_input(TerminalHandle& handle) {
  auto reader = duplicate(handle.master);
  auto writer = reader ? duplicate(handle.master) : std::unexpected(reader.error());
  if (!reader || !writer) {
    const std::string error = reader ? writer.error() : reader.error();
    end_terminal(std::move(handle));
    return std::unexpected(error);
  }
  try {
    handle.input = input_queue(std::move(*writer));
  } catch (const std::system_error& e) {
    end_terminal(std::move(handle));
    return std::unexpected(state::err(e.code()));
  }
  return std::move(*reader);
}

// Puts the started terminal in the map under `id`, or ends it and answers
// why not. Checked again here: the lock was not held while the shell
// started, so another start may have filled the last place or taken the
// id, and the workspace may have changed (its switch ends only the
// terminals it finds in the map).
std::expected<void, std::string> register_terminal(state::Native& native, const std::string& id,
                                                   const std::filesystem::path& root, TerminalHandle handle) {
  std::optional<std::string> refused;
  {
    auto terminals = native.terminals.lock();
    if (!terminals) {
      refused = terminals.error();
    } else if (auto refusal = start_refusal(**terminals, id)) {
      refused = std::string(*refusal);
    } else {
      auto current = native.root.lock();
      if (!current) {
        refused = current.error();
      } else if (!**current) {
        refused = std::string(no_workspace_text);
      } else if (***current != root) {
        refused = std::string(workspace_changed_text);
      }
    }
    if (!refused) (**terminals)[id] = std::make_shared<TerminalHandle>(std::move(handle));
  }
  if (refused) {
    end_terminal(std::move(handle));
    return std::unexpected(std::move(*refused));
  }
  return {};
}

}  // namespace

OutputWindow::OutputWindow() : woken_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void OutputWindow::wake() noexcept {
  if (!woken_) return;
  const std::uint64_t one = 1;
  // A failure means the count is already set: the reader wakes all the same.
  [[maybe_unused]] const ssize_t n = ::write(woken_.get(), &one, sizeof one);
}

std::optional<std::size_t> OutputWindow::room(std::size_t window) {
  std::lock_guard lock(mutex_);
  if (closed_) return std::numeric_limits<std::size_t>::max();
  if (untaken_ > window) return std::nullopt;
  return window - untaken_;
}

bool OutputWindow::wait_for_input_or_room(int fd) {
  std::array<pollfd, 2> ready{pollfd{.fd = fd, .events = POLLIN, .revents = 0},
                              pollfd{.fd = woken_ ? woken_.get() : -1, .events = POLLIN, .revents = 0}};
  // Without the event descriptor, room is looked for again now and then.
  const int timeout = woken_ ? -1 : 10;
  int rc;
  do {
    rc = ::poll(ready.data(), ready.size(), timeout);
  } while (rc < 0 && errno == EINTR);
  if (ready[1].revents & POLLIN) {
    std::uint64_t count = 0;
    [[maybe_unused]] const ssize_t n = ::read(woken_.get(), &count, sizeof count);
  }
  return rc > 0 && (ready[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

std::size_t OutputWindow::wait_for_room(std::size_t window) {
  std::unique_lock lock(mutex_);
  room_.wait(lock, [&] { return closed_ || untaken_ <= window; });
  return closed_ ? std::numeric_limits<std::size_t>::max() : window - untaken_;
}

void OutputWindow::sent(std::size_t count) {
  std::lock_guard lock(mutex_);
  untaken_ += count;
}

void OutputWindow::taken(std::size_t count) {
  {
    std::lock_guard lock(mutex_);
    untaken_ -= std::min(count, untaken_);
  }
  room_.notify_all();
  wake();
}

void OutputWindow::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  room_.notify_all();
  wake();
}

std::size_t OutputWindow::untaken() {
  std::lock_guard lock(mutex_);
  return untaken_;
}

InputQueue::Offer InputQueue::offer(std::string bytes) {
  {
    std::lock_guard lock(mutex_);
    if (receiver_gone_ || sender_gone_) return Offer::closed;
    if (queue_.size() >= input_queue_messages) return Offer::full;
    queue_.push_back(std::move(bytes));
  }
  ready_.notify_one();
  return Offer::accepted;
}

std::optional<std::string> InputQueue::next() {
  std::unique_lock lock(mutex_);
  ready_.wait(lock, [this] { return !queue_.empty() || sender_gone_; });
  if (queue_.empty()) return std::nullopt;
  std::string bytes = std::move(queue_.front());
  queue_.pop_front();
  return bytes;
}

void InputQueue::close_sender() {
  {
    std::lock_guard lock(mutex_);
    sender_gone_ = true;
  }
  ready_.notify_all();
}

void InputQueue::close_receiver() {
  std::lock_guard lock(mutex_);
  receiver_gone_ = true;
  queue_.clear();
}

InputSender& InputSender::operator=(InputSender&& other) noexcept {
  if (this != &other) {
    reset();
    queue_ = std::move(other.queue_);
  }
  return *this;
}

InputQueue::Offer InputSender::offer(std::string bytes) {
  if (!queue_) return InputQueue::Offer::closed;
  return queue_->offer(std::move(bytes));
}

void InputSender::reset() noexcept {
  if (queue_) {
    queue_->close_sender();
    queue_.reset();
  }
}

bool ShellProcess::reaped() {
  std::lock_guard lock(mutex);
  return status.has_value();
}

bool ShellProcess::wait_reaped(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex);
  return changed.wait_for(lock, timeout, [this] { return status.has_value(); });
}

void ShellProcess::signal(int signal) noexcept {
  if (pidfd) ::syscall(SYS_pidfd_send_signal, pidfd.get(), signal, nullptr, 0);
}

bool ShellProcess::ended_within(std::chrono::milliseconds timeout) noexcept {
  // The pidfd turns readable when the process ends, reaped or not.
  struct pollfd watch {};
  watch.fd = pidfd.get();
  watch.events = POLLIN;
  int rc;
  do {
    rc = ::poll(&watch, 1, static_cast<int>(timeout.count()));
  } while (rc < 0 && errno == EINTR);
  return rc > 0;
}

std::string shell_program(const Environment& app) {
  const auto shell = app.get("SHELL");
  if (shell && !shell->empty() && base::utf8::valid(*shell)) return std::string(*shell);
  return "/bin/sh";
}

Environment shell_environment(const Environment& app, const std::filesystem::path& etc) {
  Environment env = app;
  env.set("TERM", "xterm-256color");
  env.set("PATH", search_path(app, etc));
  if (auto lang = default_lang(app)) env.set("LANG", *lang);
  return env;
}

std::string decode_complete(std::string& buffer) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(buffer.data());
  const std::size_t size = buffer.size();
  std::size_t cut = size;
  // Walk back over at most four bytes to the last one that is not a
  // continuation byte: a character it starts may still be incomplete.
  for (std::size_t back = 1; back <= std::min<std::size_t>(4, size); ++back) {
    const unsigned char b = bytes[size - back];
    if (b >= 0x80 && b <= 0xBF) continue;
    std::size_t need = 0;
    unsigned char lo, hi;
    const std::size_t width = base::utf8::lead_byte(b, need, lo, hi) ? need + 1 : 1;
    if (width > back) cut = size - back;
    break;
  }
  std::string text = base::utf8::lossy(std::string_view(buffer).substr(0, cut));
  buffer.erase(0, cut);
  return text;
}

InputSender input_queue(UniqueFd writer) {
  auto queue = std::make_shared<InputQueue>();
  std::thread(write_input, queue, std::move(writer)).detach();
  return InputSender(std::move(queue));
}

std::expected<void, std::string> terminal_start(const Broadcast& broadcast, state::Native& native,
                                                const std::string& id, std::uint16_t cols, std::uint16_t rows,
                                                const Environment& app) {
  {
    QV_TRY(terminals, native.terminals.lock());
    if (auto refusal = start_refusal(**terminals, id)) return fail(*refusal);
  }
  QV_TRY(root, native.workspace());
  QV_TRY(handle, launch_shell(*root, clamp_size(cols, rows), app));
  // From here on every failure ends the shell through end_terminal, whose
  // kill the waiter thread reaps.
  QV_TRY(reader, connect_input(*handle));
  handle->output = std::make_shared<OutputWindow>();
  auto output = handle->output;
  QV_TRY_VOID(register_terminal(native, id, *root, std::move(*handle)));
  try {
    std::thread(read_output, broadcast, id, std::move(*reader), std::move(output)).detach();
  } catch (const std::system_error& e) {
    // Without a reader the terminal would never show anything: take it back.
    QV_TRY(closed, terminal_close(native, id));
    return std::unexpected(state::err(e.code()));
  }
  return {};
}

std::expected<void, std::string> terminal_write(state::Native& native, const std::string& id, std::string data) {
  if (data.size() > max_write_bytes) return fail(input_too_large_text);
  QV_TRY(terminals, native.terminals.lock());
  const auto found = (**terminals).find(id);
  if (found == (**terminals).end() || !found->second) return fail(closed_text);
  switch (found->second->input.offer(std::move(data))) {
    case InputQueue::Offer::accepted: return {};
    case InputQueue::Offer::full: return fail(input_full_text);
    case InputQueue::Offer::closed: break;
  }
  return fail(closed_text);
}

std::expected<void, std::string> terminal_resize(state::Native& native, const std::string& id, std::uint16_t cols,
                                                 std::uint16_t rows) {
  QV_TRY(terminals, native.terminals.lock());
  const auto found = (**terminals).find(id);
  if (found == (**terminals).end() || !found->second) return fail(closed_text);
  auto resized = platform::pty::resize(found->second->master.get(), clamp_size(cols, rows));
  if (!resized) return std::unexpected(state::err(resized.error()));
  return {};
}

std::expected<void, std::string> terminal_taken(state::Native& native, const std::string& id, std::uint32_t count) {
  QV_TRY(terminals, native.terminals.lock());
  const auto found = (**terminals).find(id);
  if (found == (**terminals).end() || !found->second) return fail(closed_text);
  if (found->second->output) found->second->output->taken(count);
  return {};
}

std::expected<void, std::string> terminal_close(state::Native& native, const std::string& id) {
  QV_TRY(terminals, native.terminals.lock());
  const auto found = (**terminals).find(id);
  if (found == (**terminals).end()) return {};
  std::shared_ptr<TerminalHandle> handle = std::move(found->second);
  (**terminals).erase(found);
  // Ending never waits: the kill runs on its own thread.
  if (handle) end_terminal(std::move(*handle));
  return {};
}

void end_terminal(TerminalHandle handle, EndTiming timing) {
  if (auto child = handle.child) {
    auto kill = [child, timing] {
      child->signal(SIGHUP);
      for (int i = 0; i < timing.checks; ++i) {
        if (child->ended_within(timing.interval)) return;
      }
      child->signal(SIGKILL);
    };
    try {
      std::thread(kill).detach();
    } catch (const std::system_error&) {
      child->signal(SIGKILL);
    }
  }
  if (handle.output) handle.output->close();
  handle.master.reset();
  handle.input.reset();
}

std::expected<void, std::string> end_all_terminals(state::Native& native) {
  std::vector<std::shared_ptr<TerminalHandle>> ended;
  {
    QV_TRY(terminals, native.terminals.lock());
    for (auto& [id, handle] : **terminals) ended.push_back(std::move(handle));
    (**terminals).clear();
  }
  for (auto& handle : ended) {
    if (handle) end_terminal(std::move(*handle));
  }
  return {};
}

void install_workspace_hook() {
  workspace::set_terminal_ender([](TerminalHandle& handle) { end_terminal(std::move(handle)); });
}

}  // namespace quorvane_lib::process
