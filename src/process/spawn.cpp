#include "process/spawn.hpp"

#include "base/secret_string.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <cerrno>
#include <cstring>
#include <span>
#include <utility>

#include "state/errors.hpp"

namespace quorvane_lib::process {
namespace {

std::error_code os_error(int value) { return {value, std::generic_category()}; }

bool holds_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// A descriptor at 3 or above, close-on-exec: the child's 1 and 2 are set
// from it, which must not collide with the numbers being set.
std::expected<UniqueFd, std::error_code> above_standard(int fd) {
  UniqueFd owned(fd);
  if (fd > 2) return owned;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return std::unexpected(os_error(errno));
  return UniqueFd(moved);
}

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

std::expected<Pipe, std::error_code> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(os_error(errno));
  auto read = above_standard(fds[0]);
  auto write = above_standard(fds[1]);
  if (!read) return std::unexpected(read.error());
  if (!write) return std::unexpected(write.error());
  return Pipe{std::move(*read), std::move(*write)};
}

// Frees the spawn attribute objects on every way out.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (auto& text : texts) out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

// What the supervisor needs, made before the fork: after it, the forked
// copy of this multi-threaded process may only make system calls.
struct Launch {
  const char* program;
  char* const* argv;
  char* const* envp;
  const char* directory;
  int out;  // write ends of the output pipes; -1: the null device
  int err;
  int report;  // close-on-exec: receives the error number when exec fails
  pid_t parent;
};

void close_from(int first) {
  if (::syscall(SYS_close_range, static_cast<unsigned>(first), ~0U, 0U) == 0) return;
  for (int fd = first; fd < 65536; ++fd) ::close(fd);
}

void report_failure(int report, int error) {
  while (::write(report, &error, sizeof error) < 0 && errno == EINTR) {
  }
}

// The kernel's own record of a signal's action (rt_sigaction), which the C
// library's sigaction wraps.
struct KernelAction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  unsigned long mask;
};

void set_default_directly(int signal) {
  const KernelAction action{SIG_DFL, 0, nullptr, 0};
  ::syscall(SYS_rt_sigaction, signal, &action, nullptr, sizeof action.mask);
}

// In the program's process, between the fork and exec.
[[noreturn]] void start_program(const Launch& launch) {
  ::setpgid(0, 0);
  const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int sink = launch.out < 0 ? ::open("/dev/null", O_WRONLY | O_CLOEXEC) : launch.out;
  const int err = launch.err < 0 ? sink : launch.err;
  if (null < 0 || sink < 0 || ::dup2(null, 0) < 0 || ::dup2(sink, 1) < 0 || ::dup2(err, 2) < 0) {
    report_failure(launch.report, errno);
    ::_exit(127);
  }
  if (::chdir(launch.directory) != 0) {
    report_failure(launch.report, errno);
    ::_exit(127);
  }
  // Everything but the three streams closes at exec (the report pipe too,
  // which tells the parent that exec succeeded).
  if (::syscall(SYS_close_range, 3U, ~0U, static_cast<unsigned>(CLOSE_RANGE_CLOEXEC)) != 0) {
    for (int fd = 3; fd < 65536; ++fd) {
      if (fd != launch.report) ::close(fd);
    }
  }
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  for (int signal = 1; signal < NSIG; ++signal) {
    // The C library refuses its own internal signals; an ignored one would
    // reach the program ignored, so those go to the kernel directly.
    if (::sigaction(signal, &action, nullptr) != 0) set_default_directly(signal);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(launch.program, launch.argv, launch.envp);
  report_failure(launch.report, errno);
  ::_exit(127);
}

// SIGKILL to every child of the calling process; their ids stay theirs
// until they are reaped. Answers whether there was any.
bool kill_children() {
  char path[64] = "/proc/self/task/";
  // The task id of the one thread the supervisor has, in decimal.
  char digits[16];
  int length = 0;
  for (auto id = static_cast<unsigned long>(::getpid()); id > 0 || length == 0; id /= 10)
    digits[length++] = static_cast<char>('0' + id % 10);
  char* at = path + 16;
  while (length > 0) *at++ = digits[--length];
  const char tail[] = "/children";
  for (const char c : tail) *at++ = c;
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool any = false;
  char buffer[4096];
  long pid = 0;
  bool in_number = false;
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      if (buffer[i] >= '0' && buffer[i] <= '9') {
        pid = pid * 10 + (buffer[i] - '0');
        in_number = true;
      } else if (in_number) {
        ::kill(static_cast<pid_t>(pid), SIGKILL);
        any = true;
        pid = 0;
        in_number = false;
      }
    }
  }
  if (in_number) {
    ::kill(static_cast<pid_t>(pid), SIGKILL);
    any = true;
  }
  ::close(fd);
  return any;
}

