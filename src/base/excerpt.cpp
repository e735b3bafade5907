/*
 * Copies a short value whole and cuts a longer one between characters; the ellipsis comes on top
 * of the byte limit.
 */
#include "base/excerpt.hpp"

#include "base/utf8.hpp"

namespace quorvane_lib::base {

std::string excerpt(std::string_view value) {
  if (value.size() <= max_excerpt_bytes) return std::string(value);
  std::string out(value.substr(0, utf8::cut_before(value, max_excerpt_bytes)));
  out += "…";
  return out;
}

}  // namespace quorvane_lib::base
