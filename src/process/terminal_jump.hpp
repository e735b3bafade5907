#pragma once
// Jump scrolling before the page: output held back while the page's
// emulator is behind is cut here as the page would cut it, so the stretch
// that could never remain in the emulator's buffer is not carried to the
// page at all. The emulator's parser state is followed over everything sent,
// so a stretch is only cut where the parser is sure to be between sequences.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quorvane_lib::process {

// The page's emulator's scrollback, in lines: `scrollback` in
// web/terminal/registry.ts must match it, or a cut here could take lines
// the page would still show.
inline constexpr std::size_t page_scrollback_lines = 3000;

// The line feeds after which nothing before them remains in the emulator's
// buffer for a screen of `rows`: its scrollback, twice its rows, and one.
constexpr std::size_t jump_keep_lines(std::uint16_t rows) { return page_scrollback_lines + 2 * std::size_t{rows} + 1; }

struct JumpScan {
  enum class Parse : std::uint8_t { ground, escape, escape_intermediate, csi, osc, control_string };
  Parse state = Parse::ground;
  // A scroll region has been set and not reset: lines leave it without going to the scrollback.
  bool region = false;
  // The alternate screen is shown: it has no scrollback, and the normal one keeps its lines.
  bool alternate = false;
  // What was seen so far ends with a carriage return and line feed (or nothing came yet).
  bool line_start = true;
  // The parameters of the control sequence being read, kept across texts;
  // `params_lost` when it had more than are kept.
  std::string params;
  bool params_lost = false;
};

// Advances `scan` over `text` (valid UTF-8), which follows what it has seen.
void jump_follow(std::string_view text, JumpScan& scan);

// The text to hand the page for `text` (valid UTF-8), which follows what
// `scan` has seen; advances `scan` to the end of `text`. The stretch that
// only prints and feeds lines (plain characters and colour changes), on the
// normal screen outside a scroll region, from right after a carriage return
// and line feed to right after another, and that `keep_lines` line feeds
// on the normal screen follow, is cut, its colour changes kept. 0 cuts
// nothing.
std::string jump_scroll(std::string_view text, JumpScan& scan, std::size_t keep_lines);

}  // namespace quorvane_lib::process
