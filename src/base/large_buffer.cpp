#include "base/large_buffer.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <new>
#include <system_error>
#include <utility>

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

void append_text(std::string& out, std::string_view text) { out.append(text); }

void append_text(std::vector<std::uint8_t>& out, std::string_view text) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(text.data());
  out.insert(out.end(), data, data + text.size());
}

template <class Buffer>
std::string_view held(const Buffer& buffer) {
  return {reinterpret_cast<const char*>(buffer.data()), buffer.size()};
}

// Moves the buffer into room for `capacity` bytes, of which the first
// `mapped` are mapped in before what the buffer holds is copied over (the
// copy would otherwise fault page by page). Small room is an ordinary one.
template <class Buffer>
void move_to_room(Buffer& buffer, std::size_t capacity, std::size_t mapped) {
  if (buffer.capacity() >= capacity) return;
  if (capacity < large_buffer_bytes) {
    buffer.reserve(capacity);
    return;
  }
  Buffer room;
  room.reserve(capacity);
  if (mapped > 0) prefault(room.data(), std::min(room.capacity(), mapped));
  append_text(room, held(buffer));
  buffer.swap(room);
}

// Room mapped in whole.
template <class Buffer>
void grow(Buffer& buffer, std::size_t capacity) {
  move_to_room(buffer, capacity, capacity);
}

}  // namespace

void prefault(void* data, std::size_t size) {
  void* first = nullptr;
  std::size_t length = 0;
  if (inner_pages(data, size, 4096, first, length)) madvise(first, length, MADV_POPULATE_WRITE);
}

void reserve_large(std::string& text, std::size_t capacity) { grow(text, capacity); }

void reserve_large(std::vector<std::uint8_t>& bytes, std::size_t capacity) { grow(bytes, capacity); }

namespace {

// The mapping's steps: small enough that a stop waits little, large enough
// that each call does real work.
constexpr std::size_t map_step = std::size_t{1} << 20;

template <class Buffer>
void append_growing(Buffer& out, std::string_view text) {
  const std::size_t needed = out.size() + text.size();
  if (needed > out.capacity()) grow(out, std::max(needed, out.capacity() * 2));
  append_text(out, text);
}

}  // namespace

void MappingAhead::stop() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  thread_.join();
}

MappingAhead reserve_mapping_ahead(std::string& text, std::size_t capacity) {
  if (capacity < large_buffer_bytes || text.capacity() >= capacity) {
    text.reserve(capacity);
    return {};
  }
  // Nothing mapped in: the thread maps in all of it, from the start, which
  // is where the caller writes first.
  move_to_room(text, capacity, 0);
  MappingAhead mapping;
  char* const data = text.data();
  const std::size_t room = text.capacity();
  try {
    mapping.thread_ = std::jthread([data, room](std::stop_token stop) {
      for (std::size_t mapped = 0; mapped < room && !stop.stop_requested(); mapped += map_step) {
        prefault(data + mapped, std::min(map_step, room - mapped));
      }
    });
  } catch (const std::system_error&) {
    // No thread to be had: mapped in here, at once.
    prefault(data, room);
  }
  return mapping;
}

HugeBlock::HugeBlock(std::size_t size) {
  size_ = (size + page - 1) / page * page;
  // One huge page more than asked for, so that a boundary falls inside;
  // the ends outside the aligned room go back at once.
  const std::size_t mapped = size_ + page;
  void* at = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (at == MAP_FAILED) throw std::bad_alloc();
  const auto begin = reinterpret_cast<std::uintptr_t>(at);
  const auto aligned = (begin + page - 1) & ~(page - 1);
  if (aligned > begin) ::munmap(at, aligned - begin);
  const std::uintptr_t end = begin + mapped;
  if (end > aligned + size_) ::munmap(reinterpret_cast<void*>(aligned + size_), end - aligned - size_);
  data_ = reinterpret_cast<char*>(aligned);
  ::madvise(data_, size_, MADV_HUGEPAGE);
}

HugeBlock::HugeBlock(HugeBlock&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

HugeBlock& HugeBlock::operator=(HugeBlock&& other) noexcept {
  if (this != &other) {
    if (data_) ::munmap(data_, size_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

HugeBlock::~HugeBlock() {
  if (data_) ::munmap(data_, size_);
}

void append_large(std::string& out, std::string_view text) { append_growing(out, text); }

void append_large(std::vector<std::uint8_t>& out, std::string_view text) { append_growing(out, text); }

}  // namespace quorvane_lib::base
