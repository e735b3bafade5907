#pragma once
// Interactive shells in pseudo-terminals, named by the front end's ids. Each
// open terminal has a reader thread (output to "terminal-output" events, then
// one "terminal-exit"), a writer thread fed by a bounded input queue, and a
// waiter thread that reaps the shell whenever it ends, killed or not.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "process/environment.hpp"
#include "process/spawn.hpp"
#include "state/native.hpp"

namespace quorvane_lib::process {

inline constexpr std::size_t max_terminals = 6;
inline constexpr std::uint16_t min_rows = 2;
inline constexpr std::uint16_t min_cols = 10;
inline constexpr std::size_t max_write_bytes = 65536;
inline constexpr std::size_t read_chunk_bytes = 4096;
// The most output one event carries: after a read, what else the
// pseudo-terminal already holds is read on without waiting up to this, so a
// flood goes to the page in a few large events instead of one per read.
inline constexpr std::size_t coalesce_bytes = 65536;
inline constexpr std::size_t input_queue_messages = 256;
// Output sent to the page and not yet taken by its emulator, in the page's
// characters (UTF-16 code units), past which the reader stops sending: what
// it reads meanwhile is held back and cut (below), or, when that is full,
// the shell is held up by the full pseudo-terminal instead of the page's
// memory growing and the emulator throwing writes away. Small, because each
// character sent costs the page's one thread its reading and its parsing
// before any frame or answer can come between; it still holds about as many
// lines as the emulator parses in a frame.
inline constexpr std::size_t output_window = 128 * 1024;
// The window while the held-back text is full (below): a cut could not
// shorten it (the alternate screen, a long line), the page has nothing to
// cut either, and its emulator parses more of such output in a frame than
// the narrow window lets come between two of its reports.
inline constexpr std::size_t uncut_output_window = 2 * 1024 * 1024;

inline constexpr std::string_view too_many_text = "Close a terminal before opening another.";
inline constexpr std::string_view already_open_text = "Terminal already open.";
inline constexpr std::string_view input_too_large_text = "Input too large";
inline constexpr std::string_view closed_text = "Terminal closed";
inline constexpr std::string_view input_full_text = "Terminal is not accepting input right now.";
inline constexpr std::string_view workspace_changed_text = "The workspace changed while the terminal was starting.";

// The event broadcast of the desktop shell: an event name and its payload to
// every window.
using Broadcast = std::function<void(std::string_view event, nlohmann::json payload)>;

// The queue between `terminal_write` and the writer thread: at most
// `input_queue_messages` buffers wait; offering never blocks.
class InputQueue {
 public:
  enum class Offer { accepted, full, closed };
  Offer offer(std::string bytes);
  // The next buffer; none once the sending end is gone and the queue drained.
  std::optional<std::string> next();
  void close_sender();
  void close_receiver();

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::string> queue_;
  bool sender_gone_ = false;
  bool receiver_gone_ = false;
};

// The sending end of an input queue; dropping it lets the writer thread end
// once what is queued has been written.
class InputSender {
 public:
  InputSender() = default;
  explicit InputSender(std::shared_ptr<InputQueue> queue) : queue_(std::move(queue)) {}
  InputSender(InputSender&&) noexcept = default;
  InputSender& operator=(InputSender&& other) noexcept;
  InputSender(const InputSender&) = delete;
  InputSender& operator=(const InputSender&) = delete;
  ~InputSender() { reset(); }

  InputQueue::Offer offer(std::string bytes);
  void reset() noexcept;

