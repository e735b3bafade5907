/*
 * Converts between JSON values and text with quick paths for the common cases and the nlohmann
 * library for the rest. Writing walks the value twice with the same code, first to count bytes and
 * then to fill a buffer of that size. Reading limits the nesting depth, then tries a single-pass
 * parser that yields either a complete value or nothing; after a refusal the library parses the
 * whole text again from the start. The quick parser may therefore refuse valid text, but must not
 * accept text the library would reject.
 */
#include "state/json_text.hpp"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "base/ascii.hpp"
#include "base/json.hpp"
#include "base/utf8.hpp"
#include "state/errors.hpp"

namespace quorvane_lib::state::json_text {

namespace {

using nlohmann::json;

// One in each byte, and the top bit of each byte. Multiplying `ones` by a byte value repeats it
// eight times, so eight bytes can be tested with one subtraction.
constexpr std::uint64_t ones = 0x0101010101010101ULL;
constexpr std::uint64_t highs = 0x8080808080808080ULL;

// Eight bytes that a string may hold as they are: printable ASCII other than
// '"' and '\'. Anything else needs a closer look, byte by byte.
inline bool plain8(const unsigned char* p) {
  std::uint64_t x;
  // Copied because p may be unaligned. Byte order does not matter, since each byte gets the same
  // test.
  std::memcpy(&x, p, 8);
  // Non-ASCII bytes go to the UTF-8 check. Ruling them out here also means that a top bit seen
  // below comes from a borrow.
  if (x & highs) return false;
  // A byte below 0x20 borrows and gets its top bit set: 0x0A - 0x20 leaves 0xEA. The borrow can
  // mark the next byte as well, but only after a real hit, so the yes-or-no answer stays exact.
  const std::uint64_t control = (x - ones * 0x20) & ~x & highs;
  // XOR turns a quote into zero, and zero minus one sets the top bit (0xFF). The backslash test
  // works the same way with 0x5C.
  const std::uint64_t q = x ^ (ones * 0x22);
  const std::uint64_t quote = (q - ones) & ~q & highs;
  const std::uint64_t b = x ^ (ones * 0x5C);
  const std::uint64_t backslash = (b - ones) & ~b & highs;
  return (control | quote | backslash) == 0;
}

// ---- writing ---------------------------------------------------------------

// Where the writer puts its text: a first pass only counts, so the second
// can write into a buffer of the final size (growing a multi-megabyte text
// step by step costs more than writing it).
struct CountSink {
  // Must change exactly as TextSink's size does for the same calls, truncate included, or the
  // reserved size would not match the text.
  std::size_t n = 0;
  void append(const char*, std::size_t k) { n += k; }
  void push(char) { ++n; }
  std::size_t size() const { return n; }
  void truncate(std::size_t k) { n = k; }
};

// Refers to the caller's string, which must outlive the sink.
struct TextSink {
  std::string& s;
  void append(const char* p, std::size_t k) { s.append(p, k); }
  void push(char c) { s.push_back(c); }
  std::size_t size() const { return s.size(); }
  void truncate(std::size_t k) { s.resize(k); }
};

template <class Sink>
void write_escape(Sink& out, unsigned char c) {
  switch (c) {
    case '"': out.append("\\\"", 2); return;
    case '\\': out.append("\\\\", 2); return;
    case '\b': out.append("\\b", 2); return;
    case '\f': out.append("\\f", 2); return;
    case '\n': out.append("\\n", 2); return;
    case '\r': out.append("\\r", 2); return;
    case '\t': out.append("\\t", 2); return;
    default: {
      static constexpr char hex[] = "0123456789abcdef";
      const char escaped[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
      out.append(escaped, 6);
    }
  }
}

template <class Sink>
void write_string(Sink& out, const std::string& s) {
  // Taken before the opening quote, so that rewinding to it removes everything written for this
  // string.
  const std::size_t start = out.size();
  out.push('"');
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  // `run` marks the first byte not yet copied, so plain stretches go out in one append. For a"b
  // the quote triggers the copy of a, then the escape, and the final append adds b.
  const auto* run = p;
  while (p < end) {
    while (end - p >= 8 && plain8(p)) p += 8;
    if (p >= end) break;
    const unsigned char c = *p;
    if (c >= 0x80) {
      // Zero means the bytes are not valid UTF-8. A valid sequence stays in the current run and is
      // copied unescaped.
      const std::size_t n = base::utf8::sequence_length(p, end);
      if (n == 0) {
        // Rare: let the general writer replace the invalid bytes.
        out.truncate(start);
        // The library's output has its own quotes and covers the whole string, hence the rewind
        // first and the return after.
        const std::string replaced = json(s).dump(-1, ' ', false, json::error_handler_t::replace);
        out.append(replaced.data(), replaced.size());
        return;
      }
      p += n;
      continue;
    }
    if (c >= 0x20 && c != '"' && c != '\\') {
      ++p;
      continue;
    }
    out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
    write_escape(out, c);
    ++p;
    run = p;
  }
  // Copies what follows the last escape, or the whole string when there was none.
  out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(end - run));
  out.push('"');
}

// The longest 64-bit number, -9223372036854775808, has 20 characters, so 24 always suffice and the
// error code needs no check.
template <class Sink, class Int>
void write_integer(Sink& out, Int v) {
  char buffer[24];
  const auto [ptr, ec] = std::to_chars(buffer, buffer + sizeof buffer, v);
  out.append(buffer, static_cast<std::size_t>(ptr - buffer));
}

// One open container and the position in it. Objects use `member`, arrays `element`; the other
// iterator stays unused. The pointers lead into the value being written, which must not change
// meanwhile.
struct Frame {
  const json* node;
  json::object_t::const_iterator member;
  json::array_t::const_iterator element;
  bool first = true;
};

// Iterative, so a deeply nested value cannot exhaust the stack.
template <class Sink>
void write_value(Sink& out, const json& value) {
  std::vector<Frame> stack;

  // Writes scalars and empty containers whole. For other containers it writes just the opening
  // bracket and pushes a frame; the loop below writes the contents and the closing bracket.
  const auto emit = [&](const json& v) {
    switch (v.type()) {
      case json::value_t::object:
        if (v.empty()) {
          out.append("{}", 2);
        } else {
          out.push('{');
          stack.push_back(Frame{&v, v.get_ref<const json::object_t&>().begin(), {}, true});
        }
        return;
      case json::value_t::array:
        if (v.empty()) {
          out.append("[]", 2);
        } else {
          out.push('[');
          stack.push_back(Frame{&v, {}, v.get_ref<const json::array_t&>().begin(), true});
        }
        return;
      case json::value_t::string:
        write_string(out, v.get_ref<const std::string&>());
        return;
      case json::value_t::boolean:
        if (v.get<bool>()) {
          out.append("true", 4);
        } else {
          out.append("false", 5);
        }
        return;
      case json::value_t::null:
        out.append("null", 4);
        return;
      case json::value_t::number_integer:
        write_integer(out, v.get<std::int64_t>());
        return;
      case json::value_t::number_unsigned:
        write_integer(out, v.get<std::uint64_t>());
        return;
      default: {
        // Floating point (and the binary kind, which JSON text never holds):
        // the general writer's formatting.
        const std::string text = v.dump(-1, ' ', false, json::error_handler_t::replace);
        // NaN and infinities have become "null" in this text, since JSON has no form for them.
        out.append(text.data(), text.size());
        return;
      }
    }
  };

  // A scalar root leaves the stack empty and is already finished. For [1,2] this writes "[", then
  // the loop adds "1", ",2" and "]" in three turns.
  emit(value);
  while (!stack.empty()) {
    Frame& frame = stack.back();
    if (frame.node->is_object()) {
      if (frame.member == frame.node->get_ref<const json::object_t&>().end()) {
        out.push('}');
        stack.pop_back();
        continue;
      }
      if (!frame.first) out.push(',');
      frame.first = false;
      // The iterator moves on before emit, which may reallocate the stack and leave `frame`
      // dangling. `member` refers to the value itself and stays valid.
      const auto& member = *frame.member++;
      write_string(out, member.first);
      out.push(':');
      emit(member.second);  // may grow the stack: `frame` is not used again
    } else {
      if (frame.element == frame.node->get_ref<const json::array_t&>().end()) {
        out.push(']');
        stack.pop_back();
        continue;
      }
      if (!frame.first) out.push(',');
      frame.first = false;
      const json& element = *frame.element++;
      emit(element);
    }
  }
}

// ---- reading ---------------------------------------------------------------

class FastReader {
 public:
  // Keeps pointers into the text, which must outlive the reader. run() uses up the position, so
  // each reader serves one call.
  explicit FastReader(std::string_view text)
      : p_(reinterpret_cast<const unsigned char*>(text.data())), end_(p_ + text.size()) {}

