#pragma once
// A made-up object id for the n-th entry of a fake GitHub listing: forty hex
// digits that differ from entry to entry, the same on every run.

#include <cstddef>
#include <string>

inline std::string fake_sha(std::size_t n) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out(40, '0');
  for (std::size_t i = 0; i < 40; ++i) out[i] = digits[(n * 2654435761u + i * 40503u) % 16];
  return out;
}