// The exit status `status` (from waitpid) as the supervisor's own.
[[noreturn]] void exit_like(int status) {
  if (WIFSIGNALED(status)) {
    const int signal = WTERMSIG(status);
    // The same signal ends the supervisor, without a core file of its own.
    const struct rlimit no_core { 0, 0 };
    ::setrlimit(RLIMIT_CORE, &no_core);
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    ::sigaction(signal, &action, nullptr);
    sigset_t just;
    sigemptyset(&just);
    sigaddset(&just, signal);
    ::sigprocmask(SIG_UNBLOCK, &just, nullptr);
    ::kill(::getpid(), signal);
    ::_exit(128 + signal);
  }
  ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 127);
}

// The supervisor: a fork of this process, which never returns.
[[noreturn]] void supervise(const Launch& launch) {
  ::setpgid(0, 0);
  sigset_t wanted;
  sigemptyset(&wanted);
  sigaddset(&wanted, SIGCHLD);
  sigaddset(&wanted, SIGTERM);
  ::sigprocmask(SIG_BLOCK, &wanted, nullptr);
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  ::sigaction(SIGCHLD, &action, nullptr);
  ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
  // Our process going away counts as being told to end.
  ::prctl(PR_SET_PDEATHSIG, SIGTERM, 0, 0, 0);
  bool ending = ::getppid() != launch.parent;

  const pid_t program = ::fork();
  if (program == 0) start_program(launch);
  // This fork holds the caller's copy of the environment, which may carry a
  // credential; the program has its own copy now.
  for (char* const* entry = launch.envp; *entry; ++entry) base::wipe(std::span<char>(*entry, std::strlen(*entry)));
  // None of our descriptors stays open here: the output pipes end when the
  // program and its descendants are gone.
  close_from(3);
  if (program < 0) ::_exit(127);

  bool program_done = false;
  int program_status = 0;
  for (;;) {
    if (!program_done) {
      siginfo_t info{};
      // Seen without reaping: the program's id, which is its group's, stays
      // ours until the group is killed.
      if (::waitid(P_PID, static_cast<id_t>(program), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
          info.si_pid == program) {
        ending = true;
      }
    }
    if (ending) {
      if (!program_done) ::kill(-program, SIGKILL);
      kill_children();
    }
    for (;;) {
      int status = 0;
      const pid_t gone = ::waitpid(-1, &status, WNOHANG);
      if (gone <= 0) {
        if (gone < 0 && errno == ECHILD && program_done) exit_like(program_status);
        break;
      }
      if (gone == program) {
        program_done = true;
        program_status = status;
      }
    }
    if (ending && program_done && !kill_children()) {
      // Nothing left but what is already dead: reap it and leave.
      int status = 0;
      while (::waitpid(-1, &status, 0) > 0 || errno == EINTR) {
      }
      exit_like(program_status);
    }
    siginfo_t info{};
    if (::sigwaitinfo(&wanted, &info) == SIGTERM) ending = true;
  }
}

ExitStatus status_of(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) return ExitStatus{info.si_status, 0};
  return ExitStatus{std::nullopt, info.si_status};
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = other.release();
  }
  return *this;
}

