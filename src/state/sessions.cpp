#include "state/sessions.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/json_text.hpp"
#include "base/large_buffer.hpp"
#include "base/try.hpp"
#include "state/native.hpp"
#include "state/sql.hpp"

namespace quorvane_lib::state {

std::expected<void, std::string> session_save(Native& native, const nlohmann::json& session, std::int64_t updated) {
  if (!session.is_object()) return std::unexpected(std::string(session_id_missing_text));
  const auto id = session.find("id");
  if (id == session.end() || !id->is_string()) return std::unexpected(std::string(session_id_missing_text));

  // The untyped value keeps members in byte order at every depth, so the
  // stored text is the record with its keys sorted.
  const std::string text = base::json_text::write(session);
  if (text.size() > session_limit) return std::unexpected(std::string(session_too_large_text));

  QV_TRY(guard, native.db.lock());
  Connection& db = **guard;
  QV_TRY(stmt, db.prepare(sql::save_session));
  QV_TRY_VOID(stmt->bind(1, std::string_view(id->get_ref<const std::string&>())));
  QV_TRY_VOID(stmt->bind(2, updated));
  // The text outlives the statement: bound in place rather than copied, one
  // multi-megabyte copy less on the UI thread.
  const int rc = sqlite3_bind_text64(stmt->handle(), 3, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8);
  if (rc != SQLITE_OK) return std::unexpected(db.error_text(rc));
  return stmt->run();
}

namespace {

// Walks the listed rows newest first (the bounds of `sessions_list`), handing
// each row's stored text to `take`, read in place: the rows are large.
template <class Take>
std::expected<void, std::string> each_listed(Native& native, Take&& take) {
  QV_TRY(guard, native.db.lock());
  QV_TRY(stmt, (**guard).prepare(sql::list_sessions));
  std::size_t listed = 0;
  std::size_t listed_bytes = 0;
  while (true) {
    QV_TRY(more, stmt->step());
    if (!*more) break;
    if (stmt->column_type(0) != SQLITE_TEXT) {
      return std::unexpected(std::string("a stored conversation is not text"));
    }
    const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt->handle(), 0));
    const auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt->handle(), 0));
    // Older rows stay stored, unlisted, as those past the 200th do.
    if (listed > 0 && listed_bytes + size > sessions_list_bytes) break;
    listed_bytes += size;
    ++listed;
    QV_TRY_VOID(take(std::string_view(data ? data : "", size)));
  }
  return {};
}

}  // namespace

std::expected<nlohmann::json, std::string> sessions_list(Native& native) {
  nlohmann::json out = nlohmann::json::array();
  auto& rows = out.get_ref<nlohmann::json::array_t&>();
  rows.reserve(200);
  QV_TRY_VOID(each_listed(native, [&](std::string_view row) -> std::expected<void, std::string> {
    QV_TRY(value, base::json_text::read(row));
    rows.push_back(std::move(*value));
    return {};
  }));
  return out;
}

