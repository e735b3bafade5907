#include "process/terminal_jump.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <vector>

namespace quorvane_lib::process {

namespace {

using Parse = JumpScan::Parse;

constexpr std::size_t none = std::numeric_limits<std::size_t>::max();
// Longer parameters than this are no mode or region the cut cares about.
constexpr std::size_t kept_params = 32;

constexpr unsigned char esc = 0x1b;

// What is not plain: the C0 controls but BS, HT, LF, VT, FF and CR (which
// only move the cursor along or down), and the C1 controls (U+0080 to U+009F,
// C2 80 to C2 9F in UTF-8: the lead byte is marked, the next byte decides).
// Everything else only prints, in the ground state.
constexpr std::array<bool, 256> special_bytes = [] {
  std::array<bool, 256> table{};
  for (int b = 0x00; b <= 0x07; ++b) table[b] = true;
  for (int b = 0x0e; b <= 0x1f; ++b) table[b] = true;
  table[0xc2] = true;
  return table;
}();

unsigned char byte(std::string_view text, std::size_t at) { return static_cast<unsigned char>(text[at]); }

// The C1 control at `at` (its code, 0x80 to 0x9f), or 0.
unsigned char c1_at(std::string_view text, std::size_t at) {
  if (byte(text, at) != 0xc2 || at + 1 >= text.size()) return 0;
  const unsigned char next = byte(text, at + 1);
  return next >= 0x80 && next <= 0x9f ? next : 0;
}

std::size_t next_special(std::string_view text, std::size_t from) {
  const std::size_t n = text.size();
  for (std::size_t i = from; i < n; ++i) {
    if (special_bytes[byte(text, i)] && (byte(text, i) != 0xc2 || c1_at(text, i) != 0)) return i;
  }
  return n;
}

bool countable(const JumpScan& scan) { return !scan.region && !scan.alternate; }

// The private modes that switch to the alternate screen and back.
bool names_alternate(std::string_view params) {
  std::size_t at = 1;  // past "?"
  while (at <= params.size()) {
    const std::size_t end = std::min(params.find(';', at), params.size());
    const std::string_view mode = params.substr(at, end - at);
    if (mode == "47" || mode == "1047" || mode == "1049") return true;
    at = end + 1;
  }
  return false;
}

// A control sequence ends with `final`: the scroll region and the screen it changes.
void finish_csi(JumpScan& scan, unsigned char final) {
  const std::string_view params = scan.params;
  if (scan.params_lost) {
    // Unread: it may have set a region or shown the alternate screen.
    if (final == 'r') scan.region = true;
    if (final == 'h') scan.alternate = true;
  } else if (final == 'r') {
    // DECSTBM sets or resets the scroll region; with "?" it restores
    // private modes instead.
    if (!params.starts_with('?')) scan.region = !(params.empty() || params == ";");
  } else if ((final == 'h' || final == 'l') && params.starts_with('?') && names_alternate(params)) {
    scan.alternate = final == 'h';
  }
  scan.params.clear();
  scan.params_lost = false;
}

void begin_csi(JumpScan& scan) {
  scan.state = Parse::csi;
  scan.params.clear();
  scan.params_lost = false;
}

// Follows the parser from `at` (where `scan` says it is) to the end of
// `text`, or, with `sequences`, until it is back in the ground state after
// that many sequences or controls; answers where it stopped.
std::size_t follow(std::string_view text, std::size_t at, JumpScan& scan,
                   std::size_t sequences = std::numeric_limits<std::size_t>::max()) {
  const std::size_t n = text.size();
  std::size_t i = at;
  const auto done = [&] {
    scan.state = Parse::ground;
    if (sequences > 0) --sequences;
  };
  while (i < n) {
    if (scan.state == Parse::ground) {
      if (sequences == 0) return i;
      i = next_special(text, i);
      if (i >= n) return n;
    }
    const unsigned char code = byte(text, i);
    // What every state does with these.
    if (code == esc) {
      scan.state = Parse::escape;
      ++i;
      continue;
    }
    const unsigned char c1 = c1_at(text, i);
    if (code == 0x18 || code == 0x1a || c1 != 0) {
      if (c1 == 0x9b) {
        begin_csi(scan);
      } else if (c1 == 0x9d) {
        scan.state = Parse::osc;
      } else if (c1 == 0x90 || c1 == 0x98 || c1 == 0x9e || c1 == 0x9f) {
        scan.state = Parse::control_string;
      } else {
        done();
      }
      i += c1 != 0 ? 2 : 1;
      continue;
    }
    switch (scan.state) {
      case Parse::ground:
        // A C0 control, executed.
        done();
        break;
      case Parse::escape:
        if (code == '[') {
          begin_csi(scan);
        } else if (code < 0x20 || code == 0x7f) {
          // executed or ignored inside the escape
        } else if (code <= 0x2f) {
          scan.state = Parse::escape_intermediate;
        } else if (code == ']') {
          scan.state = Parse::osc;
        } else if (code == 'P' || code == 'X' || code == '^' || code == '_') {
          scan.state = Parse::control_string;
        } else {
          // RIS ("ESC c") resets the scroll region and leaves the alternate screen.
          if (code == 'c') {
            scan.region = false;
            scan.alternate = false;
          }
          done();
        }
        break;
      case Parse::escape_intermediate:
        if (code >= 0x30) done();
        break;
      case Parse::csi:
        if (code >= 0x40 && code <= 0x7e) {
          finish_csi(scan, code);
          done();
        } else if (code >= 0x20 && code < 0x40) {
          if (scan.params.size() < kept_params) {
            scan.params.push_back(static_cast<char>(code));
          } else {
            scan.params_lost = true;
          }
        }
        break;
      case Parse::osc:
      case Parse::control_string:
        // Only the controls above end them, and BEL ends an OSC.
        if (code == 0x07 && scan.state == Parse::osc) {
          done();
          break;
        }
        i = next_special(text, i + 1);
        continue;
    }
    ++i;
  }
  return i;
}

// Where the `keep`-th line feed back from `end` is; 0 when there are fewer
// (a cut must end at or before it, so 0 allows none).
std::size_t keep_limit(std::string_view text, std::size_t end, std::size_t keep) {
  std::size_t at = end;
  for (std::size_t feeds = 0; feeds < keep && at > 0; ++feeds) {
    const void* found = ::memrchr(text.data(), '\n', at);
    if (found == nullptr) return 0;
    at = static_cast<std::size_t>(static_cast<const char*>(found) - text.data());
  }
  return at;
}

// SGR 0 (or an empty first parameter) sets every attribute back first.
bool resets_all(std::string_view params) {
  const std::size_t first = params.find_first_not_of('0');
  return first == std::string_view::npos || params[first] == ';' || params[first] == ':';
}

struct Cut {
  std::size_t from = 0;
  std::size_t to = 0;
  std::string carry;  // the colour changes inside it, to keep
};

// One pass over `text` for the longest stretch that may be cut before
// `limit`. With `watch`, it stops where a sequence leaves the normal screen
// outside a scroll region (line feeds after it no longer push lines out) and
// answers where; else it follows `text` to its end and answers `none`.
std::size_t cut_pass(std::string_view text, JumpScan& scan, bool line_start, std::size_t limit, bool watch, Cut& cut) {
  const std::size_t n = text.size();
  // The stretch being read (from `none`: none): it holds only plain
  // characters and colour changes, each kept as [start, end).
  std::size_t from = none;
  std::vector<std::size_t> colours;
  // Where the first line at or after `at` begins with the cursor in the
  // first column (right after a carriage return and line feed); `none`: none.
  const auto line_after = [&](std::size_t at) {
    if (at == 0 && line_start) return std::size_t{0};
    const std::size_t found = text.find("\r\n", at >= 2 ? at - 2 : 0);
    return found == std::string_view::npos ? none : found + 2;
  };
  const auto end = [&](std::size_t barrier) {
    if (from != none && from < limit) {
      // A cut runs from the start of a line to the start of another, each
      // right after a carriage return and line feed: the cursor then stands
      // in the first column on both sides of it. After a bare line feed it
      // keeps its column, which the cut lines would have moved.
      const std::size_t start = line_after(from);
      const std::size_t bound = std::min(barrier, limit);
      const std::size_t last = text.rfind("\r\n", bound >= 2 ? bound - 2 : 0);
      const std::size_t to = last == std::string_view::npos ? none : last + 2;
      if (start != none && to != none && to > start && to - start > cut.to - cut.from) {
        std::size_t first = none;
        std::size_t past = none;
        for (std::size_t k = 0; k < colours.size() && colours[k + 1] <= to; k += 2) {
          if (colours[k] < start) continue;
          if (first == none || resets_all(text.substr(colours[k] + 2, colours[k + 1] - 1 - colours[k] - 2))) first = k;
          past = k + 2;
        }
        cut.carry.clear();
        for (std::size_t k = first; k != none && k < past; k += 2)
          cut.carry.append(text.substr(colours[k], colours[k + 1] - colours[k]));
        cut.from = start;
        cut.to = to;
      }
    }
    from = none;
    colours.clear();
  };
  // One sequence or control followed; `none` unless it left countable ground.
  const auto step = [&](std::size_t at, std::size_t& next) {
    const bool before = countable(scan);
    next = follow(text, at, scan, 1);
    return watch && before && !countable(scan) ? next : none;
  };

  std::size_t i = 0;
  while (i < n) {
    if (scan.state != Parse::ground) {
      // A sequence begun earlier: where it ends, the stretch may begin.
      if (const std::size_t left = step(i, i); left != none) return left;
      continue;
    }
    if (from == none && countable(scan) && i < limit) from = i;
    const std::size_t j = next_special(text, i);
    if (j >= n) break;
    if (byte(text, j) == esc && j + 1 < n && text[j + 1] == '[') {
      // Perhaps a colour change: parameters, then "m".
      std::size_t k = j + 2;
      while (k < n && byte(text, k) >= 0x30 && byte(text, k) <= 0x3b) ++k;
      if (k < n && text[k] == 'm') {
        if (from != none) {
          colours.push_back(j);
          colours.push_back(k + 1);
        }
        i = k + 1;
        continue;
      }
    }
    end(j);
    if (const std::size_t left = step(j, i); left != none) return left;
  }
  end(n);
  return none;
}

}  // namespace

void jump_follow(std::string_view text, JumpScan& scan) {
  if (!text.empty()) scan.line_start = text.ends_with("\r\n");
  follow(text, 0, scan);
}

std::string jump_scroll(std::string_view text, JumpScan& scan, std::size_t keep_lines) {
  const bool line_start = scan.line_start;
  if (!text.empty()) scan.line_start = text.ends_with("\r\n");
  // A cut must end at or before `limit`: `keep_lines` line feeds follow it.
  std::size_t limit = keep_lines > 0 ? keep_limit(text, text.size(), keep_lines) : 0;
  if (limit == 0) {
    follow(text, 0, scan);
    return std::string(text);
  }
  const JumpScan start = scan;
  Cut cut;
  if (const std::size_t left = cut_pass(text, scan, line_start, limit, true, cut); left != none) {
    // The alternate screen or a scroll region from `left` on: only the line
    // feeds before it push lines out of the normal screen. Once more, with
    // the cut ending before those.
    limit = std::min(limit, keep_limit(text, left, keep_lines));
    scan = start;
    cut = {};
    if (limit == 0) {
      follow(text, 0, scan);
      return std::string(text);
    }
    cut_pass(text, scan, line_start, limit, false, cut);
  }
  if (cut.to <= cut.from) return std::string(text);
  std::string out;
  out.reserve(text.size() - (cut.to - cut.from) + cut.carry.size());
  out.append(text.substr(0, cut.from)).append(cut.carry).append(text.substr(cut.to));
  return out;
}

}  // namespace quorvane_lib::process
