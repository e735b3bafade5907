#pragma once
// Child processes for tests: run one to its end with a changed environment
// and collect what it printed, or start one in its own process group and end
// the whole group later.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quorvane_test {

// Changes to the inherited environment: a value sets the variable, none
// removes it.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

struct Finished {
  int status = -1;         // the exit status, or -1 when ended by a signal
  bool timed_out = false;  // killed after the time limit
  std::string out;
  std::string err;
};

// Runs `argv` (the program as an absolute path) to its end (killed after
// `limit`), its standard input read from `input` (the null device when
// empty).
Finished run_process(const std::vector<std::string>& argv, const EnvChanges& env,
                     std::chrono::milliseconds limit = std::chrono::seconds(60),
                     const std::filesystem::path& input = {});

// A process started in a process group of its own; the group is killed when
// this is destroyed.
class Spawned {
 public:
  Spawned(const std::vector<std::string>& argv, const EnvChanges& env);
  ~Spawned();
  Spawned(const Spawned&) = delete;
  Spawned& operator=(const Spawned&) = delete;
  pid_t pid() const noexcept { return pid_; }
  bool running();
  // Terminates the group, then kills it if it does not end in time.
  void stop();

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

// The children of `parent` that are alive (zombies excluded).
std::vector<pid_t> live_children(pid_t parent);
// Their children too, all the way down.
std::vector<pid_t> live_descendants(pid_t root);
// The process's name as the kernel keeps it (at most 15 bytes); empty once
// it is gone.
std::string process_name(pid_t pid);
// Whether `pid` has ended (gone, or a zombie waiting for its parent).
bool has_ended(pid_t pid);
// Waits until `pid` has ended: a killed process closes its files a moment
// before it is gone (a bounded wait for the kernel, not a timing check).
// False when it has not after ten seconds.
bool ends(pid_t pid);

}  // namespace quorvane_test
