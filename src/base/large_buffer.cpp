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

void advise_huge_pages(const void* data, std::size_t size) {
  void* first = nullptr;
  std::size_t length = 0;
  if (inner_pages(data, size, std::uintptr_t{2} << 20, first, length)) madvise(first, length, MADV_HUGEPAGE);
}

void advise(const void* data, std::size_t size) {
  // Huge pages first, so the mapping below takes them where it can.
  advise_huge_pages(data, size);
  prefault(const_cast<void*>(data), size);
}

// How far ahead of its end a text in its room is mapped in.
constexpr std::size_t room_step = std::size_t{4} << 20;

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

void reserve_room(std::string& text, std::size_t capacity) {
  if (text.capacity() >= capacity) return;
  if (capacity < large_buffer_bytes) {
    text.reserve(capacity);
    return;
  }
  std::string room;
  room.reserve(capacity);
  advise_huge_pages(room.data(), room.capacity());
  // Past the first step, the steps up to the text's end and the one after it
  // are mapped in; before it, nothing is.
  if (text.size() >= room_step) {
    prefault(room.data(), std::min(room.capacity(), (text.size() / room_step + 2) * room_step));
  }
  room.append(text);
  text.swap(room);
}

void append_in_room(std::string& out, std::string_view text) {
  const std::size_t size = out.size();
  const std::size_t needed = size + text.size();
  if (needed > out.capacity()) return append_large(out, text);
  // A step crossed maps in what is not yet: the text's steps and the one
  // after them.
  if (out.capacity() >= large_buffer_bytes && needed / room_step != size / room_step) {
    const std::size_t from = size < room_step ? 0 : (size / room_step + 2) * room_step;
    const std::size_t to = std::min(out.capacity(), (needed / room_step + 2) * room_step);
    if (to > from) prefault(out.data() + from, to - from);
  }
  out.append(text);
}

void append_large(std::string& out, std::string_view text) {
  const std::size_t needed = out.size() + text.size();
  if (needed > out.capacity()) reserve_large(out, std::max(needed, out.capacity() * 2));
  out.append(text);
}

}  // namespace quorvane_lib::base
