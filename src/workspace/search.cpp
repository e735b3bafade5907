#include "workspace/search.hpp"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <bit>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <system_error>
#include <thread>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/large_buffer.hpp"
#include "base/utf8.hpp"
#include "workspace/walk.hpp"

namespace quorvane_lib::workspace {

namespace {

constexpr std::size_t npos = std::string_view::npos;

// How common a byte is in source text, roughly (higher is more common):
// the finder anchors on the two rarest bytes of the query, so it stops at
// few places that cannot be a match.
int commonness(unsigned char b) {
  if (b == ' ' || b == 'e' || b == 't') return 60;
  if (b == '\n' || b == '\t') return 50;
  if (std::strchr("aoinsrlcdu", b) && b) return 45;
  if (std::strchr("hmpfgbyvw_", b) && b) return 40;
  if (std::strchr("()=;,.*/-\"#{}", b) && b) return 35;
  if (b >= '0' && b <= '9') return 30;
  if (b >= 'A' && b <= 'Z') return 25;
  if (std::strchr("kxjqz:<>[]&'!+|", b) && b) return 22;
  if (b < 0x80) return 15;
  return 10;
}

// Finds a fixed byte string: sixteen candidate positions at a time are
// tested on two anchor bytes, and only where both agree are the whole
// bytes compared.
class Finder {
 public:
  explicit Finder(std::string_view needle) : needle_(needle) {
    if (needle.size() < 2) return;
    std::size_t first = 0;
    for (std::size_t i = 1; i < needle.size(); ++i) {
      if (commonness(byte(i)) < commonness(byte(first))) first = i;
    }
    std::size_t second = first == 0 ? 1 : 0;
    for (std::size_t i = 0; i < needle.size(); ++i) {
      if (i != first && commonness(byte(i)) < commonness(byte(second))) second = i;
    }
    a_ = std::min(first, second);
    b_ = std::max(first, second);
  }

  std::string_view needle() const noexcept { return needle_; }

  // The first match starting at or after `from`, or npos.
  std::size_t find(std::string_view hay, std::size_t from) const noexcept {
    const std::size_t n = needle_.size();
    if (n == 0 || hay.size() < n || from > hay.size() - n) return npos;
    const char* h = hay.data();
    if (n == 1) {
      const void* hit = std::memchr(h + from, needle_[0], hay.size() - from);
      return hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - h) : npos;
    }
    const std::size_t last = hay.size() - n;  // the last possible start
    std::size_t s = from;
#if defined(__SSE2__)
    const __m128i va = _mm_set1_epi8(needle_[a_]);
    const __m128i vb = _mm_set1_epi8(needle_[b_]);
    for (; s + 16 <= last + 1; s += 16) {
      const __m128i ha = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h + s + a_));
      const __m128i hb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h + s + b_));
      auto mask =
          static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(ha, va), _mm_cmpeq_epi8(hb, vb))));
      while (mask) {
        const std::size_t at = s + static_cast<std::size_t>(std::countr_zero(mask));
        if (std::memcmp(h + at, needle_.data(), n) == 0) return at;
        mask &= mask - 1;
      }
    }
#endif
    for (; s <= last; ++s) {
      if (h[s + a_] == needle_[a_] && h[s + b_] == needle_[b_] && std::memcmp(h + s, needle_.data(), n) == 0) {
        return s;
      }
    }
    return npos;
  }

 private:
  unsigned char byte(std::size_t i) const { return static_cast<unsigned char>(needle_[i]); }
  std::string_view needle_;
  std::size_t a_ = 0, b_ = 0;
};

