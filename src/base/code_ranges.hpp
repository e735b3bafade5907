#pragma once
// Tables of Unicode code points read from Unicode's own data at build time
// (tools/unicode_ranges.py): merged ranges in ascending order, and the one
// look-up over them.

#include <algorithm>
#include <cstdint>
#include <span>

namespace quorvane_lib::base {

struct CodeRange {
  std::uint32_t first;
  std::uint32_t last;  // included
};

// Whether `cp` lies in one of `ranges` (merged, ascending).
inline bool in_ranges(std::span<const CodeRange> ranges, std::uint32_t cp) {
  // The first range that ends at or after cp; cp is in it when it starts at or before cp.
  const auto range = std::lower_bound(ranges.begin(), ranges.end(), cp,
                                      [](const CodeRange& r, std::uint32_t value) { return r.last < value; });
  return range != ranges.end() && range->first <= cp;
}

}  // namespace quorvane_lib::base
