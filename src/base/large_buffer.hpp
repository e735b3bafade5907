#pragma once
// Room for large texts (answers to the page, whole response bodies). A fresh
// multi-megabyte buffer pays one page fault per 4 KiB page on first touch,
// which costs more than the copying into it; with huge pages advised the
// kernel maps 2 MiB at a time where it can, and nothing changes where it
// cannot.

#include <cstddef>
#include <string>

namespace quorvane_lib::base {

// Buffers from this size on get the huge-page advice.
inline constexpr std::size_t large_buffer_bytes = std::size_t{4} << 20;

// Makes room for `capacity` bytes in `text`, with the advice when large.
void reserve_large(std::string& text, std::size_t capacity);

}  // namespace quorvane_lib::base
