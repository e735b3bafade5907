#pragma once
// Starting child programs: directly (never through a shell), with nothing of
// ours inherited but the three standard streams, default signal handling, an
// empty signal mask and a process group of their own, the program found by
// us as an absolute path. Used by the command runner, Git and clones.

#include <sys/types.h>

#include <asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "process/environment.hpp"

namespace quorvane_lib::process {

// A file descriptor, closed when it goes out of scope.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  int release() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset() noexcept;

 private:
  int fd_ = -1;
};

struct ChildCommand {
  // A bare name looked up in the PATH of `environment`, or an absolute path.
  std::string program;
  // The arguments after the program name, passed unchanged.
  std::vector<std::string> args;
  // The working folder.
  std::filesystem::path directory;
  // The child's whole environment.
  Environment environment;
  // Started under a supervisor of the run's own: every descendant, also one
  // that leaves the process group or the session, ends with the run.
  bool supervised = false;
  // Standard output and error go to the null device instead of pipes (a
  // child whose output nobody reads, which must never block on a full pipe);
  // `out` and `err` of the child stay empty.
  bool discard_output = false;
};

// Where `name` lives: the first absolute entry of `path` that holds an
// executable file of that name. Empty and relative entries are skipped: they
// would name folders inside the child's working folder, such as a
// repository, which could then supply its own program. Fails with
// no_such_file_or_directory, or permission_denied when only files that may
// not be executed were found.
std::expected<std::filesystem::path, std::error_code> find_program(std::string_view name, std::string_view path);

struct ExitStatus {
  std::optional<int> code;  // when the program exited
  int signal = 0;           // the signal that ended it otherwise
};

// A started child that leads its own process group. Supervised, the child
// is a small supervisor process instead: a fork of ours that has become the
// reaper of every orphan below it and starts the program (in a group of its
// own) as its only child. It answers the program's exit status as its own;
// when the program ends, or when it is told to end (SIGTERM, or our
// process going away), it kills the program's group and every descendant
// re-parented to it, reaps them all and only then exits. Killing the
// supervised child's group or the child itself tells it to end. Its
// standard input is
// the null device; its standard output and error are pipes whose read ends
// are `out` and `err`. Until `reap`, the child stays a zombie after it ends,
// which keeps its process id, and with it the group id, from being reused.
// Destroying it kills the group (when that has not been done), kills the
// child when it was not seen to end, and reaps it.
class Child {
 public:
  Child() = default;
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const noexcept { return pid_; }
  UniqueFd out;
  UniqueFd err;

  // Completes when the child has ended, with its status, without reaping it.
  asio::awaitable<std::expected<ExitStatus, std::string>> exited();
  // SIGKILL to the child alone.
  void kill_child() noexcept;
  // SIGKILL to the whole process group; only the first call sends it.
  void kill_group() noexcept;
  // Waits for the child to end and releases its process id.
  void reap() noexcept;
  // Kills the group (when that has not been done), kills the child when it
  // was not seen to end, and reaps it, in this order.
  void end() noexcept;

 private:
  friend std::expected<Child, std::error_code> spawn(const ChildCommand& command);
  void close() noexcept;
  pid_t pid_ = -1;
  UniqueFd pidfd_;
  bool ended_ = false;
  bool group_killed_ = false;
  bool reaped_ = true;
  bool supervised_ = false;
};

// Starts the command. Fails with the operating system's error: the program
// not found, the working folder missing, an argument or variable holding a
// NUL byte (invalid_argument), and so on.
std::expected<Child, std::error_code> spawn(const ChildCommand& command);

}  // namespace quorvane_lib::process
