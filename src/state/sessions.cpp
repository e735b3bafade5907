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

using RowSpans = std::vector<std::pair<std::size_t, std::size_t>>;  // where each row lies in its text

// Parts made on the listing's reading thread, handed on in order by the
// thread that called for it (the UI thread, which alone sends to the page).
// Each part's rows lie in a text of their own; a text handed on goes back
// to the reading, to be filled again, so a few part-sized texts serve the
// whole listing.
class PartQueue {
 public:
  // Reading thread: a full part; waits while two are waiting already, so
  // the reading keeps no further ahead. False once a part has failed to be
  // handed on: the listing is then of no use, and its reading ends.
  bool publish(std::string text, RowSpans rows) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return waiting_.size() < 2 || abandoned_; });
    if (abandoned_) return false;
    waiting_.push_back({std::move(text), std::move(rows)});
    changed_.notify_all();
    return true;
  }
  // Reading thread: a text handed on already, to fill again; a new one when
  // none is back yet.
  std::string reuse() {
    std::lock_guard lock(mutex_);
    if (spare_.empty()) return {};
    std::string text = std::move(spare_.back());
    spare_.pop_back();
    text.clear();
    return text;
  }
  // Reading thread: no more parts come.
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    changed_.notify_all();
  }

  // Calling thread: hands each part to `part` as it comes, until the
  // reading thread closes. A part that fails to be handed on stops the
  // rest: none goes after it, and the failure is thrown once the reading
  // is over.
  void serve(const ListPart& part) {
    std::unique_lock lock(mutex_);
    while (true) {
      changed_.wait(lock, [&] { return !waiting_.empty() || closed_; });
      if (waiting_.empty()) break;
      Part next = std::move(waiting_.front());
      waiting_.pop_front();
      changed_.notify_all();
      if (!abandoned_) {
        lock.unlock();
        try {
          std::vector<std::string_view> rows;
          rows.reserve(next.rows.size());
          for (const auto& [at, size] : next.rows) rows.push_back(std::string_view(next.text).substr(at, size));
          part(rows);
          lock.lock();
        } catch (...) {
          lock.lock();
          failure_ = std::current_exception();
          abandoned_ = true;
          changed_.notify_all();
        }
      }
      spare_.push_back(std::move(next.text));
    }
    if (failure_) std::rethrow_exception(failure_);
  }

 private:
  struct Part {
    std::string text;
    RowSpans rows;
  };
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Part> waiting_;
  std::vector<std::string> spare_;  // texts handed on, to be filled again
  bool closed_ = false;
  bool abandoned_ = false;  // a part failed: the rest are dropped
  std::exception_ptr failure_;
};

// A listing's text as it is made: the rows one after another, each checked
// as it comes, and, given a queue, handed out in parts as soon as each part
// is full. A part's rows are held only until it has been handed on, so a
// long listing never sits whole in memory here.
class ListText {
 public:
  explicit ListText(PartQueue* queue) : queue_(queue) { out_.push_back('['); }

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
    QV_TRY_VOID(listed);
    if (handed_ == 0) {
      out_.push_back(']');
      return std::move(out_);
    }
    if (!rows_.empty()) {
      QV_TRY_VOID(hand_on());
    }
    return std::string("[]");
  }

 private:
  std::expected<void, std::string> append(std::string_view row) {
    if (!rows_.empty()) out_.push_back(',');
    rows_.emplace_back(out_.size(), row.size());
    if (!queue_) {
      // The whole listing in one text (no one to hand parts to): large
      // room is mapped in as it grows.
      base::append_large(out_, row);
      return {};
    }
    if (out_.size() + row.size() > out_.capacity()) make_room(row.size());
    out_.append(row);
    if (out_.size() - rows_.front().first < next_part_) return {};
    QV_TRY_VOID(hand_on());
    next_part_ = next_list_part_bytes(next_part_);
    return {};
  }

  // Room for the part being filled: what it must hold at least, and a
  // quarter more for the row that fills it, mapped in with one call. Grown
  // row by row, a part's text was moved and faulted in page by page: half
  // of this side's time for a listing in the window's process.
  void make_room(std::size_t row) {
    const std::size_t room = std::max(out_.size() + row, next_part_ + next_part_ / 4);
    out_.reserve(std::max(room, 2 * out_.capacity()));
    base::prefault(out_.data() + out_.size(), out_.capacity() - out_.size());
  }

  // The rows held, as one part. The parts grow from a small first one, which
  // the page reads while the next, larger one is made here, up to
  // `list_part_bytes`.
  std::expected<void, std::string> hand_on() {
    if (!queue_->publish(std::exchange(out_, queue_->reuse()), std::exchange(rows_, {}))) {
      return std::unexpected(std::string("the listing was not sent"));
    }
    ++handed_;
    return {};
  }

  PartQueue* queue_;
  std::string out_;  // the rows not handed on yet (after a "[" until a part went)
  RowSpans rows_;
  std::size_t handed_ = 0;                         // parts handed on
  std::size_t next_part_ = first_list_part_bytes;  // the least the next part holds
};

// The listing, made on the thread that calls this (with `queue`, the
// listing's own reading thread).
std::expected<std::string, std::string> list_text(Native& native, PartQueue* queue) {
  ListText listing(queue);
  const auto listed = each_listed(native, [&](std::string_view row) { return listing.add(row); });
  return listing.end(listed);
}

}  // namespace

std::expected<std::string, std::string> sessions_list_text(Native& native, const ListPart& part) {
  if (!part) return list_text(native, nullptr);
  // The rows are read and checked on a thread of their own while this one
  // hands the parts on (each written into its file for the page): side by
  // side the two take little more than the longer of them.
  PartQueue queue;
  std::optional<std::expected<std::string, std::string>> listed;
  std::exception_ptr failure;
  {
    std::jthread reader;
    try {
      reader = std::jthread([&] {
        try {
          listed = list_text(native, &queue);
        } catch (...) {
          failure = std::current_exception();
        }
        queue.close();
      });
    } catch (const std::system_error&) {
      // No thread to be had: the listing is read here and answered whole.
      listed = list_text(native, nullptr);
    }
    if (reader.joinable()) queue.serve(part);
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