namespace {

// Parts made on the reading thread, handed on in order by the thread that
// called for the listing (the UI thread, which sends them to the page). The
// text under a part must stay as it is until the part has been handed on:
// the reading thread settles before it moves or changes that text, or at
// the end gives it to the sink to keep.
class PartSink {
 public:
  // Reading thread. False once a part has failed to be handed on: the
  // listing is then of no use, and its reading ends.
  bool publish(std::vector<std::string_view> rows) {
    {
      std::lock_guard lock(mutex_);
      if (abandoned_) return false;
      queue_.push_back(std::move(rows));
    }
    changed_.notify_all();
    return true;
  }
  // Reading thread: waits until every part published so far has been
  // handed on.
  void settle() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return (queue_.empty() && !handing_) || abandoned_; });
  }
  // Reading thread: the last part (none when `rows` is empty), and the text
  // under the parts, kept here until the sink goes, after they all have been
  // handed on, so the reading need not wait; no more parts come. False, and
  // `text` left as it is, once a part has failed to be handed on.
  bool finish(std::vector<std::string_view> rows, std::string&& text) {
    {
      std::lock_guard lock(mutex_);
      if (abandoned_) return false;
      if (!rows.empty()) queue_.push_back(std::move(rows));
      kept_ = std::move(text);
      closed_ = true;
    }
    changed_.notify_all();
    return true;
  }
  // Reading thread: no more parts come.
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    changed_.notify_all();
  }

  // Calling thread: hands each part to `part` as it comes, until the
  // reading thread closes. A part that fails to be handed on stops the
  // rest: none goes after it, and the failure is thrown once the reading
  // is over.
  void serve(const ListPart& part) {
    std::unique_lock lock(mutex_);
    while (true) {
      changed_.wait(lock, [&] { return !queue_.empty() || closed_; });
      if (queue_.empty()) break;
      const std::vector<std::string_view> rows = std::move(queue_.front());
      queue_.pop_front();
      handing_ = true;
      lock.unlock();
      try {
        part(rows);
      } catch (...) {
        lock.lock();
        failure_ = std::current_exception();
        abandoned_ = true;
        queue_.clear();
        handing_ = false;
        changed_.notify_all();
        continue;
      }
      lock.lock();
      handing_ = false;
      changed_.notify_all();
    }
    if (failure_) std::rethrow_exception(failure_);
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::vector<std::string_view>> queue_;
  bool handing_ = false;  // a part taken from the queue is being handed on
  bool closed_ = false;
  bool abandoned_ = false;  // a part failed: the rest are dropped
  std::exception_ptr failure_;
  std::string kept_;
};

// A listing's text as it is made: the rows one after another, each checked
// as it comes, and, given a sink, handed out in parts. Whatever way it
// ends, the text goes with it unless the sink keeps it: nothing still handed
// on may be reading it then.
class ListText {
 public:
  // Room for the most a listing holds, separators included: within it the
  // text never moves, so the parts made of it can go out while the next rows
  // are read. Only a newest row past the bound by itself (not written by
  // this program) outgrows it: the parts under way go out before the text
  // moves, and the rows from there on go out, if parts went before, as the
  // last part. The room is mapped in on another thread, ahead of the
  // reading.
  explicit ListText(PartSink* sink) : sink_(sink), room_(base::reserve_room(out_, sessions_list_bytes + 1024)) {
    out_.push_back('[');
  }
  ListText(const ListText&) = delete;
  ListText& operator=(const ListText&) = delete;
  ~ListText() {
    if (sink_) sink_->settle();
  }

  // A stored row. A row that is not one JSON value fails the listing; the
  // rows are checked, not built. The stored text itself goes out, unless it
  // holds what the reader forgives and the page's parser does not (a
  // byte-order mark in front, a NUL byte after the value): such a row goes
  // out as written anew.
  std::expected<void, std::string> add(std::string_view row) {
    if (!row.starts_with("\xEF\xBB\xBF") && row.find('\0') == std::string_view::npos) {
      QV_TRY_VOID(base::json_text::check(row));
      return append(row);
    }
    QV_TRY(value, base::json_text::read(row));
    return append(base::json_text::write(*value));
  }

  // The listing once every row is in (`listed`, how the walk ended): the
  // whole text, or, once parts went out, the empty array, the rows after
  // them gone as one more part, so the page reads every row of a long
  // listing the same way.
  std::expected<std::string, std::string> end(const std::expected<void, std::string>& listed) {
    // All is read: nothing more to map in.
    room_.stop();
    QV_TRY_VOID(listed);
    if (handed_ == 0) {
      out_.push_back(']');
      return std::move(out_);
    }
    if (!sink_->finish(rest(), std::move(out_))) return not_sent();
    sink_ = nullptr;
    return std::string("[]");
  }