void UniqueFd::reset() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::expected<std::filesystem::path, std::error_code> find_program(std::string_view name, std::string_view path) {
  if (name.empty() || holds_nul(name)) return std::unexpected(os_error(ENOENT));
  if (name.find('/') != std::string_view::npos) {
    if (name.front() != '/') return std::unexpected(os_error(ENOENT));
    return std::filesystem::path(name);
  }
  bool denied = false;
  while (true) {
    const auto colon = path.find(':');
    const auto entry = path.substr(0, colon);
    if (!entry.empty() && entry.front() == '/') {
      std::string candidate(entry);
      if (!candidate.ends_with('/')) candidate += '/';
      candidate += name;
      struct stat info {};
      if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
        if (::access(candidate.c_str(), X_OK) == 0) return std::filesystem::path(candidate);
        denied = true;
      }
    }
    if (colon == std::string_view::npos) break;
    path.remove_prefix(colon + 1);
  }
  return std::unexpected(os_error(denied ? EACCES : ENOENT));
}

Child::Child(Child&& other) noexcept
    : out(std::move(other.out)),
      err(std::move(other.err)),
      pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::move(other.pidfd_)),
      ended_(other.ended_),
      group_killed_(other.group_killed_),
      reaped_(std::exchange(other.reaped_, true)),
      supervised_(other.supervised_) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    close();
    out = std::move(other.out);
    err = std::move(other.err);
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::move(other.pidfd_);
    ended_ = other.ended_;
    group_killed_ = other.group_killed_;
    reaped_ = std::exchange(other.reaped_, true);
    supervised_ = other.supervised_;
  }
  return *this;
}

Child::~Child() { close(); }

void Child::end() noexcept {
  if (pid_ <= 0) return;
  kill_group();
  if (!ended_) kill_child();
  reap();
}

void Child::close() noexcept {
  if (pid_ <= 0) return;
  end();
  pidfd_.reset();
  pid_ = -1;
}

void Child::kill_child() noexcept {
  // The process id stays ours until it is reaped, so this cannot reach
  // another process. A supervisor is told to end, so that it ends the
  // descendants first.
  if (pid_ > 0 && !reaped_) ::kill(pid_, supervised_ ? SIGTERM : SIGKILL);
}

void Child::kill_group() noexcept {
  if (pid_ <= 0 || group_killed_) return;
  group_killed_ = true;
  if (!reaped_) ::kill(supervised_ ? pid_ : -pid_, supervised_ ? SIGTERM : SIGKILL);
}

void Child::reap() noexcept {
  if (pid_ <= 0 || reaped_) return;
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  ended_ = true;
}

asio::awaitable<std::expected<ExitStatus, std::string>> Child::exited() {
  if (pid_ <= 0 || reaped_) co_return std::unexpected(state::err(os_error(ECHILD)));
  const int watch = ::fcntl(pidfd_.get(), F_DUPFD_CLOEXEC, 3);
  if (watch < 0) co_return std::unexpected(state::err(os_error(errno)));
  asio::posix::stream_descriptor ready(co_await asio::this_coro::executor, watch);
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      if (errno == EINTR) continue;
      co_return std::unexpected(state::err(os_error(errno)));
    }
    if (info.si_pid == pid_) {
      ended_ = true;
      co_return status_of(info);
    }
    // The process descriptor becomes readable when the child ends.
    auto [error] = co_await ready.async_wait(asio::posix::descriptor_base::wait_read,
                                             asio::experimental::as_tuple(asio::use_awaitable));
    if (error) co_return std::unexpected(state::err(error));
  }
}

