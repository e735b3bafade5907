/*
 * Starts child processes with posix_spawn and follows them through waitpid and /proc. run_process
 * and Spawned both go through spawn, which puts the child in a process group whose id is the
 * child's pid, so that a signal to the negative pid reaches its helpers too. run_process drains
 * both output pipes until they close or time is up, while Spawned leaves output inherited and ends
 * the group in stop(). The functions at the end read /proc afresh on each call, so they also work
 * for processes that are not the caller's own children.
 */
#include "subprocess.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace quorvane_test {

namespace {

// Each changed name is first dropped from the inherited entries and then added only if it has a
// value, so no name is duplicated. With HOME set to /tmp/x and LANG set to none, both old entries
// go and only HOME=/tmp/x is added.
std::vector<std::string> environment_with(const EnvChanges& changes) {
  std::vector<std::string> out;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    const auto name = entry.substr(0, entry.find('='));
    if (!changes.contains(name)) out.push_back(entry);
  }
  for (const auto& [name, value] : changes) {
    if (value) out.push_back(name + "=" + *value);
  }
  return out;
}

// The result points into the strings of `texts`, which must stay alive and unchanged while it is
// used. The closing null is how posix_spawn finds the end of the list.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

pid_t spawn(const std::vector<std::string>& argv, const EnvChanges& env, bool own_group, int out_fd, int err_fd,
            const std::string& input = "/dev/null") {
  auto args = argv;
  auto envs = environment_with(env);
  auto argp = pointers(args);
  auto envp = pointers(envs);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
  // dup2 leaves the copy open across exec, while the pipe ends themselves are close-on-exec. A
  // negative descriptor means the child keeps the parent's stream.
  if (out_fd >= 0) posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  if (err_fd >= 0) posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  if (own_group) {
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    // Group 0 means a new group numbered after the child itself; every kill(-pid, ...) here relies
    // on that.
    posix_spawnattr_setpgroup(&attr, 0);
  }
  pid_t pid = -1;
  // No PATH search takes place, hence the absolute program path. The error comes back as the
  // return value, not in errno.
  const int rc = posix_spawn(&pid, argp[0], &actions, &attr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
  return pid;
}

}  // namespace

// Reads both pipes in one loop, since a child blocked on a full error pipe would never finish if
// only its output were read first.
Finished run_process(const std::vector<std::string>& argv, const EnvChanges& env, std::chrono::milliseconds limit,
                     const std::filesystem::path& input) {
  int out[2];
  int err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const pid_t pid = spawn(argv, env, true, out[1], err[1], input.empty() ? "/dev/null" : input.string());
  // The parent has to drop its copies of the write ends, or the pipes would never report end of
  // file.
  close(out[1]);
  close(err[1]);

  Finished finished;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open_fds = 2;
  int status = 0;
  bool exited = false;
  std::chrono::steady_clock::time_point exited_at;
  while (open_fds > 0) {
    const auto now = std::chrono::steady_clock::now();
    // WNOHANG checks without blocking. Once the status is collected the child must not be waited
    // for again, which `exited` remembers.
    if (!exited && waitpid(pid, &status, WNOHANG) == pid) {
      exited = true;
      exited_at = now;
    }
    // Helper processes the child started may hold its output open; once the
    // child itself is gone they get a moment, then go with its group.
    if (exited && now - exited_at > std::chrono::seconds(2)) break;
    if (now >= deadline) {
      finished.timed_out = true;
      break;
    }
    // The 100 ms bound brings the loop back to the exit and deadline checks even when the child
    // prints nothing.
    if (poll(fds, 2, 100) <= 0) continue;
    for (auto& fd : fds) {
      // A hang-up alone also leads to a read, because output may still be in the pipe after the
      // writer has gone.
      if (fd.fd < 0 || !(fd.revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buffer[4096];
      const auto n = read(fd.fd, buffer, sizeof buffer);
      if (n <= 0) {
        close(fd.fd);
        // poll skips negative descriptors, so the closed pipe stays in the array without being
        // reported again.
        fd.fd = -1;
        --open_fds;
        continue;
      }
      (fd.fd == out[0] ? finished.out : finished.err).append(buffer, static_cast<std::size_t>(n));
    }
  }
  for (auto& fd : fds) {
    if (fd.fd >= 0) close(fd.fd);
  }
  // Ends whatever is left of the group, both after a timeout and when helpers outlive the child.
  kill(-pid, SIGKILL);
  if (!exited) waitpid(pid, &status, 0);
  // An exit with 3 gives 3; a child ended by a signal, such as the kill above, gives -1.
  finished.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return finished;
}

Spawned::Spawned(const std::vector<std::string>& argv, const EnvChanges& env) : pid_(spawn(argv, env, true, -1, -1)) {}

Spawned::~Spawned() { stop(); }

// Collects the exit status as a side effect. reaped_ keeps that fact, as a pid that has been
// waited for may be given to another process.
bool Spawned::running() {
  if (reaped_) return false;
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) == pid_) reaped_ = true;
  return !reaped_;
}

// Asks with SIGTERM, polls for up to five seconds, then uses SIGKILL. A second call does nothing
// because pid_ is -1 by then; pid() also returns -1 from that point.
void Spawned::stop() {
  if (pid_ <= 0) return;
  kill(-pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Sent even if the first process has already ended, since helpers in its group may have ignored
  // SIGTERM.
  kill(-pid_, SIGKILL);
  if (!reaped_) {
    int status = 0;
    waitpid(pid_, &status, 0);
    reaped_ = true;
  }
  pid_ = -1;
}

namespace {

// Fields of /proc/<pid>/stat after the command's closing parenthesis.
std::optional<std::pair<char, pid_t>> state_and_parent(pid_t pid) {
  // Plain reads: the process may end while its file is read.
  const int fd = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[1024];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  // The command name may itself contain parentheses and spaces, so the last one counts: "42 (a) b)
  // S 7" yields state S and parent 7.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(text.substr(close + 1));
  char state = 0;
  pid_t parent = 0;
  rest >> state >> parent;
  return std::make_pair(state, parent);
}

}  // namespace

std::vector<pid_t> live_children(pid_t parent) {
  std::vector<pid_t> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const auto name = entry.path().filename().string();
    // Only the all-digit entries of /proc are processes.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    const auto info = state_and_parent(pid);
    // A process that ended since the listing gives no info and is passed over.
    if (info && info->second == parent && info->first != 'Z') out.push_back(pid);
  }
  return out;
}

// Works through a list of pids still to be looked up, scanning /proc once for each. The root is
// not in the result: with 10 the parent of 11 and 11 the parent of 12, asking for 10 gives 11 and
// 12.
std::vector<pid_t> live_descendants(pid_t root) {
  std::vector<pid_t> out;
  std::vector<pid_t> todo{root};
  while (!todo.empty()) {
    const pid_t pid = todo.back();
    todo.pop_back();
    for (const pid_t child : live_children(pid)) {
      out.push_back(child);
      todo.push_back(child);
    }
  }
  return out;
}

std::string process_name(pid_t pid) {
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

bool has_ended(pid_t pid) {
  const auto info = state_and_parent(pid);
  return !info || info->first == 'Z' || info->first == 'X';
}

// Polls /proc instead of using waitpid, which accepts only the caller's own children.
bool ends(pid_t pid) {
  // A guard against a hang only: the kernel may take a while on a busy machine.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!has_ended(pid)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace quorvane_test
