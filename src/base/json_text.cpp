#include "base/json_text.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/ascii.hpp"
#include "base/json.hpp"
#include "base/try.hpp"
#include "base/utf8.hpp"

namespace quorvane_lib::base::json_text {

namespace {

using nlohmann::json;

constexpr std::uint64_t ones = 0x0101010101010101ULL;
constexpr std::uint64_t highs = 0x8080808080808080ULL;

// A byte that a string holds as it is, in the text and in the value:
// printable ASCII other than '"' and '\'.
inline bool plain(unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }

// Eight bytes that are all plain.
inline bool plain8(const unsigned char* p) {
  std::uint64_t x;
  std::memcpy(&x, p, 8);
  if (x & highs) return false;
  const std::uint64_t control = (x - ones * 0x20) & ~x & highs;
  const std::uint64_t q = x ^ (ones * 0x22);
  const std::uint64_t quote = (q - ones) & ~q & highs;
  const std::uint64_t b = x ^ (ones * 0x5C);
  const std::uint64_t backslash = (b - ones) & ~b & highs;
  return (control | quote | backslash) == 0;
}

// How many of the sixteen bytes at p are plain before the first that needs
// a closer look (16: none does). Conversation text has one every few dozen
// bytes (line breaks, quotes, accented letters), so the runs in between are
// what a string's time goes to.
inline unsigned plain_run16(const unsigned char* p) {
#if defined(__SSE2__)
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  // Signed: bytes from 0x80 up compare below 0x20 too.
  const __m128i low = _mm_cmplt_epi8(v, _mm_set1_epi8(0x20));
  const __m128i quote = _mm_cmpeq_epi8(v, _mm_set1_epi8('"'));
  const __m128i backslash = _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'));
  const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(low, _mm_or_si128(quote, backslash))));
  return mask ? static_cast<unsigned>(__builtin_ctz(mask)) : 16u;
#else
  unsigned k = 0;
  if (plain8(p)) {
    k = 8;
    if (plain8(p + 8)) return 16;
  }
  while (plain(p[k])) ++k;
  return k;
#endif
}

// ---- writing ---------------------------------------------------------------

// The text being written, in a buffer sized from an estimate up front: a
// multi-megabyte text grown step by step costs more than the writing.
class Out {
 public:
  explicit Out(std::size_t expected) { grow(expected); }
  // Room for `k` more bytes from the end of what is written.
  char* room(std::size_t k) {
    if (n_ + k > text_.size()) grow(std::max(text_.size() * 2, n_ + k));
    return text_.data() + n_;
  }
  void written_to(const char* p) { n_ = static_cast<std::size_t>(p - text_.data()); }
  void append(const char* p, std::size_t k) {
    std::memcpy(room(k), p, k);
    n_ += k;
  }
  void push(char c) {
    *room(1) = c;
    ++n_;
  }
  std::size_t size() const { return n_; }
  void truncate(std::size_t k) { n_ = k; }
  std::string take() && {
    text_.resize(n_);
    return std::move(text_);
  }

 private:
  // Bytes past `n_` are written before they are read; filling them first
  // would be one more pass over megabytes.
  void grow(std::size_t size) {
    text_.resize_and_overwrite(size, [](char*, std::size_t n) { return n; });
  }

  std::string text_;
  std::size_t n_ = 0;
};

// Bytes of the compact text, counting every string as if nothing in it
// needed an escape: a walk over the nodes only, not their bytes.
std::size_t estimated_size(const json& value) {
  std::size_t n = 0;
  std::vector<const json*> todo{&value};
  while (!todo.empty()) {
    const json* v = todo.back();
    todo.pop_back();
    switch (v->type()) {
      case json::value_t::object:
        n += 2;
        for (const auto& [key, member] : v->get_ref<const json::object_t&>()) {
          n += key.size() + 4;
          todo.push_back(&member);
        }
        break;
      case json::value_t::array:
        n += 2;
        for (const auto& element : v->get_ref<const json::array_t&>()) {
          n += 1;
          todo.push_back(&element);
        }
        break;
      case json::value_t::string: n += v->get_ref<const std::string&>().size() + 2; break;
      default: n += 24;
    }
  }
  return n;
}

