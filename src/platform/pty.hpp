#pragma once
// Pseudo-terminals: opening a pair of a given size with a program started on
// its secondary side, resizing it and reading its size. The one module that
// knows forkpty.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <string>
#include <system_error>
#include <vector>

namespace quorvane_lib::platform::pty {

struct Size {
  std::uint16_t rows = 0;
  std::uint16_t cols = 0;
};

// What to start on the secondary side. Everything the child needs is built
// here, before the fork: in the child only async-signal-safe calls are made.
struct Launch {
  std::string program;            // an absolute path
  std::vector<std::string> argv;  // argv[0] included
  std::vector<std::string> env;   // "NAME=value" texts: the whole environment
  std::string directory;          // the working folder
};

struct Started {
  int master = -1;  // close-on-exec; the caller owns it
  pid_t pid = -1;   // not reaped: the caller waits for it
};

// Opens a pair of `size` (pixel size 0 by 0) and starts the program on its
// secondary side as the leader of a new session, the pair's secondary side
// its controlling terminal and its three standard streams. The child
// inherits no other descriptor, default signal handling and an empty signal
// mask. The secondary side is released in this process before it returns.
// Fails with the operating system's error (the folder or the program
// missing, a NUL byte in a text: invalid_argument); nothing is left behind.
std::expected<Started, std::error_code> start(const Launch& launch, Size size);

// Sets the pair's size, pixel size 0 by 0.
std::expected<void, std::error_code> resize(int master, Size size);

// The pair's size, as last set.
std::expected<Size, std::error_code> size(int master);

}  // namespace quorvane_lib::platform::pty