std::size_t count_line_feeds(const char* p, std::size_t size) {
  std::size_t count = 0;
  std::size_t i = 0;
#if defined(__SSE2__)
  // Each compare gives -1 per line feed; byte counters are subtracted into
  // for up to 255 blocks, then summed by the absolute-difference sum.
  const __m128i lf = _mm_set1_epi8('\n');
  const __m128i zero = _mm_setzero_si128();
  while (i + 16 <= size) {
    __m128i counters = zero;
    for (int blocks = 0; blocks < 255 && i + 16 <= size; ++blocks, i += 16) {
      const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      counters = _mm_sub_epi8(counters, _mm_cmpeq_epi8(block, lf));
    }
    const __m128i sums = _mm_sad_epu8(counters, zero);
    count += static_cast<std::size_t>(_mm_cvtsi128_si32(sums)) + static_cast<std::size_t>(_mm_extract_epi16(sums, 4));
  }
#endif
  for (; i < size; ++i) count += p[i] == '\n';
  return count;
}

bool valid_utf8(std::string_view text) {
  // Source text is mostly ASCII: skip it eight bytes at a time, and hand
  // the rest (from the first byte that is not ASCII, a character boundary)
  // to the UTF-8 check.
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + i, 8);
    if (word & 0x8080808080808080ULL) break;
  }
  while (i < text.size() && static_cast<unsigned char>(text[i]) < 0x80) ++i;
  return base::utf8::valid(text.substr(i));
}

// The lines of `text` holding the finder's needle (which has no line feed),
// starting from the match at `first`.
template <class Found>
void scan_lines(std::string_view text, const Finder& finder, std::size_t first, std::size_t limit, Found&& found) {
  const std::string_view q = finder.needle();
  const char* p = text.data();
  std::size_t line = 1;
  std::size_t counted = 0;  // line feeds before this offset are in `line`
  std::size_t from = 0;     // always the start of a line
  std::size_t at = first;
  std::size_t hits = 0;
  while (at != npos && hits < limit) {
    const void* before = at > from ? ::memrchr(p + from, '\n', at - from) : nullptr;
    const std::size_t start = before ? static_cast<std::size_t>(static_cast<const char*>(before) - p) + 1 : from;
    const void* after = std::memchr(p + at, '\n', text.size() - at);
    const std::size_t end = after ? static_cast<std::size_t>(static_cast<const char*>(after) - p) : text.size();
    // A carriage return before the line feed is not part of the line.
    const std::size_t content_end = after && end > start && p[end - 1] == '\r' ? end - 1 : end;
    bool hit = at + q.size() <= content_end;
    if (!hit && content_end > at + 1) {
      hit = finder.find(text.substr(0, content_end), at + 1) != npos;
    }
    line += count_line_feeds(p + counted, start - counted);
    counted = start;
    if (hit) {
      found(line, text.substr(start, content_end - start));
      ++hits;
    }
    if (!after) break;
    from = end + 1;
    at = finder.find(text, from);
  }
}

// Where one hit's text is in the file being searched.
struct Line {
  std::size_t line;
  std::size_t begin;
  std::size_t size;
};

// A searching thread's room for hits and their texts. The first block is
// small and mapped in with one call (a search of 100 hits needs no more);
// after it come blocks of huge pages, where a large answer is written at a
// tenth of the faults' cost of 4 KiB pages (see `base::HugeBlock`).
class HitRoom {
 public:
  // `size` bytes, aligned for a SearchHit.
  char* take(std::size_t size) {
    size = (size + alignof(SearchHit) - 1) / alignof(SearchHit) * alignof(SearchHit);
    if (size > left_) {
      if (blocks_.small.empty()) {
        const std::size_t block = std::max(size, first_block);
        blocks_.small.push_back(std::make_unique_for_overwrite<char[]>(block));
        free_ = blocks_.small.back().get();
        left_ = block;
        base::prefault(free_, block);
      } else {
        blocks_.large.emplace_back(std::max(size, large_block));
        free_ = blocks_.large.back().data();
        left_ = blocks_.large.back().size();
      }
    }
    char* at = free_;
    free_ += size;
    left_ -= size;
    return at;
  }

  HitBlocks& blocks() noexcept { return blocks_; }

