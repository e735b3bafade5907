#include "base/large_buffer.hpp"

#include <sys/mman.h>

#include <algorithm>

// Older kernel headers lack it (Linux 5.14 has it).
#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

namespace quorvane_lib::base {

namespace {

// The whole pages of `size` aligned to `unit` inside the range.
bool inner_pages(const void* data, std::size_t size, std::uintptr_t unit, void*& first, std::size_t& length) {
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  const auto from = (begin + unit - 1) & ~(unit - 1);
  const auto to = (begin + size) & ~(unit - 1);
  if (to <= from) return false;
  first = reinterpret_cast<void*>(from);
  length = to - from;
  return true;
}

void advise(const void* data, std::size_t size) {
  void* first = nullptr;
  std::size_t length = 0;
  // Huge pages first, so the mapping below takes them where it can.
  if (inner_pages(data, size, std::uintptr_t{2} << 20, first, length)) madvise(first, length, MADV_HUGEPAGE);
  prefault(const_cast<void*>(data), size);
}

// The room is mapped in before what the buffer holds is copied over: the
// copy would otherwise fault page by page.
template <class Buffer>
void grow(Buffer& buffer, std::size_t capacity) {
  if (buffer.capacity() >= capacity) return;
  if (capacity < large_buffer_bytes) {
    buffer.reserve(capacity);
    return;
  }
  Buffer bigger;
  bigger.reserve(capacity);
  advise(bigger.data(), bigger.capacity());
  bigger.insert(bigger.end(), buffer.begin(), buffer.end());
  buffer.swap(bigger);
}

}  // namespace

void prefault(void* data, std::size_t size) {
  void* first = nullptr;
  std::size_t length = 0;
  if (inner_pages(data, size, 4096, first, length)) madvise(first, length, MADV_POPULATE_WRITE);
}

void reserve_large(std::string& text, std::size_t capacity) { grow(text, capacity); }

void reserve_large(std::vector<std::uint8_t>& bytes, std::size_t capacity) { grow(bytes, capacity); }

void append_large(std::string& out, std::string_view text) {
  const std::size_t needed = out.size() + text.size();
  if (needed > out.capacity()) reserve_large(out, std::max(needed, out.capacity() * 2));
  out.append(text);
}

}  // namespace quorvane_lib::base
