#pragma once
// The table the build generates from the Unicode Character Database (see
// tools/unicode_ranges.py and cmake/unicode.cmake): every code point that is
// default-ignorable (drawn as nothing), as merged ranges in ascending order.

#include <cstddef>
#include <string_view>

#include "base/code_ranges.hpp"

namespace quorvane_lib::workspace::generated {

using CodeRange = base::CodeRange;

extern const CodeRange ignorable_ranges[];
extern const std::size_t ignorable_range_count;
extern const std::string_view unicode_version;

}  // namespace quorvane_lib::workspace::generated