 private:
  static constexpr std::size_t first_block = std::size_t{64} << 10;
  static constexpr std::size_t large_block = std::size_t{4} << 20;
  HitBlocks blocks_;
  char* free_ = nullptr;
  std::size_t left_ = 0;
};

// Reads and searches one walked file; its hits (none without) go into the
// room. `buffer` and `lines` are the searching thread's own, kept between
// files.
std::span<const SearchHit> search_file(const FileEntry& entry, std::string& buffer, std::vector<Line>& lines,
                                       const Finder& finder, std::size_t limit, HitRoom& room) {
  if (entry.read_into(buffer, search_file_limit) != FileEntry::Read::done) return {};
  const std::string_view text = buffer;
  const std::size_t first = finder.find(text, 0);
  // Only a file with a match needs its UTF-8 checked: a file that is not
  // text answers nothing either way.
  if (first == npos || !valid_utf8(text)) return {};
  lines.clear();
  std::size_t size = 0;
  scan_lines(text, finder, first, limit, [&](std::size_t line, std::string_view whole) {
    const std::string_view shown = first_chars(whole, hit_text_limit);
    lines.push_back(Line{line, static_cast<std::size_t>(shown.data() - text.data()), shown.size()});
    size += shown.size();
  });
  // Copied once the sizes are known: the hits, then the path and the texts.
  const std::string path = base::utf8::lossy(entry.relative());
  char* const held = room.take(lines.size() * sizeof(SearchHit) + path.size() + size);
  auto* const hits = reinterpret_cast<SearchHit*>(held);
  char* at = held + lines.size() * sizeof(SearchHit);
  std::memcpy(at, path.data(), path.size());
  const std::string_view held_path(at, path.size());
  at += path.size();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::memcpy(at, text.data() + lines[i].begin, lines[i].size);
    std::construct_at(hits + i, SearchHit{lines[i].line, held_path, std::string_view(at, lines[i].size)});
    at += lines[i].size;
  }
  return {hits, lines.size()};
}

// Every searcher's blocks, for the answer.
HitBlocks all_blocks(std::span<HitRoom> rooms) {
  HitBlocks blocks;
  for (HitRoom& room : rooms) {
    std::ranges::move(room.blocks().small, std::back_inserter(blocks.small));
    std::ranges::move(room.blocks().large, std::back_inserter(blocks.large));
  }
  return blocks;
}

SearchHits search_here(const std::filesystem::path& root, const Finder& finder, std::size_t limit) {
  HitRoom room;
  SearchHits::Files files;
  std::string buffer;
  std::vector<Line> lines;
  std::size_t count = 0;
  for (const FileEntry& entry : source_files(root)) {
    if (count >= limit) break;
    const std::span<const SearchHit> found = search_file(entry, buffer, lines, finder, limit - count, room);
    if (found.empty()) continue;
    count += found.size();
    files.push_back(found);
  }
  return SearchHits(all_blocks(std::span(&room, 1)), std::move(files), limit);
}

// The calling thread walks and publishes the files into slots, a chunk at
// a time; the readers claim chunks in walk order and search them. When the
// walk is a few chunks ahead of the readers, the calling thread searches a
// chunk itself instead of walking on, and once the walk is over it searches
// the rest beside them. Nobody waits for one particular file: each finished
// chunk is counted into the run of finished chunks from the start, and once
// that run holds enough hits the search stops. The answer is put together
// in walk order at the end.
//
// Each published file keeps its folder open until it is searched: a reader
// behind the walk would otherwise open the folder again from the root,
// component by component (a tenth of a threaded search's time). The walk's
// short lead bounds those descriptors.
class ReadAhead {
 public:
  ReadAhead(const Finder& finder, std::size_t limit, unsigned readers)
      : finder_(finder),
        limit_(limit),
        lead_(chunk * 2 * (std::size_t{readers} + 1)),
        found_(std::make_unique<std::span<const SearchHit>[]>(source_files_limit)),
        chunks_(std::make_unique<Chunk[]>((source_files_limit + chunk - 1) / chunk)),
        buffers_(readers + 1),
        lines_(readers + 1),
        rooms_(readers + 1) {
    threads_.reserve(readers);
    for (unsigned i = 1; i <= readers; ++i) {
      // A reader the system will not start (out of threads or memory) ends
      // the search: those already started are stopped and joined, and the
      // caller is told.
      try {
        threads_.emplace_back([this, i] { read(i); });
      } catch (const std::system_error& e) {
        failure_ = std::string(readers_text) + " (" + e.what() + ")";
        finish();
        return;
      }
    }
  }