  // An empty result means that the text was not taken, not that it is invalid. The outer loop
  // reads one value; the inner loop then closes finished containers until a comma calls for the
  // next value or the root is complete.
  std::optional<json> run() {
    json root;
    // An open container, and for an object the key waiting for its value.
    struct Level {
      json* node;
      bool object;
      std::string key;
    };
    std::vector<Level> levels;

    // Puts a value into the innermost open container, or makes it the root, and returns its
    // address. That address holds while the new container is open: its parent gets no further
    // element until then, so a growing array cannot move it.
    const auto place = [&](json&& v) -> json* {
      if (levels.empty()) {
        root = std::move(v);
        return &root;
      }
      Level& level = levels.back();
      if (level.object) {
        // A repeated key keeps the last value, as the general reader does.
        auto& members = level.node->get_ref<json::object_t&>();
        // The end hint makes insertion cheap when keys arrive sorted, as this writer emits them;
        // other orders still land correctly. The key is moved out, and member_key clears it before
        // reuse.
        auto it = members.insert_or_assign(members.end(), std::move(level.key), std::move(v));
        return &it->second;
      }
      auto& elements = level.node->get_ref<json::array_t&>();
      elements.push_back(std::move(v));
      return &elements.back();
    };

    while (true) {
      skip_space();
      if (p_ >= end_) return std::nullopt;
      const unsigned char c = *p_;
      if (c == '{') {
        ++p_;
        json* node = place(json::object());
        skip_space();
        if (p_ < end_ && *p_ == '}') {
          ++p_;
        } else {
          levels.push_back(Level{node, true, {}});
          // Reads the first key and its colon, so that the next turn of the outer loop starts at
          // the member's value. Text that ends right after the brace fails here too.
          if (!member_key(levels.back().key)) return std::nullopt;
          continue;
        }
      } else if (c == '[') {
        ++p_;
        json* node = place(json::array());
        skip_space();
        if (p_ < end_ && *p_ == ']') {
          ++p_;
        } else {
          levels.push_back(Level{node, false, {}});
          continue;
        }
      } else if (c == '"') {
        std::string s;
        if (!string(s)) return std::nullopt;
        place(json(std::move(s)));
      } else if (c == 't') {
        if (!literal("true")) return std::nullopt;
        place(json(true));
      } else if (c == 'f') {
        if (!literal("false")) return std::nullopt;
        place(json(false));
      } else if (c == 'n') {
        if (!literal("null")) return std::nullopt;
        place(json(nullptr));
      } else {
        // Takes every other first byte; number() refuses whatever is neither a digit nor a minus
        // sign.
        auto n = number();
        if (!n) return std::nullopt;
        place(std::move(*n));
      }

      // The value is complete: close what ends here, find the next value.
      while (true) {
        skip_space();
        if (levels.empty()) {
          // Only white space may follow the root, so "1 2" is refused.
          if (p_ != end_) return std::nullopt;
          return root;
        }
        if (p_ >= end_) return std::nullopt;
        Level& level = levels.back();
        if (*p_ == ',') {
          ++p_;
          if (level.object && !member_key(level.key)) return std::nullopt;
          // A value must follow the comma: in [1,] the bracket reaches number() and is refused.
          // For objects, member_key has already asked for another key.
          break;
        }
        // The bracket must match the kind of the innermost container. A closed container is itself
        // a finished value of its parent, so the inner loop goes on: [[1]] closes twice here.
        if (*p_ == (level.object ? '}' : ']')) {
          ++p_;
          levels.pop_back();
          continue;
        }
        return std::nullopt;
      }
    }
  }

