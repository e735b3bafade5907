#pragma once
// The table the build generates from the Unicode Character Database (see
// tools/unicode_ranges.py and cmake/unicode.cmake): every code point that is
// default-ignorable, steers the direction of text or is white space, as
// merged ranges in ascending order.

#include <cstddef>
#include <string_view>

#include "base/code_ranges.hpp"

namespace quorvane_lib::lib::opener::generated {

using CodeRange = base::CodeRange;

extern const CodeRange invisible_ranges[];
extern const std::size_t invisible_range_count;
extern const std::string_view unicode_version;

}  // namespace quorvane_lib::lib::opener::generated
