#include "base/large_buffer.hpp"

#include <sys/mman.h>

#include <cstdint>

namespace quorvane_lib::base {

void reserve_large(std::string& text, std::size_t capacity) {
  const bool fresh = text.capacity() < capacity;
  text.reserve(capacity);
  if (!fresh || capacity < large_buffer_bytes) return;
  // Only the whole huge pages inside the allocation; the advice is a hint,
  // and a refusal (no transparent huge pages) leaves ordinary pages.
  constexpr std::uintptr_t huge = std::uintptr_t{2} << 20;
  const auto begin = reinterpret_cast<std::uintptr_t>(text.data());
  const auto first = (begin + huge - 1) & ~(huge - 1);
  const auto last = (begin + capacity) & ~(huge - 1);
  if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

}  // namespace quorvane_lib::base
