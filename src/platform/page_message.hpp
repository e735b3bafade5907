#pragma once
// A message on its way to the page, as the window takes it: written out
// already, so the window only joins and copies texts. Header-only, so that
// the outbox on the floor above makes them without the window's header.

#include <string>

namespace quorvane_lib::platform {

// One JSON text (ASCII, no NUL bytes).
struct PageMessage {
  std::string text;
};

}  // namespace quorvane_lib::platform