 private:
  static std::unexpected<std::string> not_sent() { return std::unexpected(std::string("the listing was not sent")); }

  std::string_view row_at(std::size_t i) const {
    return std::string_view(out_).substr(rows_[i].first, rows_[i].second);
  }

  std::expected<void, std::string> append(std::string_view row) {
    // The text is about to move: its room's mapping and the parts still
    // under way must be done with it.
    if (out_.size() + row.size() + 1 > out_.capacity()) {
      room_.stop();
      if (sink_) sink_->settle();
      moved_ = true;
    }
    if (out_.size() > 1) out_.push_back(',');
    rows_.emplace_back(out_.size(), row.size());
    base::append_in_room(out_, row, room_);
    return hand_out();
  }

  // The rows not handed out yet go out as one part once they are
  // `next_part_` or more. The parts grow from a small first one, which the
  // page reads while the next, larger one is made here (the page reads
  // slower than this makes them, so each part can be larger than the one
  // before, as long as it is ready by the time that one is read), up to
  // `list_part_bytes`. Rows past the room (which moved the text) go out at
  // the end.
  std::expected<void, std::string> hand_out() {
    if (!sink_ || moved_ || handed_ == rows_.size()) return {};
    const std::size_t from = rows_[handed_].first;
    const std::size_t to = rows_.back().first + rows_.back().second;
    if (to - from < next_part_) return {};
    if (!sink_->publish(rest())) return not_sent();
    next_part_ = next_list_part_bytes(next_part_);
    return {};
  }

  // The rows not handed out yet, as one part.
  std::vector<std::string_view> rest() {
    std::vector<std::string_view> part;
    part.reserve(rows_.size() - handed_);
    for (std::size_t i = handed_; i < rows_.size(); ++i) part.push_back(row_at(i));
    handed_ = rows_.size();
    return part;
  }

  PartSink* sink_;
  std::string out_;
  base::MappingAhead room_;
  std::vector<std::pair<std::size_t, std::size_t>> rows_;  // where each row lies in `out_`
  std::size_t handed_ = 0;                                 // rows gone out as parts
  std::size_t next_part_ = first_list_part_bytes;          // the least the next part holds
  bool moved_ = false;                                     // the text outgrew its room
};

// The listing, made on the thread that calls this (with `sink`, the
// listing's own reading thread). Given `sink`, the parts go to it as they
// are made.
std::expected<std::string, std::string> list_text(Native& native, PartSink* sink) {
  ListText listing(sink);
  const auto listed = each_listed(native, [&](std::string_view row) { return listing.add(row); });
  return listing.end(listed);
}

}  // namespace

std::expected<std::string, std::string> sessions_list_text(Native& native, const ListPart& part) {
  if (!part) return list_text(native, nullptr);
  // The rows are read on a thread of their own while this one hands the
  // parts on: reading the next part and sending this one (written out for
  // the page, copied into its memory file) take about as long each, so side
  // by side they keep ahead of the page, which reads slower than either.
  PartSink sink;
  std::optional<std::expected<std::string, std::string>> listed;
  std::exception_ptr failure;
  {
    std::jthread reader;
    try {
      reader = std::jthread([&] {
        try {
          listed = list_text(native, &sink);
        } catch (...) {
          failure = std::current_exception();
        }
        sink.close();
      });
    } catch (const std::system_error&) {
      // No thread to be had: the listing is read here and answered whole.
      listed = list_text(native, nullptr);
    }
    if (reader.joinable()) sink.serve(part);
  }
  if (failure) std::rethrow_exception(failure);
  return std::move(*listed);
}

std::expected<void, std::string> session_delete(Native& native, std::string_view id) {
  QV_TRY(guard, native.db.lock());
  QV_TRY(stmt, (**guard).prepare(sql::delete_session));
  QV_TRY_VOID(stmt->bind(1, id));
  return stmt->run();
}

}  // namespace quorvane_lib::state