 private:
  void skip_space() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  // Does not look at the byte after the word; for "truex" the inner loop of run() refuses the x.
  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size()) return false;
    if (std::memcmp(p_, word.data(), word.size()) != 0) return false;
    p_ += word.size();
    return true;
  }

  bool member_key(std::string& key) {
    skip_space();
    if (p_ >= end_ || *p_ != '"') return false;
    // Needed because string() appends, and the key may hold remains of the previous member.
    key.clear();
    if (!string(key)) return false;
    skip_space();
    if (p_ >= end_ || *p_ != ':') return false;
    ++p_;
    return true;
  }

  static int hex(unsigned char c) { return base::ascii::hex_value(static_cast<char>(c)); }

  // Moves on only when all four digits are valid. "00e9" builds up 0, 0, 14 and then 14 * 16 + 9 =
  // 233.
  std::optional<std::uint32_t> hex4() {
    if (end_ - p_ < 4) return std::nullopt;
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      const int d = hex(p_[i]);
      if (d < 0) return std::nullopt;
      v = v * 16 + static_cast<std::uint32_t>(d);
    }
    p_ += 4;
    return v;
  }

  // Expects a code point up to 0x10FFFF that is no surrogate, which string() ensures. For 0xE9 the
  // second branch gives 0xC0 | 3 = 0xC3 and 0x80 | 0x29 = 0xA9.
  static void put_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  // p_ at the opening quote.
  bool string(std::string& out) {
    ++p_;
    const unsigned char* run = p_;
    while (true) {
      while (end_ - p_ >= 8 && plain8(p_)) p_ += 8;
      if (p_ >= end_) return false;
      const unsigned char c = *p_;
      if (c == '"') {
        // Copies the stretch since the last escape; the closing quote is consumed but not copied.
        out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p_ - run));
        ++p_;
        return true;
      }
      if (c >= 0x80) {
        const std::size_t n = base::utf8::sequence_length(p_, end_);
        if (n == 0) return false;
        p_ += n;
        continue;
      }
      // JSON forbids raw control bytes inside strings; they have to be escaped.
      if (c < 0x20) return false;
      if (c != '\\') {
        ++p_;
        continue;
      }
      out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p_ - run));
      ++p_;
      if (p_ >= end_) return false;
      const unsigned char e = *p_++;
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          auto cp = hex4();
          if (!cp) return false;
          // A low surrogate may only follow a high one, so one standing first is refused.
          if (*cp >= 0xDC00 && *cp <= 0xDFFF) return false;
          if (*cp >= 0xD800 && *cp <= 0xDBFF) {
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
            p_ += 2;
            // The pair makes one code point: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 =
            // 0x1F600.
            auto low = hex4();
            if (!low || *low < 0xDC00 || *low > 0xDFFF) return false;
            *cp = 0x10000 + ((*cp - 0xD800) << 10) + (*low - 0xDC00);
          }
          put_utf8(out, *cp);
          break;
        }
        default:
          return false;
      }
      // The next run starts behind the escape, so its source characters are not copied along with
      // the decoded one.
      run = p_;
    }
  }

  static bool digit(unsigned char c) { return c >= '0' && c <= '9'; }

  // The caller guarantees at least one unread byte, so the first look at *p_ needs no check.
  std::optional<json> number() {
    const unsigned char* start = p_;
    const bool negative = *p_ == '-';
    if (negative) ++p_;
    if (p_ >= end_) return std::nullopt;
    if (*p_ == '0') {
      // A leading zero ends the integer part. In "01" the 1 is left over, and run() refuses it.
      ++p_;
    } else if (*p_ >= '1' && *p_ <= '9') {
      while (p_ < end_ && digit(*p_)) ++p_;
    } else {
      return std::nullopt;
    }
    // Also set by an exponent, so 1e2 becomes the floating-point 100.0, not an integer.
    bool fraction = false;
    if (p_ < end_ && *p_ == '.') {
      ++p_;
      if (p_ >= end_ || !digit(*p_)) return std::nullopt;
      while (p_ < end_ && digit(*p_)) ++p_;
      fraction = true;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ >= end_ || !digit(*p_)) return std::nullopt;
      while (p_ < end_ && digit(*p_)) ++p_;
      fraction = true;
    }
    const char* first = reinterpret_cast<const char*>(start);
    const char* last = reinterpret_cast<const char*>(p_);
    if (!fraction) {
      // Integers that do not fit 64 bits become floating point, as in the
      // general reader.
      if (negative) {
        std::int64_t v = 0;
        const auto r = std::from_chars(first, last, v);
        if (r.ec == std::errc() && r.ptr == last) return json(v);
      } else {
        std::uint64_t v = 0;
        const auto r = std::from_chars(first, last, v);
        if (r.ec == std::errc() && r.ptr == last) return json(v);
      }
    }
    double d = 0;
    // from_chars ignores the locale, so the decimal separator is always a dot.
    const auto r = std::from_chars(first, last, d);
    // Out of range (overflow or underflow) is left to the general reader.
    if (r.ec != std::errc() || r.ptr != last) return std::nullopt;
    return json(d);
  }

  // The next unread byte and the end of the text. Since p_ never passes end_, their difference is
  // the number of bytes left.
  const unsigned char* p_;
  const unsigned char* end_;
};

}  // namespace

std::string write(const json& value) {
  CountSink count;
  write_value(count, value);
  std::string out;
  // Reserves the counted size, so the second pass fills the buffer without growing it.
  out.reserve(count.n);
  TextSink sink{out};
  write_value(sink, value);
  return out;
}

std::expected<json, std::string> read(std::string_view text) {
  // Copying, converting or writing a deeper value recurses once per level:
  // such a row is refused here, before anything is built.
  if (base::nested_deeper_than(text)) return std::unexpected("stored JSON " + std::string(base::json_too_deep_text));
  if (auto fast = FastReader(text).run()) return std::move(*fast);
  // Whatever the fast path does not take (a byte-order mark, numbers out of
  // range, malformed text) goes to the general reader, which decides and
  // words the error.
  try {
    // Starts again from the first byte; nothing of the quick attempt is reused.
    return json::parse(text.begin(), text.end());
  } catch (const json::exception& e) {
    return std::unexpected(err(e));
  }
}

}  // namespace quorvane_lib::state::json_text
