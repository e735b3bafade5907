#include "base/excerpt.hpp"

namespace quorvane_lib::base {

std::string excerpt(std::string_view value) {
  if (value.size() <= max_excerpt_bytes) return std::string(value);
  std::size_t cut = max_excerpt_bytes;
  // Back to the start of the sequence the cut falls in (at most three
  // continuation bytes; text that is not UTF-8 is cut where it is).
  for (int i = 0; i < 3 && cut > 0 && (static_cast<unsigned char>(value[cut]) & 0xC0) == 0x80; ++i) --cut;
  std::string out(value.substr(0, cut));
  out += "…";
  return out;
}

}  // namespace quorvane_lib::base