  ~ReadAhead() { finish(); }

  std::expected<SearchHits, std::string> run(const std::filesystem::path& root) {
    if (failure_) return std::unexpected(*failure_);
    std::size_t count = 0;
    Walk walk = source_files(root);
    while (std::optional<FileEntry> entry = walk.next()) {
      entry->keep_folder();
      std::unique_ptr<Entries>& entries = chunks_[count / chunk].entries;
      if (!entries) entries = std::make_unique<Entries>();
      (*entries)[count % chunk] = std::move(entry);
      ++count;
      if (count % chunk != 0) continue;
      std::unique_lock lock(mutex_);
      published_ = count;
      more_.notify_one();
      while (!stop_ && published_ - claimed_ >= lead_) search_chunk(lock, 0);
      if (stop_) break;
    }
    {
      std::unique_lock lock(mutex_);
      published_ = count;
      over_ = true;
      more_.notify_all();
      work(lock, 0);
    }
    finish();

    SearchHits::Files files;
    for (std::size_t i = 0; i < count; ++i) {
      if (!found_[i].empty()) files.push_back(found_[i]);
    }
    return SearchHits(all_blocks(rooms_), std::move(files), limit_);
  }

 private:
  static constexpr std::size_t chunk = 16;

  // The files of a chunk from when they are walked until they are searched:
  // then the room goes back to the allocator and is the walk's again, so
  // a search touches little more memory than its lead (room for every file
  // at once cost faults at the start).
  using Entries = std::array<std::optional<FileEntry>, chunk>;

  struct Chunk {
    bool done = false;
    std::size_t hits = 0;
    std::unique_ptr<Entries> entries;
  };

  // Claims the next chunk (there is one) and searches it as searcher `me`.
  // Called and left with the lock held.
  void search_chunk(std::unique_lock<std::mutex>& lock, std::size_t me) {
    const std::size_t begin = claimed_;
    const std::size_t end = std::min(begin + chunk, published_);
    claimed_ = end;
    ++busy_;
    lock.unlock();
    std::size_t hits = 0;
    Chunk& claimed = chunks_[begin / chunk];
    for (std::size_t i = begin; i < end; ++i) {
      found_[i] = search_file(*(*claimed.entries)[i % chunk], buffers_[me], lines_[me], finder_, limit_, rooms_[me]);
      hits += found_[i].size();
    }
    claimed.entries.reset();  // with the folders' descriptors
    lock.lock();
    --busy_;
    done(begin / chunk, hits);
  }

  // Searches chunks while there are any to claim, as searcher `me` (0 for
  // the calling thread, which then waits until the chunks others claimed
  // are done). Called and left with the lock held.
  void work(std::unique_lock<std::mutex>& lock, std::size_t me) {
    const bool drain = me == 0;
    for (;;) {
      if (stop_) return;
      if (published_ - claimed_ >= chunk || (over_ && claimed_ < published_)) {
        search_chunk(lock, me);
        continue;
      }
      if (!drain) return;
      if (over_ && busy_ == 0) return;
      idle_.wait(lock);
    }
  }

