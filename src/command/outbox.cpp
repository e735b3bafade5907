#include "command/outbox.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "base/large_buffer.hpp"
#include "base/utf8.hpp"
#include "platform/sealed_file.hpp"

namespace quorvane_lib::command {

namespace {

std::string write(const nlohmann::ordered_json& message) {
  return message.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

// Whether none of the eight bytes at p has its high bit set.
inline bool ascii8(const unsigned char* p) {
  std::uint64_t x;
  std::memcpy(&x, p, 8);
  return (x & 0x8080808080808080ULL) == 0;
}

void append_number(std::string& text, std::uint64_t number) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, number).ptr;
  text.append(digits, end);
}

void append_escape(std::string& out, char32_t unit) {
  static constexpr char hex[] = "0123456789abcdef";
  const char text[6] = {'\\',           'u', hex[(unit >> 12) & 0xF], hex[(unit >> 8) & 0xF], hex[(unit >> 4) & 0xF],
                        hex[unit & 0xF]};
  out.append(text, 6);
}

}  // namespace

void append_ascii_json(std::string& out, std::string_view json_text) {
  const auto* p = reinterpret_cast<const unsigned char*>(json_text.data());
  const auto* end = p + json_text.size();
  out.reserve(out.size() + json_text.size());
  while (p < end) {
    // Runs of ASCII, the bulk of any text, are copied whole.
    const auto* run = p;
    while (end - p >= 8 && ascii8(p)) p += 8;
    while (p < end && *p < 0x80) ++p;
    out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
    if (p == end) break;
    const std::size_t length = base::utf8::sequence_length(p, end);
    if (length == 0) {
      append_escape(out, 0xFFFD);
      ++p;
      continue;
    }
    char32_t code = length == 2 ? (p[0] & 0x1F) : length == 3 ? (p[0] & 0x0F) : (p[0] & 0x07);
    for (std::size_t k = 1; k < length; ++k) code = (code << 6) | (p[k] & 0x3F);
    if (code >= 0x10000) {
      code -= 0x10000;
      append_escape(out, 0xD800 + (code >> 10));
      append_escape(out, 0xDC00 + (code & 0x3FF));
    } else {
      append_escape(out, code);
    }
    p += length;
  }
}

void Outbox::set_wakeup(std::function<void()> wakeup) {
  bool pending;
  std::function<void()> wake;
  {
    std::lock_guard lock(mutex_);
    wakeup_ = std::move(wakeup);
    pending = !queue_.empty();
    wake = wakeup_;
  }
  if (pending && wake) wake();
}

void Outbox::set_flush(std::function<void()> flush) {
  std::lock_guard lock(mutex_);
  flush_ = std::move(flush);
}

void Outbox::flush() {
  std::function<void()> flush;
  {
    std::lock_guard lock(mutex_);
    flush = flush_;
  }
  if (flush) flush();
}

void Outbox::set_dropped(std::function<void(const nlohmann::ordered_json&)> dropped) {
  std::lock_guard lock(mutex_);
  dropped_ = std::move(dropped);
}

bool Outbox::admit(std::string_view generation) {
  std::lock_guard lock(mutex_);
  if (generation.empty() || generation == current_) return true;
  const std::string named(generation);
  if (retired_.contains(named)) return false;
  if (!current_.empty()) retired_.insert(std::move(current_));
  current_ = named;
  ++page_;
  return true;
}

void Outbox::page_loaded() {
  std::lock_guard lock(mutex_);
  if (!current_.empty()) retired_.insert(std::move(current_));
  current_.clear();
  ++page_;
}

// Messages that name no page (the shell's own script, callers from before
// generations) are not bound to one.
bool Outbox::live_locked(std::string_view generation) const { return generation.empty() || generation == current_; }

bool Outbox::live(std::string_view generation) {
  std::lock_guard lock(mutex_);
  return live_locked(generation);
}

void Outbox::enqueue(Queued queued) {
  std::function<void()> wake;
  {
    std::lock_guard lock(mutex_);
    if (queue_.empty()) wake = wakeup_;
    queue_.push_back(std::move(queued));
  }
  if (wake) wake();
}

