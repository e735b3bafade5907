#pragma once
// The bare window beside a benchmark of the product's window, when there is
// one: QUORVANE_BENCH_FLOOR names the ends of the pipes to it and from it
// ("<to>,<from>"). Asked for a measure by name, it times it and answers its
// figures on a line (milliseconds or a rate, separated by spaces), so each of
// our figures can be taken right after its floor, in the same seconds. A bare
// window that went away, failed or took too long gives no floor from then on:
// its figures go without, the run goes on.

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace quorvane_bench {

class Floor {
 public:
  Floor() {
    const char* ends = std::getenv("QUORVANE_BENCH_FLOOR");
    if (!ends || std::sscanf(ends, "%d,%d", &to_, &from_) != 2) {
      to_ = from_ = -1;
      return;
    }
    // Only this process talks to it: the window's driver and the app must
    // not hold its pipes open after this process has gone.
    fcntl(to_, F_SETFD, FD_CLOEXEC);
    fcntl(from_, F_SETFD, FD_CLOEXEC);
  }

  // The figures of one measure `kind`; none without a bare window.
  std::optional<std::vector<double>> figures(const std::string& kind) {
    if (to_ < 0 || from_ < 0) return std::nullopt;
    // Set here, once the app runs: it is not to inherit it.
    std::signal(SIGPIPE, SIG_IGN);
    const std::string line = kind + "\n";
    std::string answer;
    bool whole = write(to_, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    while (whole) {
      pollfd ready{from_, POLLIN, 0};
      char c = 0;
      whole = poll(&ready, 1, 60'000) == 1 && read(from_, &c, 1) == 1;
      if (!whole || c == '\n') break;
      answer += c;
    }
    std::vector<double> out;
    std::istringstream words(answer);
    for (std::string word; whole && words >> word;) {
      char* end = nullptr;
      out.push_back(std::strtod(word.c_str(), &end));
      if (*end != '\0') whole = false;
    }
    if (!whole || out.empty()) {
      // Its answers and our questions may no longer match.
      to_ = from_ = -1;
      return std::nullopt;
    }
    return out;
  }

  // The one figure of a measure that has one.
  std::optional<double> time(const std::string& kind) {
    auto got = figures(kind);
    if (!got) return std::nullopt;
    return got->front();
  }

 private:
  int to_ = -1;
  int from_ = -1;
};

}  // namespace quorvane_bench
