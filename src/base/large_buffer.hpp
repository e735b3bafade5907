#pragma once
// Room for large texts (answers to the page, whole response bodies). A fresh
// multi-megabyte buffer pays one page fault per 4 KiB page on first touch,
// and in a virtual machine each fault is a trip out to the host: filling a
// fresh 40 MB buffer took 120 ms here, against 2 ms for copying into memory
// already touched. So the room for a large buffer is mapped in with one call
// before the first write; where the kernel refuses, the buffer is an
// ordinary one. No huge pages are asked for: in the window's process (dozens
// of threads) they made the 40 MB of a listing's buffers two to five times
// slower to fill, though not in a process of one thread.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quorvane_lib::base {

// Buffers from this size on get the advice.
inline constexpr std::size_t large_buffer_bytes = std::size_t{4} << 20;

// Makes room for `capacity` bytes, mapped in ahead when large.
void reserve_large(std::string& text, std::size_t capacity);
void reserve_large(std::vector<std::uint8_t>& bytes, std::size_t capacity);

// Appends `text`, growing the room (doubling, as `reserve_large` makes it)
// when it is short.
void append_large(std::string& out, std::string_view text);
void append_large(std::vector<std::uint8_t>& out, std::string_view text);

// Room for a large text filled from its start on a thread of its own, a
// step ahead of the filling thread, so the faults are not taken in the
// filling thread's time: all of the room from the start (a body read from
// the network, its length known), or, from `reserve_room`, a lead ahead of
// the text's end, so a generous bound maps in no more than the text uses
// and a little more. The mapping stops (and its thread is joined, within one
// step) when it goes or on `stop`, which must come before the room is freed,
// moved to a new place or wiped. Handing the text itself on (a move) is fine
// once the mapping has stopped.
class MappingAhead {
 public:
  MappingAhead() = default;
  MappingAhead(MappingAhead&&) noexcept = default;
  MappingAhead& operator=(MappingAhead&& other) noexcept {
    stop();
    reached_ = std::move(other.reached_);
    thread_ = std::move(other.thread_);
    return *this;
  }
  ~MappingAhead() { stop(); }

  // False once stopped, or when no thread was to be had (the filling
  // thread then maps in for itself).
  bool running() const noexcept { return thread_.joinable(); }

  // The filling thread's word that the text now ends at `size`.
  void reached(std::size_t size) noexcept;

  void stop();

 private:
  template <class Buffer>
  friend MappingAhead map_ahead(Buffer& buffer, std::size_t lead);
  std::unique_ptr<std::atomic<std::size_t>> reached_;  // where the text ends; `stopping` once stopped
  std::jthread thread_;
};

// Makes room for `capacity` bytes; from `large_buffer_bytes` on, it is mapped
// in ahead as above, all of it (without a thread, at once).
[[nodiscard]] MappingAhead reserve_mapping_ahead(std::string& text, std::size_t capacity);

// Room for a text that grows to a size known only at the end, though at
// most about `capacity` bytes: the address space is taken whole but only
// mapped in, a few megabytes ahead of the text's end, as `append_in_room`
// fills it (on a thread of its own, as above). So a generous bound costs
// nothing it does not use, and the text never moves while it fits.
[[nodiscard]] MappingAhead reserve_room(std::string& text, std::size_t capacity);
[[nodiscard]] MappingAhead reserve_room(std::vector<std::uint8_t>& bytes, std::size_t capacity);

// Appends `text`, the room's mapping keeping ahead. Within the room the
// buffer stays where it is; past it, the mapping stops and the buffer grows
// (and moves) as `append_large` makes it.
void append_in_room(std::string& out, std::string_view text, MappingAhead& mapping);
void append_in_room(std::vector<std::uint8_t>& out, std::string_view text, MappingAhead& mapping);

// Maps in the pages of `size` bytes at `data` that no one has touched yet,
// in one call (a hint: nothing happens where the kernel refuses).
void prefault(void* data, std::size_t size);

}  // namespace quorvane_lib::base