void Outbox::report_dropped(const std::vector<std::string>& texts) {
  std::function<void(const nlohmann::ordered_json&)> report;
  {
    std::lock_guard lock(mutex_);
    report = dropped_;
  }
  if (!report) return;
  for (const auto& text : texts) report(nlohmann::ordered_json::parse(text, nullptr, false));
}

bool Outbox::push_paged(std::string_view generation, Queued queued, bool report, std::string_view in_room) {
  std::function<void()> wake;
  bool live = false;
  {
    std::lock_guard lock(mutex_);
    live = live_locked(generation);
    if (live) {
      if (queue_.empty()) wake = wakeup_;
      queued.page = generation.empty() ? 0 : page_;
      if (!in_room.empty()) {
        queued.room_at = room_.size();
        queued.room_size = in_room.size();
        room_ += in_room;
      }
      queue_.push_back(std::move(queued));
    }
  }
  if (live) {
    if (wake) wake();
    return true;
  }
  if (report) report_dropped({in_room.empty() ? queued.message.take_text() : std::string(in_room)});
  return false;
}

void Outbox::push(const nlohmann::ordered_json& message) { enqueue({write(message), 0}); }

std::string_view Outbox::text_of(const Queued& queued, std::string_view room) {
  if (queued.room_size > 0) return room.substr(queued.room_at, queued.room_size);
  return queued.message.text();
}

Outgoing Outbox::take_message(Queued& queued, std::string_view room) {
  if (queued.room_size > 0) return std::string(text_of(queued, room));
  return std::move(queued.message);
}

bool Outbox::continues(const Queued& last, const Queued& next) {
  return last.data_size > 0 && next.data_size > 0 && next.channel == last.channel && next.page == last.page &&
         next.index == last.index + 1;
}

Outgoing Outbox::run_message(std::span<Queued> run, std::string_view room) {
  const Queued& first = run.front();
  // The tail (the page load's name, the closing brace) is the same for all.
  const std::string_view tail = text_of(first, room).substr(first.data_at + first.data_size);
  std::size_t size = tail.size() + 80;
  for (const auto& queued : run) size += queued.data_size + 1;
  std::string text;
  text.reserve(size);
  text += "{\"kind\":\"channel_run\",\"channel\":";
  append_number(text, first.channel);
  text += ",\"index\":";
  append_number(text, first.index);
  text += ",\"data\":[";
  for (std::size_t k = 0; k < run.size(); ++k) {
    if (k) text += ',';
    text += text_of(run[k], room).substr(run[k].data_at, run[k].data_size);
  }
  text += ']';
  text += tail;
  return Outgoing(std::move(text));
}

std::vector<Outgoing> Outbox::drain_outgoing() {
  std::vector<Queued> taken;
  std::string room;
  std::uint64_t page = 0;
  bool reporting = false;
  {
    std::lock_guard lock(mutex_);
    taken.swap(queue_);
    room.swap(room_);
    queue_.swap(spare_queue_);
    room_.swap(spare_room_);
    page = page_;
    reporting = static_cast<bool>(dropped_);
  }
  // A page replaced between push and drain must not see the message either.
  std::vector<Outgoing> out;
  std::vector<std::string> dropped;
  out.reserve(taken.size());
  for (std::size_t i = 0; i < taken.size();) {
    Queued& first = taken[i];
    if (first.page != 0 && first.page != page) {
      if (reporting) dropped.push_back(take_message(first, room).take_text());
      ++i;
      continue;
    }
    std::size_t end = i + 1;
    while (end < taken.size() && continues(taken[end - 1], taken[end])) ++end;
    if (end - i > 1) {
      out.push_back(run_message(std::span(taken).subspan(i, end - i), room));
    } else {
      out.push_back(take_message(first, room));
    }
    i = end;
  }
  report_dropped(dropped);
  // The emptied queue and room go back for the next pushes; either grown
  // past a few megabytes by a burst is let go.
  constexpr std::size_t kept_room = std::size_t{4} << 20;
  taken.clear();
  room.clear();
  if (taken.capacity() * sizeof(Queued) > kept_room) std::vector<Queued>().swap(taken);
  if (room.capacity() > kept_room) std::string().swap(room);
  {
    std::lock_guard lock(mutex_);
    if (taken.capacity() > spare_queue_.capacity()) spare_queue_.swap(taken);
    if (room.capacity() > spare_room_.capacity()) spare_room_.swap(room);
  }
  return out;
}