char* put_escape(char* o, unsigned char c) {
  *o++ = '\\';
  switch (c) {
    case '"': *o++ = '"'; return o;
    case '\\': *o++ = '\\'; return o;
    case '\b': *o++ = 'b'; return o;
    case '\f': *o++ = 'f'; return o;
    case '\n': *o++ = 'n'; return o;
    case '\r': *o++ = 'r'; return o;
    case '\t': *o++ = 't'; return o;
    default: {
      static constexpr char hex[] = "0123456789abcdef";
      const char escaped[5] = {'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
      std::memcpy(o, escaped, 5);
      return o + 5;
    }
  }
}

void write_string(Out& out, const std::string& s) {
  const std::size_t start = out.size();
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  out.push('"');
  while (p < end) {
    const auto* stop = p + std::min<std::size_t>(static_cast<std::size_t>(end - p), 4096);
    // A byte becomes at most six ("\u001f"), a character may end three bytes
    // past `stop`, and the scan copies sixteen bytes at a time, past what it
    // keeps.
    char* o = out.room(6 * static_cast<std::size_t>(stop - p) + 3 + 16);
    while (p < stop) {
      if (stop - p >= 16) {
        const unsigned k = plain_run16(p);
        std::memcpy(o, p, 16);
        o += k;
        p += k;
        if (k == 16) continue;
      } else if (plain(*p)) {
        *o++ = static_cast<char>(*p++);
        continue;
      }
      const unsigned char c = *p;
      if (c >= 0x80) {
        const std::size_t n = base::utf8::sequence_length(p, end);
        if (n == 0) {
          // Rare: let the general writer replace the invalid bytes.
          out.truncate(start);
          const std::string replaced = json(s).dump(-1, ' ', false, json::error_handler_t::replace);
          out.append(replaced.data(), replaced.size());
          return;
        }
        std::memcpy(o, p, n);
        o += n;
        p += n;
        continue;
      }
      o = put_escape(o, c);
      ++p;
    }
    out.written_to(o);
  }
  out.push('"');
}

template <class Int>
void write_integer(Out& out, Int v) {
  char buffer[24];
  const auto [ptr, ec] = std::to_chars(buffer, buffer + sizeof buffer, v);
  out.append(buffer, static_cast<std::size_t>(ptr - buffer));
}

struct Frame {
  const json* node;
  json::object_t::const_iterator member;
  json::array_t::const_iterator element;
  bool first = true;
};

// Iterative, so a deeply nested value cannot exhaust the stack.
void write_value(Out& out, const json& value) {
  std::vector<Frame> stack;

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
      case json::value_t::string: write_string(out, v.get_ref<const std::string&>()); return;
      case json::value_t::boolean:
        if (v.get<bool>()) {
          out.append("true", 4);
        } else {
          out.append("false", 5);
        }
        return;
      case json::value_t::null: out.append("null", 4); return;
      case json::value_t::number_integer: write_integer(out, v.get<std::int64_t>()); return;
      case json::value_t::number_unsigned: write_integer(out, v.get<std::uint64_t>()); return;
      default: {
        // Floating point (and the binary kind, which JSON text never holds):
        // the general writer's formatting.
        const std::string text = v.dump(-1, ' ', false, json::error_handler_t::replace);
        out.append(text.data(), text.size());
        return;
      }
    }
  };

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
  explicit FastReader(std::string_view text, RepeatedKeys keys = RepeatedKeys::keep_last)
      : p_(reinterpret_cast<const unsigned char*>(text.data())), end_(p_ + text.size()), keys_(keys) {}

  // Whether the last `run` stopped at a key named twice in one object.
  bool repeated() const { return repeated_; }

  // The value, or none when the fast path does not take the text.
  std::optional<json> run() { return walk<true>(); }
  // Whether the fast path takes the text, walked without building anything:
  // strings are only scanned.
  bool check() { return walk<false>().has_value(); }
  // `check`, nesting at most `max_depth` deep, telling `member` each member
  // of a top-level object as it is passed.
  bool scan(std::size_t max_depth, const std::function<void(MemberText)>& member) {
    max_depth_ = max_depth;
    member_ = &member;
    return walk<false>().has_value();
  }

 private:
  template <bool Build>
  std::optional<json> walk() {
    json root;
    struct Level {
      json* node;
      bool object;
      std::string key;
    };
    std::vector<Level> levels;
    // Most texts nest a few levels deep: one allocation, not one per level.
    levels.reserve(16);
    // The member of a top-level object being read, for `member_`.
    std::string_view top_key;
    const unsigned char* top_value = nullptr;
    const auto at_top_member = [&] { return member_ && levels.size() == 1 && levels.front().object; };

    const auto place = [&](json&& v) -> json* {
      if constexpr (!Build) return nullptr;
      if (levels.empty()) {
        root = std::move(v);
        return &root;
      }
      Level& level = levels.back();
      if (level.object) {
        // A repeated key keeps the last value, as the general reader does,
        // unless the caller refuses it.
        auto& members = level.node->template get_ref<json::object_t&>();
        if (keys_ == RepeatedKeys::refuse && members.contains(level.key)) {
          repeated_ = true;
          return nullptr;
        }
        auto it = members.insert_or_assign(members.end(), std::move(level.key), std::move(v));
        return &it->second;
      }
      auto& elements = level.node->template get_ref<json::array_t&>();
      elements.push_back(std::move(v));
      return &elements.back();
    };

    while (true) {
      if (repeated_) return std::nullopt;
      skip_space();
      if (p_ >= end_) return std::nullopt;
      if (at_top_member()) top_value = p_;
      const unsigned char c = *p_;
      // Deeper than the limit: left to the general path, which refuses it
      // (the same count as `base::nested_deeper_than`: every container,
      // empty ones too, inside its enclosing ones).
      if ((c == '{' || c == '[') && levels.size() >= max_depth_) return std::nullopt;
      if (c == '{') {
        ++p_;
        json* node = Build ? place(json::object()) : nullptr;
        skip_space();
        if (p_ < end_ && *p_ == '}') {
          ++p_;
        } else {
          levels.push_back(Level{node, true, {}});
          if (!member_key<Build>(levels.back().key, at_top_member() ? &top_key : nullptr)) return std::nullopt;
          continue;
        }
      } else if (c == '[') {
        ++p_;
        json* node = Build ? place(json::array()) : nullptr;
        skip_space();
        if (p_ < end_ && *p_ == ']') {
          ++p_;
        } else {
          levels.push_back(Level{node, false, {}});
          continue;
        }
      } else if (c == '"') {
        if constexpr (Build) {
          std::string s;
          if (!string(s)) return std::nullopt;
          place(json(std::move(s)));
        } else if (!skip_string()) {
          return std::nullopt;
        }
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
        auto n = number();
        if (!n) return std::nullopt;
        place(std::move(*n));
      }

      if (repeated_) return std::nullopt;
      // The value is complete: close what ends here, find the next value.
      while (true) {
        if (top_value && at_top_member()) {
          (*member_)(MemberText{top_key, std::string_view(reinterpret_cast<const char*>(top_value),
                                                          static_cast<std::size_t>(p_ - top_value))});
          top_value = nullptr;
        }
        skip_space();
        if (levels.empty()) {
          if (p_ != end_) return std::nullopt;
          return root;
        }
        if (p_ >= end_) return std::nullopt;
        Level& level = levels.back();
        if (*p_ == ',') {
          ++p_;
          if (level.object && !member_key<Build>(level.key, at_top_member() ? &top_key : nullptr)) return std::nullopt;
          break;
        }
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

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size()) return false;
    if (std::memcmp(p_, word.data(), word.size()) != 0) return false;
    p_ += word.size();
    return true;
  }

  // A checking walk keeps no key, only its text in `raw` when asked.
  template <bool Build>
  bool member_key(std::string& key, std::string_view* raw = nullptr) {
    skip_space();
    if (p_ >= end_ || *p_ != '"') return false;
    const unsigned char* start = p_ + 1;
    if constexpr (Build) {
      key.clear();
      if (!string(key)) return false;
    } else if (!skip_string()) {
      return false;
    }
    if (raw) *raw = std::string_view(reinterpret_cast<const char*>(start), static_cast<std::size_t>(p_ - 1 - start));
    skip_space();
    if (p_ >= end_ || *p_ != ':') return false;
    ++p_;
    return true;
  }

  static int hex(unsigned char c) { return base::ascii::hex_value(static_cast<char>(c)); }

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

  static char* put_utf8(char* o, std::uint32_t cp) {
    if (cp < 0x80) {
      *o++ = static_cast<char>(cp);
    } else if (cp < 0x800) {
      *o++ = static_cast<char>(0xC0 | (cp >> 6));
      *o++ = static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      *o++ = static_cast<char>(0xE0 | (cp >> 12));
      *o++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      *o++ = static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      *o++ = static_cast<char>(0xF0 | (cp >> 18));
      *o++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      *o++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      *o++ = static_cast<char>(0x80 | (cp & 0x3F));
    }
    return o;
  }

  // p_ at the opening quote: past the closing one when `string` would take
  // the string, in one pass that writes nothing.
  bool skip_string() {
    ++p_;
    char* nowhere = nullptr;
    return unescape<false>(nowhere, end_);
  }

  // Bytes from p_ (just inside a string) to its closing quote: the first
  // quote after an even run of backslashes. The end of the text when there
  // is none.
  std::size_t string_span() const {
    const unsigned char* q = p_;
    while (true) {
      q = static_cast<const unsigned char*>(std::memchr(q, '"', static_cast<std::size_t>(end_ - q)));
      if (!q) return static_cast<std::size_t>(end_ - p_);
      const unsigned char* b = q;
      while (b > p_ && b[-1] == '\\') --b;
      if ((q - b) % 2 == 0) return static_cast<std::size_t>(q - p_);
      ++q;
    }
  }

  // p_ at the opening quote. The value is written straight into `out`,
  // sized once: an escape never writes more bytes than it reads, so the
  // string's span in the text bounds it.
  bool string(std::string& out) {
    ++p_;
    const std::size_t span = string_span();
    const unsigned char* stop = p_ + span;
    bool closed = false;
    out.resize_and_overwrite(span, [&](char* begin, std::size_t) -> std::size_t {
      char* o = begin;
      closed = unescape(o, stop);
      return closed ? static_cast<std::size_t>(o - begin) : 0;
    });
    return closed;
  }

  // The string's characters from p_ (just inside it) to its closing quote,
  // written to `o` when `Write`, and p_ past the quote; false when the
  // string is not sound. Writing, `stop` must be the closing quote: nothing
  // is written for bytes from there on, so the output stays inside the
  // span. Only reading, it is the end of the text.
  template <bool Write = true>
  bool unescape(char*& o, const unsigned char* stop) {
    while (true) {
      if (stop - p_ >= 16) {
        const unsigned k = plain_run16(p_);
        if constexpr (Write) {
          std::memcpy(o, p_, 16);
          o += k;
        }
        p_ += k;
        if (k == 16) continue;
      } else if (p_ < stop && plain(*p_)) {
        if constexpr (Write) *o++ = static_cast<char>(*p_);
        ++p_;
        continue;
      }
      if (p_ >= stop) {
        if (p_ != stop || p_ >= end_ || *p_ != '"') return false;
        ++p_;
        return true;
      }
      const unsigned char c = *p_;
      // Writing, the first quote not escaped is `stop` itself.
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c >= 0x80) {
        const std::size_t n = base::utf8::sequence_length(p_, end_);
        if (n == 0) return false;
        if constexpr (Write) {
          std::memcpy(o, p_, n);
          o += n;
        }
        p_ += n;
        continue;
      }
      if (c < 0x20) return false;
      const auto cp = escape();
      if (!cp) return false;
      if constexpr (Write) o = put_utf8(o, *cp);
    }
  }

  // p_ at the backslash of an escape inside a string: past the escape, and
  // the character it stands for (a surrogate pair is one escape).
  [[gnu::always_inline]] std::optional<std::uint32_t> escape() {
    ++p_;  // the backslash
    if (p_ >= end_) return std::nullopt;
    switch (*p_++) {
      case '"': return '"';
      case '\\': return '\\';
      case '/': return '/';
      case 'b': return '\b';
      case 'f': return '\f';
      case 'n': return '\n';
      case 'r': return '\r';
      case 't': return '\t';
      case 'u': {
        auto cp = hex4();
        if (!cp || (*cp >= 0xDC00 && *cp <= 0xDFFF)) return std::nullopt;
        if (*cp >= 0xD800 && *cp <= 0xDBFF) {
          if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return std::nullopt;
          p_ += 2;
          auto low = hex4();
          if (!low || *low < 0xDC00 || *low > 0xDFFF) return std::nullopt;
          *cp = 0x10000 + ((*cp - 0xD800) << 10) + (*low - 0xDC00);
        }
        return cp;
      }
      default: return std::nullopt;
    }
  }

  static bool digit(unsigned char c) { return c >= '0' && c <= '9'; }

  std::optional<json> number() {
    const unsigned char* start = p_;
    const bool negative = *p_ == '-';
    if (negative) ++p_;
    if (p_ >= end_) return std::nullopt;
    if (*p_ == '0') {
      ++p_;
    } else if (*p_ >= '1' && *p_ <= '9') {
      while (p_ < end_ && digit(*p_)) ++p_;
    } else {
      return std::nullopt;
    }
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
    const auto r = std::from_chars(first, last, d);
    // Out of range (overflow or underflow) is left to the general reader.
    if (r.ec != std::errc() || r.ptr != last) return std::nullopt;
    return json(d);
  }

  const unsigned char* p_;
  const unsigned char* end_;
  RepeatedKeys keys_;
  bool repeated_ = false;
  std::size_t max_depth_ = base::max_json_depth;
  const std::function<void(MemberText)>* member_ = nullptr;
};

}  // namespace

