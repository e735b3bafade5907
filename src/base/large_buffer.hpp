#pragma once
// Room for large texts (answers to the page, whole response bodies). A fresh
// multi-megabyte buffer pays one page fault per 4 KiB page on first touch,
// and in a virtual machine each fault is a trip out to the host, which costs
// far more than the copying itself. So the room for a large buffer is mapped
// in with one call before the first write; where the kernel refuses, the
// buffer is an ordinary one. No huge pages are asked for: in the window's
// process (dozens of threads) they made a listing's buffers slower to fill,
// though not in a process of one thread (bench/native/state_bench.cpp). (Blocks filled by
// several threads at once are the other way round: `HugeBlock` below.)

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

// Room for a large text filled from its start (a body read from the
// network, its length known), mapped in on a thread of its own from the
// start on, a step ahead of the filling thread, so the faults are not taken
// in the filling thread's time. The mapping stops (and its thread is
// joined, within one step) when it goes or on `stop`, which must come
// before the room is freed, moved to a new place or wiped. Handing the text
// itself on (a move) is fine once the mapping has stopped.
class MappingAhead {
 public:
  MappingAhead() = default;
  MappingAhead(MappingAhead&&) noexcept = default;
  MappingAhead& operator=(MappingAhead&& other) noexcept {
    stop();
    thread_ = std::move(other.thread_);
    return *this;
  }
  ~MappingAhead() { stop(); }

  // False once stopped, or when no thread was to be had (the room was
  // mapped in at once then).
  bool running() const noexcept { return thread_.joinable(); }

  void stop();

 private:
  friend MappingAhead reserve_mapping_ahead(std::string& text, std::size_t capacity);
  std::jthread thread_;
};

// Makes room for `capacity` bytes; from `large_buffer_bytes` on, it is mapped
// in ahead as above, all of it (without a thread, at once).
[[nodiscard]] MappingAhead reserve_mapping_ahead(std::string& text, std::size_t capacity);

// Maps in the pages of `size` bytes at `data` that no one has touched yet,
// in one call (a hint: nothing happens where the kernel refuses).
void prefault(void* data, std::size_t size);

// Fresh memory that is filled once and kept, in a mapping of its own, laid
// on 2 MiB boundaries with huge pages asked for: filled from several
// threads at once (code search's hits), faults on 4 KiB pages mapped in
// ahead cost several times what huge pages taken as they are first written
// do (neither the advice nor the mapping in is worth more here;
// bench/native/search_bench.cpp). Where the kernel has no huge page to
// give, the block is made of ordinary pages.
class HugeBlock {
 public:
  // Rounded up to whole huge pages; throws std::bad_alloc when the system
  // has no room.
  explicit HugeBlock(std::size_t size);
  HugeBlock(HugeBlock&& other) noexcept;
  HugeBlock& operator=(HugeBlock&& other) noexcept;
  HugeBlock(const HugeBlock&) = delete;
  HugeBlock& operator=(const HugeBlock&) = delete;
  ~HugeBlock();

  char* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }

  static constexpr std::size_t page = std::size_t{2} << 20;

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace quorvane_lib::base