std::vector<std::string> Outbox::drain() {
  std::vector<std::string> texts;
  for (auto& message : drain_outgoing()) texts.push_back(message.take_text());
  return texts;
}

namespace {

std::string part_key(std::string_view generation, std::uint64_t call) {
  return std::string(generation) + '\n' + std::to_string(call);
}

// The tail of a message written by hand: `tail`, then the page load it
// belongs to.
void close_message(std::string& text, std::string_view tail, std::string_view generation) {
  text += tail;
  if (!generation.empty()) {
    text += ",\"generation\":";
    // A page names its loads with letters, digits and dashes, which go as
    // they are; anything else is written by the general writer.
    if (std::all_of(generation.begin(), generation.end(),
                    [](unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; })) {
      text += '"';
      text += generation;
      text += '"';
    } else {
      text += write(nlohmann::ordered_json(generation));
    }
  }
  text += '}';
}

// Room for `bytes` of JSON text written in ASCII into `text`: letters past
// ASCII grow as they are escaped; most text has few.
void reserve_ascii(std::string& text, std::size_t bytes) {
  base::reserve_large(text, text.size() + bytes + bytes / 8 + 128);
}

// Where the JSON text a message was written around lies in its text.
struct Placed {
  std::size_t at;
  std::size_t size;
};

// A message written by hand around JSON text the program holds already:
// after its head in `text`, that text in ASCII, `tail`, then the page load
// it belongs to.
Placed append_around(std::string& text, std::string_view json_text, std::string_view tail,
                     std::string_view generation) {
  reserve_ascii(text, json_text.size() + generation.size());
  const std::size_t at = text.size();
  append_ascii_json(text, json_text);
  const Placed placed{at, text.size() - at};
  close_message(text, tail, generation);
  return placed;
}

std::string around(std::string head, std::string_view json_text, std::string_view tail, std::string_view generation) {
  append_around(head, json_text, tail, generation);
  return head;
}

// How much of a part's text is held at a time on its way into its file:
// little enough to stay in the cache, enough for each write to move a long
// run.
constexpr std::size_t part_chunk_bytes = std::size_t{256} << 10;

// JSON text written in ASCII into a file through one small buffer, the
// writing thread's own, used again for every part it writes.
class AsciiFile {
 public:
  explicit AsciiFile(int fd) : fd_(fd), buffer_(thread_buffer()) { buffer_.clear(); }
  AsciiFile(const AsciiFile&) = delete;
  AsciiFile& operator=(const AsciiFile&) = delete;

  // Text that is ASCII already.
  void put(std::string_view ascii) {
    buffer_ += ascii;
    if (buffer_.size() >= part_chunk_bytes) spill();
  }
  // JSON text as `append_ascii_json` writes it, a run at a time, each run
  // cut before a byte that begins a character (or within a run of bytes
  // that no character can hold), so it comes out as the whole would.
  void put_json(std::string_view json_text) {
    while (!json_text.empty()) {
      const std::size_t cut = base::utf8::cut_before(json_text, part_chunk_bytes);
      append_ascii_json(buffer_, json_text.substr(0, cut));
      json_text.remove_prefix(cut);
      if (buffer_.size() >= part_chunk_bytes) spill();
    }
  }
  // The bytes written in all; none once a write failed.
  std::optional<std::size_t> finish() {
    spill();
    if (!written_) return std::nullopt;
    return written_;
  }

 private:
  static std::string& thread_buffer() {
    thread_local std::string buffer;
    return buffer;
  }
  void spill() {
    if (written_ && platform::sealed_file::append(fd_, buffer_)) {
      *written_ += buffer_.size();
    } else {
      written_.reset();
    }
    buffer_.clear();
  }

