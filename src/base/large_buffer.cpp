#include "base/large_buffer.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <exception>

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

// How far ahead of its end a text in its room is mapped in.
constexpr std::size_t room_step = std::size_t{4} << 20;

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

// The value of a mapping's `reached` once it stops.
constexpr std::size_t stopping = static_cast<std::size_t>(-1);

// The mapping's steps: small enough that a stop waits little, large enough
// that each call does real work.
constexpr std::size_t map_step = std::size_t{1} << 20;

// How far ahead of the text's end a room is mapped in.
constexpr std::size_t room_lead = 2 * room_step;

}  // namespace

// Maps in the buffer's room from its end on, on a thread of its own, up to
// `lead` bytes past where the filling thread has reached (all of it when the
// lead is the room). Pages behind the text's end the filling thread has
// touched itself. Without a thread, nothing runs.
template <class Buffer>
MappingAhead map_ahead(Buffer& buffer, std::size_t lead) {
  MappingAhead mapping;
  auto* data = reinterpret_cast<char*>(buffer.data());
  const std::size_t room = buffer.capacity();
  mapping.reached_ = std::make_unique<std::atomic<std::size_t>>(buffer.size());
  try {
    mapping.thread_ = std::jthread([data, room, lead, reached = mapping.reached_.get()](std::stop_token stop) {
      std::stop_callback wake(stop, [reached] {
        reached->store(stopping);
        reached->notify_all();
      });
      std::size_t mapped = 0;
      for (std::size_t end = reached->load(); end != stopping; end = reached->load()) {
        mapped = std::max(mapped, end);
        const std::size_t until = lead >= room - std::min(room, end) ? room : end + lead;
        if (mapped < until) {
          const std::size_t length = std::min(map_step, until - mapped);
          prefault(data + mapped, length);
          mapped += length;
        } else if (mapped >= room) {
          return;
        } else {
          reached->wait(end);
        }
      }
    });
  } catch (const std::exception&) {
    mapping.reached_.reset();
  }
  return mapping;
}

namespace {

// Past the first step, the steps up to the buffer's end and the one after
// it are mapped in; before it, nothing is. Then the rest is mapped in ahead.
template <class Buffer>
MappingAhead make_room(Buffer& buffer, std::size_t capacity) {
  move_to_room(buffer, capacity, buffer.size() < room_step ? 0 : (buffer.size() / room_step + 2) * room_step);
  if (buffer.capacity() < large_buffer_bytes) return {};
  return map_ahead(buffer, room_lead);
}

template <class Buffer>
void append_within(Buffer& out, std::string_view text, MappingAhead& mapping) {
  const std::size_t size = out.size();
  const std::size_t needed = size + text.size();
  if (needed > out.capacity()) {
    mapping.stop();
    return append_large(out, text);
  }
  if (mapping.running()) {
    append_text(out, text);
    mapping.reached(out.size());
    return;
  }
  // No mapping running: a step crossed maps in what is not yet, the
  // buffer's steps and the one after them.
  if (out.capacity() >= large_buffer_bytes && needed / room_step != size / room_step) {
    const std::size_t from = size < room_step ? 0 : (size / room_step + 2) * room_step;
    const std::size_t to = std::min(out.capacity(), (needed / room_step + 2) * room_step);
    if (to > from) prefault(out.data() + from, to - from);
  }
  append_text(out, text);
}

template <class Buffer>
void append_growing(Buffer& out, std::string_view text) {
  const std::size_t needed = out.size() + text.size();
  if (needed > out.capacity()) grow(out, std::max(needed, out.capacity() * 2));
  append_text(out, text);
}

}  // namespace

void MappingAhead::reached(std::size_t size) noexcept {
  if (!reached_) return;
  reached_->store(size);
  reached_->notify_one();
}

void MappingAhead::stop() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  thread_.join();
}

MappingAhead reserve_room(std::string& text, std::size_t capacity) { return make_room(text, capacity); }

MappingAhead reserve_room(std::vector<std::uint8_t>& bytes, std::size_t capacity) { return make_room(bytes, capacity); }

void append_in_room(std::string& out, std::string_view text, MappingAhead& mapping) {
  append_within(out, text, mapping);
}

void append_in_room(std::vector<std::uint8_t>& out, std::string_view text, MappingAhead& mapping) {
  append_within(out, text, mapping);
}

MappingAhead reserve_mapping_ahead(std::string& text, std::size_t capacity) {
  if (capacity < large_buffer_bytes || text.capacity() >= capacity) {
    text.reserve(capacity);
    return {};
  }
  // Nothing mapped in: the thread maps in all of it, from the start, which
  // is where the caller writes first.
  move_to_room(text, capacity, 0);
  MappingAhead mapping = map_ahead(text, text.capacity());
  // No thread to be had: mapped in here, at once.
  if (!mapping.running()) prefault(text.data(), text.capacity());
  return mapping;
}

void append_large(std::string& out, std::string_view text) { append_growing(out, text); }

void append_large(std::vector<std::uint8_t>& out, std::string_view text) { append_growing(out, text); }

}  // namespace quorvane_lib::base