  // Counts a finished chunk into the run of finished chunks from the start.
  void done(std::size_t index, std::size_t hits) {
    chunks_[index].done = true;
    chunks_[index].hits = hits;
    const std::size_t claimed_chunks = (claimed_ + chunk - 1) / chunk;
    while (finished_ < claimed_chunks && chunks_[finished_].done) {
      finished_hits_ += chunks_[finished_].hits;
      ++finished_;
    }
    if (finished_hits_ >= limit_) {
      stop_ = true;
      more_.notify_all();
    }
    if (busy_ == 0 || stop_) idle_.notify_all();
  }

  void read(std::size_t me) {
    std::unique_lock lock(mutex_);
    for (;;) {
      work(lock, me);
      if (stop_ || (over_ && claimed_ >= published_)) return;
      more_.wait(lock);
    }
  }

  void finish() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    more_.notify_all();
    for (std::thread& t : threads_) t.join();
    threads_.clear();
  }

  const Finder& finder_;
  std::size_t limit_;
  std::size_t lead_;                                     // files the walk may be ahead of the searchers
  std::unique_ptr<std::span<const SearchHit>[]> found_;  // by file, in walk order
  std::unique_ptr<Chunk[]> chunks_;
  std::mutex mutex_;
  std::condition_variable more_;  // for the readers: a chunk published, the walk's end, or stop
  std::condition_variable idle_;  // for the walking thread: a chunk done
  std::size_t published_ = 0;     // files
  std::size_t claimed_ = 0;       // files
  std::size_t busy_ = 0;          // chunks being searched
  std::size_t finished_ = 0;      // chunks done from the start
  std::size_t finished_hits_ = 0;
  bool over_ = false;
  bool stop_ = false;
  // One of each per searcher: the file being searched, its hits' places,
  // and the room the hits are kept in.
  std::vector<std::string> buffers_;
  std::vector<std::vector<Line>> lines_;
  std::vector<HitRoom> rooms_;
  std::vector<std::thread> threads_;
  std::optional<std::string> failure_;
};

}  // namespace

std::string_view first_chars(std::string_view text, std::size_t limit) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (chars == limit) return text.substr(0, i);
    ++chars;
  }
  return text;
}

void matching_lines(std::string_view text, std::string_view query, std::size_t limit,
                    const std::function<void(std::size_t, std::string_view)>& found) {
  if (query.empty() || query.find('\n') != npos) return;
  const Finder finder(query);
  const std::size_t first = finder.find(text, 0);
  if (first == npos) return;
  scan_lines(text, finder, first, limit, found);
}

SearchHits::SearchHits(HitBlocks blocks, Files files, std::size_t limit)
    : blocks_(std::move(blocks)), files_(std::move(files)) {
  for (std::size_t i = 0; i < files_.size(); ++i) {
    const std::size_t room = limit - size_;
    if (room == 0) {
      files_.resize(i);
      return;
    }
    files_[i] = files_[i].first(std::min(files_[i].size(), room));
    size_ += files_[i].size();
  }
}

bool SearchHits::operator==(const SearchHits& other) const {
  return size_ == other.size_ && std::equal(begin(), end(), other.begin());
}

std::expected<SearchHits, std::string> search(const std::filesystem::path& root, std::string_view query,
                                              const SearchOptions& options) {
  // A line never holds a line feed, so such a query matches nothing.
  if (query.empty() || query.find('\n') != npos || options.hit_limit == 0) return SearchHits();
  const Finder finder(query);
  if (options.readers == 0) return search_here(root, finder, options.hit_limit);
  ReadAhead ahead(finder, options.hit_limit, options.readers);
  return ahead.run(root);
}

nlohmann::json to_json(const SearchHits& hits) {
  nlohmann::json out = nlohmann::json::array();
  for (const SearchHit& h : hits) {
    out.push_back(nlohmann::json{{"line", h.line}, {"path", h.path}, {"text", h.text}});
  }
  return out;
}

}  // namespace quorvane_lib::workspace