 private:
  std::shared_ptr<InputQueue> queue_;
};

// Output read while the window is full is held back, cut as the page would
// cut it, up to this many bytes; past them the reader stops reading until
// the page takes some (output that cannot be cut, as on the alternate
// screen, is then slowed by the wide window). Far more than the lines a cut
// keeps, so that a cut has something to take.
inline constexpr std::size_t held_output_bytes = 2 * 1024 * 1024;
// What is held back is cut once it is this long, and again each time it has
// doubled since: each byte is looked at a few times at most.
inline constexpr std::size_t held_cut_bytes = 256 * 1024;

// The output on its way to the page: how much has been sent and not yet
// taken. The reader waits for room before each read; the page's reports of
// what its emulator has taken, and the terminal's end, make room.
class OutputWindow {
 public:
  OutputWindow();
  // Waits while more than `window` is untaken, until the page takes some
  // or the terminal ends; answers the room left (none when the window is just
  // full, no bound once the terminal has ended).
  std::size_t wait_for_room(std::size_t window);
  // What wait_for_room would answer now, or nothing where it would wait.
  std::optional<std::size_t> room(std::size_t window);
  // Waits until `fd` is readable (or hung up) or room may have been made;
  // true for the first.
  bool wait_for_input_or_room(int fd);
  void sent(std::size_t count);
  // Counts beyond what was sent are ignored: they cannot make room in advance.
  void taken(std::size_t count);
  // The terminal has ended: the reader reads on to the end without waiting.
  void close();
  std::size_t untaken();

 private:
  void wake() noexcept;

  std::mutex mutex_;
  std::condition_variable room_;
  std::size_t untaken_ = 0;
  bool closed_ = false;
  // Readable once room may have been made: the reader waits on it beside the
  // pseudo-terminal.
  UniqueFd woken_;
};

// The shell process. Its waiter thread is the one place that reaps it; the
// descriptor of the process (a pidfd) lets it be signalled without the risk
// of hitting a process that took over its id.
struct ShellProcess {
  pid_t pid = -1;
  UniqueFd pidfd;

  // Set by the waiter thread once the shell has been reaped.
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<int> status;  // as waitpid reports it

  bool reaped();
  // Waits up to `timeout` for the reaping; true when it happened.
  bool wait_reaped(std::chrono::milliseconds timeout);
  // Sends `signal` to the shell unless it has already ended.
  void signal(int signal) noexcept;
  // Whether the shell has ended (reaped or not), waiting up to `timeout`.
  bool ended_within(std::chrono::milliseconds timeout) noexcept;
};

struct TerminalHandle {
  InputSender input;
  UniqueFd master;  // kept for resizing; the reader and writer hold their own copies
  std::shared_ptr<ShellProcess> child;
  std::shared_ptr<OutputWindow> output;  // shared with the reader thread
};

// How a shell is ended: after the hang-up signal, `checks` checks
// `interval` apart, then SIGKILL.
struct EndTiming {
  int checks = 5;
  std::chrono::milliseconds interval{50};
};

// The shell program: SHELL when it is set, not empty and valid UTF-8, else
// "/bin/sh".
std::string shell_program(const Environment& app);

// The shell's environment: the application's whole environment, TERM
// "xterm-256color", PATH from the search path, and LANG when the
// application names no locale.
Environment shell_environment(const Environment& app, const std::filesystem::path& etc = "/etc");

// Removes and answers the longest prefix of `buffer` that ends with a
// complete UTF-8 character, decoded (invalid sequences replaced).
std::string decode_complete(std::string& buffer);

// Makes the queue and starts the writer thread on `writer`.
InputSender input_queue(UniqueFd writer);

std::expected<void, std::string> terminal_start(const Broadcast& broadcast, state::Native& native,
                                                const std::string& id, std::uint16_t cols, std::uint16_t rows,
                                                const Environment& app);
std::expected<void, std::string> terminal_write(state::Native& native, const std::string& id, std::string data);
std::expected<void, std::string> terminal_resize(state::Native& native, const std::string& id, std::uint16_t cols,
                                                 std::uint16_t rows);
std::expected<void, std::string> terminal_close(state::Native& native, const std::string& id);
// The page's emulator has taken `count` more characters of the terminal's
// output.
std::expected<void, std::string> terminal_taken(state::Native& native, const std::string& id, std::uint32_t count);

// Ends a terminal taken out of the map: the shell gets SIGHUP and, when it is
// still alive after the checks, SIGKILL, on a short-lived thread; the master
// and the input's sending end are released at once, and the reader no longer
// waits for the page.
void end_terminal(TerminalHandle handle, EndTiming timing = {});

// Ends every terminal (the map is emptied first). For a workspace change.
std::expected<void, std::string> end_all_terminals(state::Native& native);

// Installs `end_terminal` as the workspace switch's way of ending terminals.
void install_workspace_hook();

}  // namespace quorvane_lib::process
