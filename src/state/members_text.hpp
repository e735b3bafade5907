#pragma once
// The top-level members of a JSON text (an object or an array) with the
// place where each value ends, for a reader that must name the line and
// column of the member it refuses and see a key given twice: the stored
// settings row. Driven by the JSON layer's SAX parser.

#include <algorithm>
#include <cstddef>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "state/errors.hpp"

namespace quorvane_lib::state::members_text {

using nlohmann::json;

enum class Shape { object, array, other };

// An input iterator that records how far the JSON reader has read, so the
// handler below can tell where each value ended.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator(const char* p, const char** cursor) : p_(p), cursor_(cursor) {}
  reference operator*() const { return *p_; }
  CountingIterator& operator++() {
    ++p_;
    *cursor_ = p_;
    return *this;
  }
  CountingIterator operator++(int) {
    auto before = *this;
    ++*this;
    return before;
  }
  friend bool operator==(const CountingIterator& a, const CountingIterator& b) { return a.p_ == b.p_; }

 private:
  const char* p_;
  const char** cursor_;
};

// Builds the top-level members of a JSON text with the offset where each
// value ends, and stops at the first duplicate of a key that `tracked`
// accepts (the JSON value type would silently keep only the last one).
class Reader {
 public:
  Reader(std::string_view text, const char** cursor, std::function<bool(std::string_view)> tracked)
      : text_(text), cursor_(cursor), tracked_(std::move(tracked)) {}

  struct Entry {
    std::string key;
    json value;
    std::size_t end = 0;
    bool complete = false;
  };

  Shape shape = Shape::other;
  bool have_top = false;
  json top;  // the whole value when it is neither an object nor an array
  std::size_t top_end = 0;
  std::vector<Entry> entries;
  std::optional<std::pair<std::string, std::size_t>> duplicate;
  std::optional<std::string> syntax;

  bool null() { return put(json(nullptr), offset()); }
  bool boolean(bool v) { return put(json(v), offset()); }
  bool number_integer(json::number_integer_t v) { return put(json(v), number_end()); }
  bool number_unsigned(json::number_unsigned_t v) { return put(json(v), number_end()); }
  bool number_float(json::number_float_t v, const json::string_t&) { return put(json(v), number_end()); }
  bool string(json::string_t& v) { return put(json(std::move(v)), offset()); }
  bool binary(json::binary_t&) { return true; }

  bool start_object(std::size_t) { return open(json::object(), Shape::object); }
  bool start_array(std::size_t) { return open(json::array(), Shape::array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(json::string_t& k) {
    if (open_.empty()) {
      if (tracked_(k)) {
        for (const auto& e : entries) {
          if (e.key == k) {
            duplicate.emplace(k, offset());
            return false;
          }
        }
      }
      entries.push_back(Entry{std::move(k), json(), 0, false});
      return true;
    }
    open_.back().key = std::move(k);
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    syntax = err(e);
    return false;
  }

  // "at line <l> column <c>" of the byte offset `end`.
  std::string position(std::size_t end) const {
    end = std::min(end, text_.size());
    std::size_t line = 1, line_start = 0;
    for (std::size_t i = 0; i < end; ++i) {
      if (text_[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
    }
    return " at line " + std::to_string(line) + " column " + std::to_string(end - line_start);
  }

 private:
  struct Open {
    json* container;
    std::string key;
  };

  std::size_t offset() const { return static_cast<std::size_t>(*cursor_ - text_.data()); }

  // The reader looks one character past a number before it reports it.
  std::size_t number_end() const {
    std::size_t end = offset();
    if (end > 0) {
      const char c = text_[end - 1];
      const bool number_char = (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
      if (!number_char) --end;
    }
    return end;
  }

  json* insert(json value) {
    auto& parent = open_.back();
    if (parent.container->is_array()) {
      parent.container->push_back(std::move(value));
      return &parent.container->back();
    }
    auto& slot = (*parent.container)[parent.key];
    slot = std::move(value);
    return &slot;
  }

  bool put(json value, std::size_t end) {
    if (!in_top_) {
      have_top = true;
      shape = Shape::other;
      top = std::move(value);
      top_end = end;
      return true;
    }
    if (!open_.empty()) {
      insert(std::move(value));
      return true;
    }
    if (shape == Shape::array) entries.push_back(Entry{});
    entries.back().value = std::move(value);
    entries.back().end = end;
    entries.back().complete = true;
    return true;
  }

  bool open(json empty, Shape kind) {
    if (!in_top_) {
      in_top_ = true;
      have_top = true;
      shape = kind;
      return true;
    }
    json* container;
    if (!open_.empty()) {
      container = insert(std::move(empty));
    } else {
      if (shape == Shape::array) entries.push_back(Entry{});
      entries.back().value = std::move(empty);
      container = &entries.back().value;
    }
    open_.push_back(Open{container, {}});
    return true;
  }

  bool close() {
    if (open_.empty()) {
      in_top_ = false;
      top_end = offset();
      return true;
    }
    open_.pop_back();
    if (open_.empty()) {
      entries.back().end = offset();
      entries.back().complete = true;
    }
    return true;
  }

  std::string_view text_;
  const char** cursor_;
  bool in_top_ = false;
  std::vector<Open> open_;
  std::function<bool(std::string_view)> tracked_;
};

}  // namespace quorvane_lib::state::members_text