std::expected<Child, std::error_code> spawn(const ChildCommand& command) {
  // exec would cut a text at its first NUL byte and run something else than
  // what was asked for.
  if (holds_nul(command.program) || holds_nul(command.directory.native())) {
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  }
  for (const auto& arg : command.args) {
    if (holds_nul(arg)) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  }
  for (const auto& [name, value] : command.environment.entries()) {
    if (holds_nul(name) || holds_nul(value) || name.find('=') != std::string::npos) {
      return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    }
  }

  const auto child_path = command.environment.get("PATH");
  auto program = find_program(command.program, child_path.value_or(""));
  if (!program) return std::unexpected(program.error());

  std::expected<Pipe, std::error_code> out = Pipe{};
  std::expected<Pipe, std::error_code> err = Pipe{};
  if (!command.discard_output) {
    out = make_pipe();
    if (!out) return std::unexpected(out.error());
    err = make_pipe();
    if (!err) return std::unexpected(err.error());
  }
  std::vector<std::string> argv_texts;
  argv_texts.reserve(command.args.size() + 1);
  argv_texts.push_back(command.program);
  argv_texts.insert(argv_texts.end(), command.args.begin(), command.args.end());
  auto env_texts = command.environment.strings();
  // The environment may carry a credential (Git's push header): its texts
  // are wiped however the start ends.
  struct Wiped {
    std::vector<std::string>& texts;
    ~Wiped() {
      for (auto& text : texts) base::wipe(text);
    }
  } wiped{env_texts};
  auto argv = pointers(argv_texts);
  auto envp = pointers(env_texts);

  if (command.supervised) {
    auto report = make_pipe();
    if (!report) return std::unexpected(report.error());

    const Launch launch{program->c_str(), argv.data(),      envp.data(),         command.directory.c_str(),
                        out->write.get(), err->write.get(), report->write.get(), ::getpid()};
    const pid_t pid = ::fork();
    if (pid < 0) return std::unexpected(os_error(errno));
    if (pid == 0) supervise(launch);
    for (auto& text : env_texts) base::wipe(text);

    Child child;
    child.pid_ = pid;
    child.reaped_ = false;
    child.supervised_ = true;
    child.out = std::move(out->read);
    child.err = std::move(err->read);
    out->write.reset();
    err->write.reset();
    report->write.reset();
    // The report pipe closes unread when exec succeeded; the supervisor then
    // holds no copy of it any more either.
    int error = 0;
    ssize_t n = 0;
    while ((n = ::read(report->read.get(), &error, sizeof error)) < 0 && errno == EINTR) {
    }
    if (n == static_cast<ssize_t>(sizeof error)) return std::unexpected(os_error(error));
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) return std::unexpected(os_error(errno));
    child.pidfd_ = UniqueFd(pidfd);
    return child;
  }

  SpawnSetup setup;
  int rc = 0;
  auto check = [&rc](int result) {
    if (rc == 0) rc = result;
  };
  check(posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0));
  if (command.discard_output) {
    check(posix_spawn_file_actions_addopen(&setup.actions, 1, "/dev/null", O_WRONLY, 0));
    check(posix_spawn_file_actions_adddup2(&setup.actions, 1, 2));
  } else {
    check(posix_spawn_file_actions_adddup2(&setup.actions, out->write.get(), 1));
    check(posix_spawn_file_actions_adddup2(&setup.actions, err->write.get(), 2));
  }
  check(posix_spawn_file_actions_addchdir_np(&setup.actions, command.directory.c_str()));
  // Whatever another part of the process opened without close-on-exec stays
  // behind too.
  check(posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3));

  // Every signal back to its default, the C library's internal ones too:
  // sigfillset leaves those out, and the spawn helper would then hand them
  // to the program ignored.
  sigset_t all;
  sigset_t none;
  std::memset(&all, 0xff, sizeof all);
  sigemptyset(&none);
  check(posix_spawnattr_setflags(&setup.attributes,
                                 POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK));
  check(posix_spawnattr_setpgroup(&setup.attributes, 0));
  check(posix_spawnattr_setsigdefault(&setup.attributes, &all));
  check(posix_spawnattr_setsigmask(&setup.attributes, &none));
  if (rc != 0) return std::unexpected(os_error(rc));

  pid_t pid = -1;
  rc = posix_spawn(&pid, program->c_str(), &setup.actions, &setup.attributes, argv.data(), envp.data());
  for (auto& text : env_texts) base::wipe(text);
  if (rc != 0) return std::unexpected(os_error(rc));

  Child child;
  child.pid_ = pid;
  child.reaped_ = false;
  child.out = std::move(out->read);
  child.err = std::move(err->read);
  // The child is unreaped, so its process id cannot have been reused.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    const auto error = os_error(errno);
    return std::unexpected(error);  // the child is killed and reaped on the way out
  }
  child.pidfd_ = UniqueFd(pidfd);
  return child;
}

}  // namespace quorvane_lib::process
