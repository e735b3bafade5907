#pragma once
// A message on its way to the page, as the window takes it: written out
// already, so the window only joins and copies texts. Header-only, so that
// the outbox on the floor above makes them without the window's header.

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace quorvane_lib::platform {

// One JSON text (ASCII, no NUL bytes) and, when the text's "value" is an
// array of large items, where each item lies in the text (offset and
// length, in order).
struct PageMessage {
  std::string text;
  std::vector<std::pair<std::size_t, std::size_t>> items;
};

}  // namespace quorvane_lib::platform