std::string error_text(const json::exception& e) {
  // nlohmann prefixes its messages with "[json.exception.<kind>.<id>] ".
  std::string text = e.what();
  if (text.starts_with("[json.exception.")) {
    const auto close = text.find("] ");
    if (close != std::string::npos) text.erase(0, close + 2);
  }
  return text;
}

std::string write(const json& value) {
  const std::size_t expected = estimated_size(value);
  // Conversation text needs an escape every few dozen bytes.
  Out out(expected + expected / 16 + 64);
  write_value(out, value);
  return std::move(out).take();
}

std::expected<json, FastRefusal> read_fast(std::string_view text, RepeatedKeys keys) {
  FastReader reader(text, keys);
  if (auto value = reader.run()) return std::move(*value);
  return std::unexpected(reader.repeated() ? FastRefusal::duplicate_key : FastRefusal::not_taken);
}

std::expected<void, std::string> check(std::string_view text) {
  // The fast path keeps to the depth limit itself; no pass before it.
  if (FastReader(text).check()) return {};
  // The rest is decided (and any error worded) as `read` does.
  QV_TRY_VOID(read(text));
  return {};
}

bool scan(std::string_view text, std::size_t max_depth, const std::function<void(MemberText)>& member) {
  return FastReader(text).scan(std::min(max_depth, base::max_json_depth), member);
}

std::expected<json, std::string> read(std::string_view text) {
  // Copying, converting or writing a value deeper than the limit recurses
  // once per level: the fast path stops at the limit, and for the general
  // reader such a row is refused before anything is built.
  if (auto fast = FastReader(text).run()) return std::move(*fast);
  if (base::nested_deeper_than(text)) return std::unexpected("stored JSON " + std::string(base::json_too_deep_text));
  // Whatever the fast path does not take (a byte-order mark, numbers out of
  // range, malformed text) goes to the general reader, which decides and
  // words the error.
  try {
    return json::parse(text.begin(), text.end());
  } catch (const json::exception& e) {
    return std::unexpected(error_text(e));
  }
}

}  // namespace quorvane_lib::base::json_text
