#include "platform/pty.hpp"

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

namespace quorvane_lib::platform::pty {

namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

bool has_nul(const std::string& text) { return text.find('\0') != std::string::npos; }

std::vector<char*> pointers(const std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (const auto& t : texts) out.push_back(const_cast<char*>(t.c_str()));
  out.push_back(nullptr);
  return out;
}

// In the child after the fork: tells the parent why it could not start the
// program, then leaves without running anything of this process.
[[noreturn]] void fail_in_child(int report_fd) {
  const int code = errno;
  ssize_t ignored = ::write(report_fd, &code, sizeof code);
  (void)ignored;
  ::_exit(127);
}

}  // namespace

std::expected<Started, std::error_code> start(const Launch& launch, Size size) {
  if (launch.program.empty() || launch.argv.empty())
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  if (has_nul(launch.program) || has_nul(launch.directory)) {
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  }
  for (const auto& t : launch.argv) {
    if (has_nul(t)) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  }
  for (const auto& t : launch.env) {
    if (has_nul(t)) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  }
  // Built before the fork: the child must not allocate.
  std::vector<char*> argv = pointers(launch.argv);
  std::vector<char*> envp = pointers(launch.env);
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  sigset_t empty_mask;
  sigemptyset(&empty_mask);

  // The child's report of a failed start; closed by a successful exec.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(last_error());

  struct winsize ws {};
  ws.ws_row = size.rows;
  ws.ws_col = size.cols;
  int master = -1;
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, &ws);
  if (pid < 0) {
    const auto ec = last_error();
    ::close(report[0]);
    ::close(report[1]);
    return std::unexpected(ec);
  }
  if (pid == 0) {
    // The child: forkpty made the secondary side its controlling terminal
    // and standard streams. Keep only those and the report pipe.
    int report_fd = report[1];
    if (report_fd != 3) {
      if (::dup3(report_fd, 3, O_CLOEXEC) < 0) ::_exit(127);
      report_fd = 3;
    }
    ::close_range(4, UINT_MAX, 0);
    for (int sig = 1; sig < NSIG; ++sig) {
      if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &default_action, nullptr);
    }
    ::sigprocmask(SIG_SETMASK, &empty_mask, nullptr);
    if (::chdir(launch.directory.c_str()) != 0) fail_in_child(report_fd);
    ::execve(launch.program.c_str(), argv.data(), envp.data());
    fail_in_child(report_fd);
  }

  ::close(report[1]);
  // forkpty's master is inherited by later children unless marked.
  ::fcntl(master, F_SETFD, FD_CLOEXEC);
  int code = 0;
  ssize_t got;
  do {
    got = ::read(report[0], &code, sizeof code);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  if (got == static_cast<ssize_t>(sizeof code)) {
    ::close(master);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(std::error_code(code, std::generic_category()));
  }
  return Started{master, pid};
}

std::expected<void, std::error_code> resize(int master, Size size) {
  struct winsize ws {};
  ws.ws_row = size.rows;
  ws.ws_col = size.cols;
  if (::ioctl(master, TIOCSWINSZ, &ws) != 0) return std::unexpected(last_error());
  return {};
}

std::expected<Size, std::error_code> size(int master) {
  struct winsize ws {};
  if (::ioctl(master, TIOCGWINSZ, &ws) != 0) return std::unexpected(last_error());
  return Size{.rows = ws.ws_row, .cols = ws.ws_col};
}

}  // namespace quorvane_lib::platform::pty