  int fd_;
  std::string& buffer_;
  std::optional<std::size_t> written_{0};
};

// A part written straight into a sealed file of its own, as the page
// helper reads a batch of it alone, so that tens of megabytes of them never
// sit in memory on this side; as a text when no file can be had.
Outgoing part_message(std::uint64_t call, std::span<const std::string_view> items, std::string_view generation) {
  const std::string head = "{\"kind\":\"part\",\"id\":" + std::to_string(call) + ",\"value\":[";
  std::string tail;
  close_message(tail, "]", generation);
  if (const int fd = platform::sealed_file::create("quorvane-part"); fd >= 0) {
    AsciiFile file(fd);
    file.put("[");
    file.put(head);
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i) file.put(",");
      file.put_json(items[i]);
    }
    file.put(tail);
    file.put(std::string_view("]", 2));
    if (const auto bytes = file.finish(); bytes && platform::sealed_file::seal(fd))
      return Outgoing::from_file(fd, *bytes);
    close(fd);
  }
  std::string text = head;
  std::size_t bytes = 0;
  for (const auto item : items) bytes += item.size() + 1;
  reserve_ascii(text, bytes);
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) text += ',';
    append_ascii_json(text, items[i]);
  }
  return text + tail;
}

}  // namespace

void Outbox::answer(std::string_view generation, std::uint64_t call, Result result) {
  std::size_t parts = 0;
  {
    std::lock_guard lock(mutex_);
    if (const auto it = parts_.find(part_key(generation, call)); it != parts_.end()) {
      parts = it->second;
      parts_.erase(it);
    }
  }
  std::string text;
  if (const auto* written = result ? std::get_if<WrittenJson>(&*result) : nullptr) {
    // Around the value's own text, keys as below.
    text = around("{\"kind\":\"answer\",\"id\":" + std::to_string(call) + ",\"ok\":true,\"value\":", written->text(),
                  parts > 0 ? ",\"parts\":" + std::to_string(parts) : std::string(), generation);
  } else {
    nlohmann::ordered_json message = {{"kind", "answer"}, {"id", call}, {"ok", result.has_value()}};
    if (result) {
      message["value"] = std::get<nlohmann::ordered_json>(std::move(*result));
      if (parts > 0) message["parts"] = parts;
    } else {
      message["error"] = std::move(result.error());
    }
    if (!generation.empty()) message["generation"] = generation;
    text = write(message);
  }
  push_paged(generation, {std::move(text)}, true);
}

void Outbox::answer_part(std::string_view generation, std::uint64_t call, std::span<const std::string_view> items) {
  if (!push_paged(generation, {part_message(call, items, generation)}, true)) return;
  std::lock_guard lock(mutex_);
  ++parts_[part_key(generation, call)];
}

bool Outbox::channel(std::string_view generation, std::uint64_t channel, std::uint64_t index, Answer data) {
  if (const auto* written = std::get_if<WrittenJson>(&data)) {
    // Around the text as it came, keys as below: a relayed event is written
    // out once, by the service that sent it.
    // Thousands a second while a model streams: the text is made in one
    // room, its head included, the writing thread's own (used again for
    // every message), and copied into the queue's.
    thread_local std::string text;
    text.clear();
    text += "{\"kind\":\"channel\",\"channel\":";
    append_number(text, channel);
    text += ",\"index\":";
    append_number(text, index);
    text += ",\"data\":";
    const auto data = append_around(text, written->text(), {}, generation);
    const bool queued = push_paged(generation, {{}, 0, channel, index, data.at, data.size}, false, text);
    // A rare long event leaves no long room behind.
    if (text.capacity() > part_chunk_bytes) std::string().swap(text);
    return queued;
  }
  nlohmann::ordered_json message = {{"kind", "channel"},
                                    {"channel", channel},
                                    {"index", index},
                                    {"data", std::get<nlohmann::ordered_json>(std::move(data))}};
  if (!generation.empty()) message["generation"] = generation;
  return push_paged(generation, {write(message)}, false);
}

void Outbox::event(std::string_view name, nlohmann::ordered_json payload) {
  push({{"kind", "event"}, {"event", name}, {"payload", std::move(payload)}});
}

}  // namespace quorvane_lib::command
