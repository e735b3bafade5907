#pragma once
// Code search over the workspace: the lines that contain a literal byte
// string, in walk order. Built for speed with the same answer as a plain
// line-by-line scan: each file is searched as one buffer, matches are
// mapped to their lines afterwards, and files are read ahead on a few
// threads while the answer is put together in walk order.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/large_buffer.hpp"

namespace quorvane_lib::workspace {

inline constexpr std::size_t search_hit_limit = 100;
inline constexpr std::size_t search_file_limit = 250'000;  // bytes; larger files are not searched
inline constexpr std::size_t hit_text_limit = 400;         // Unicode scalar values of a hit's text
inline constexpr std::string_view readers_text = "Code search could not start its reader threads.";

// One hit; its path and text are views into the `SearchHits` that holds it.
struct SearchHit {
  std::size_t line = 0;   // from 1
  std::string_view path;  // relative to the root, "/" between components
  std::string_view text;  // the line without its break, cut to 400 characters

  bool operator==(const SearchHit&) const = default;
};

// Where hits are kept: each searching thread's first, small block, then
// blocks of huge pages.
struct HitBlocks {
  std::vector<std::unique_ptr<char[]>> small;
  std::vector<base::HugeBlock> large;
};

// The hits in walk order, file by file. The hits, their paths and texts
// sit in a few large blocks the answer owns (a large answer costs a few
// allocations, not two per hit); a hit's path and text view them. Moved,
// never copied (a copy's views would point into the original).
class SearchHits {
 public:
  using Files = std::vector<std::span<const SearchHit>>;

  class iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = SearchHit;
    using difference_type = std::ptrdiff_t;
    using pointer = const SearchHit*;
    using reference = const SearchHit&;

    iterator() = default;
    iterator(Files::const_iterator file, std::size_t hit) : file_(file), hit_(hit) {}
    reference operator*() const { return (*file_)[hit_]; }
    pointer operator->() const { return &(*file_)[hit_]; }
    iterator& operator++() {
      if (++hit_ == file_->size()) {
        ++file_;
        hit_ = 0;
      }
      return *this;
    }
    iterator operator++(int) {
      iterator before = *this;
      ++*this;
      return before;
    }
    bool operator==(const iterator&) const = default;

   private:
    Files::const_iterator file_;
    std::size_t hit_ = 0;
  };

  SearchHits() = default;
  // The first `limit` hits of `files` (each with at least one hit), which
  // sit in `blocks`.
  SearchHits(HitBlocks blocks, Files files, std::size_t limit);
  SearchHits(SearchHits&&) noexcept = default;
  SearchHits& operator=(SearchHits&&) noexcept = default;
  SearchHits(const SearchHits&) = delete;
  SearchHits& operator=(const SearchHits&) = delete;

  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  iterator begin() const noexcept { return {files_.begin(), 0}; }
  iterator end() const noexcept { return {files_.end(), 0}; }
  bool operator==(const SearchHits& other) const;

 private:
  HitBlocks blocks_;
  Files files_;
  std::size_t size_ = 0;
};

struct SearchOptions {
  // Hits after which the search stops (the tool's answer holds 100; a
  // comparison with another searcher lifts it).
  std::size_t hit_limit = search_hit_limit;
  // Threads that read and search files ahead of the one that walks and
  // puts the answer together; 0 searches on the calling thread only.
  unsigned readers = 3;
};

// Where `query` (at least one byte) occurs in one file's text, one entry per
// line: the text split at each line feed, a carriage return before it
// dropped, a final line feed starting no empty line. At most `limit` lines;
// `found` gets the 1-based line number and the whole line.
void matching_lines(std::string_view text, std::string_view query, std::size_t limit,
                    const std::function<void(std::size_t line, std::string_view text)>& found);

// The first `limit` Unicode scalar values of valid UTF-8 text.
std::string_view first_chars(std::string_view text, std::size_t limit);

// The files of `source_files(root)` in walk order, each at most 250,000
// bytes and valid UTF-8 (any other file is passed over whole), and in them
// the lines holding `query`, until `hit_limit` hits are found. Fails only
// when the reader threads cannot be started.
std::expected<SearchHits, std::string> search(const std::filesystem::path& root, std::string_view query,
                                              const SearchOptions& options = {});

nlohmann::json to_json(const SearchHits& hits);

}  // namespace quorvane_lib::workspace
