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

// Checks a listing's rows side by side with its reading: worker threads take
// each row as soon as it is in, so the checks end soon after the last row is
// read rather than starting then. The rows must stay where they are until
// `finish`. The first worker starts once `first_worker_bytes` are queued,
// another for every 2 MiB more, up to two: the rows of a small listing are
// checked at `finish`, on the calling thread.
class RowChecks {
 public:
  explicit RowChecks(std::size_t first_worker_bytes = bytes_per_worker) : first_worker_bytes_(first_worker_bytes) {}
  RowChecks(const RowChecks&) = delete;
  RowChecks& operator=(const RowChecks&) = delete;
  ~RowChecks() { static_cast<void>(finish()); }

  static constexpr std::size_t bytes_per_worker = std::size_t{2} << 20;

  void add(std::string_view row) {
    bool start_worker = false;
    {
      std::lock_guard lock(mutex_);
      rows_.push_back(row);
      errors_.emplace_back();
      done_.push_back(false);
      queued_bytes_ += row.size();
      start_worker = workers_.size() < max_workers() &&
                     queued_bytes_ >= first_worker_bytes_ + workers_.size() * bytes_per_worker;
    }
    if (start_worker) {
      try {
        workers_.emplace_back([this] { work(); });
      } catch (const std::exception&) {
        // No more threads: the ones there, and the caller at the end, do it.
      }
    }
    ready_.notify_one();
  }

  // Waits until every row added so far is checked, this thread helping,
  // and answers whether all of them are sound; the rows added after go on
  // being checked. Rows known sound can go out before the rest are in.
  bool sound_so_far() {
    std::unique_lock lock(mutex_);
    const std::size_t count = rows_.size();
    while (sound_ < count) {
      if (done_[sound_]) {
        if (errors_[sound_]) return false;
        ++sound_;
      } else if (next_ < count) {
        check_next(lock);
      } else {
        checked_.wait(lock);
      }
    }
    return true;
  }

  // Waits until every row added is checked, this thread helping, and answers
  // the first failing row's error in the order the rows were added.
  std::expected<void, std::string> finish() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    ready_.notify_all();
    work();
    workers_.clear();  // joined
    for (auto& error : errors_) {
      if (error) return std::unexpected(*error);
    }
    return {};
  }

 private:
  // Two keep up with the calling thread's reading (each checks a little
  // slower than it reads); more only contend with it for memory, and the
  // listing took longer with seven than with two.
  static std::size_t max_workers() {
    return std::min<std::size_t>(std::max(1u, std::thread::hardware_concurrency()) - 1, 2);
  }

  void work() {
    std::unique_lock lock(mutex_);
    while (true) {
      ready_.wait(lock, [&] { return next_ < rows_.size() || closed_; });
      if (next_ >= rows_.size()) return;
      check_next(lock);
    }
  }

  // Checks the next row waiting, outside the lock.
  void check_next(std::unique_lock<std::mutex>& lock) {
    const std::size_t i = next_++;
    const std::string_view row = rows_[i];
    lock.unlock();
    auto checked = base::json_text::check(row);
    lock.lock();
    if (!checked) errors_[i] = std::move(checked.error());
    done_[i] = true;
    checked_.notify_all();
  }

  std::size_t first_worker_bytes_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable checked_;  // a row's check ended
  std::vector<std::string_view> rows_;
  std::vector<std::optional<std::string>> errors_;
  std::vector<bool> done_;
  std::size_t next_ = 0;
  std::size_t sound_ = 0;  // rows known checked and sound, from the first
  std::size_t queued_bytes_ = 0;
  bool closed_ = false;
  std::vector<std::jthread> workers_;  // changed by the adding thread only; joined first
};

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
  bool handing_ = false;    // a part taken from the queue is being handed on
  bool closed_ = false;
  bool abandoned_ = false;  // a part failed: the rest are dropped
  std::exception_ptr failure_;
  std::string kept_;
};

// The listing, made on the thread that calls this (with `sink`, the
// listing's own reading thread). Given `sink`, the parts go to it as they
// are made.
std::expected<std::string, std::string> list_text(Native& native, PartSink* sink) {
  std::string out;
  // Room for the most a listing holds, separators included: within it the
  // text never moves, so its rows are checked while the next ones are read,
  // and the checked ones can go out as parts in the meantime. Only a newest
  // row past the bound by itself (not written by this program) outgrows it:
  // the checks so far are finished before the text moves, and the rows from
  // there on are checked once all are in and go out, if parts went before,
  // as the last part. The room is mapped in on another thread, ahead of the
  // reading.
  auto room = base::reserve_room(out, sessions_list_bytes + 1024);
  out.push_back('[');
  const auto text = [&] { return std::string_view(out); };
  // Handing out parts, a worker starts early, so the first part is checked
  // almost as soon as it is read.
  RowChecks checks(sink ? first_list_part_bytes / 4 : RowChecks::bytes_per_worker);
  std::vector<std::pair<std::size_t, std::size_t>> rows;  // where each row lies in `out`
  std::size_t handed = 0;                                  // rows gone out as parts
  std::size_t next_part = first_list_part_bytes;           // the least the next part holds
  // The checks of the rows before `unchecked_from`, once finished (the text
  // moved, or the listing ends); the rows from there on are checked last.
  std::optional<std::expected<void, std::string>> checked;
  std::size_t unchecked_from = 0;
  const auto finish_checks = [&] {
    checked = checks.finish();
    unchecked_from = rows.size();
  };
  const auto first_error = [&]() -> std::expected<void, std::string> {
    if (!checked) finish_checks();
    QV_TRY_VOID(*checked);
    RowChecks rest;
    for (std::size_t i = unchecked_from; i < rows.size(); ++i) rest.add(text().substr(rows[i].first, rows[i].second));
    return rest.finish();
  };
  // The rows not handed out yet, as one part.
  const auto rest = [&] {
    std::vector<std::string_view> part;
    part.reserve(rows.size() - handed);
    for (std::size_t i = handed; i < rows.size(); ++i) part.push_back(text().substr(rows[i].first, rows[i].second));
    handed = rows.size();
    return part;
  };
  const auto not_sent = [] { return std::unexpected(std::string("the listing was not sent")); };
  // The rows not handed out yet go out as one part once they are
  // `next_part` or more, when they are checked and sound. The parts grow
  // from a small first one, which the page reads while the next, larger one
  // is made here (the page reads slower than this makes them, so each part
  // can be larger than the one before, as long as it is ready by the time
  // that one is read), up to `list_part_bytes`. A row that is not sound ends
  // the listing there: its error is the first one, as the rows are checked
  // in order.
  const auto hand_out = [&]() -> std::expected<void, std::string> {
    if (!sink || checked || handed == rows.size()) return {};
    const std::size_t from = rows[handed].first;
    const std::size_t to = rows.back().first + rows.back().second;
    if (to - from < next_part) return {};
    if (!checks.sound_so_far()) return first_error();
    if (!sink->publish(rest())) return not_sent();
    next_part = next_list_part_bytes(next_part);
    return {};
  };
  const auto append = [&](std::string_view row) -> std::expected<void, std::string> {
    // The text is about to move: its room's mapping, the checks and the
    // parts still under way must be done with it.
    if (out.size() + row.size() + 1 > out.capacity()) {
      room.stop();
      if (!checked) {
        finish_checks();
        if (sink) sink->settle();
      }
    }
    if (out.size() > 1) out.push_back(',');
    const std::size_t at = out.size();
    base::append_in_room(out, row, room);
    rows.emplace_back(at, row.size());
    if (!checked) checks.add(text().substr(at, row.size()));
    return hand_out();
  };
  // Whatever way this ends, unless the sink keeps it, the text goes with
  // `out`: nothing still handed on may be reading it then.
  struct Settled {
    PartSink* sink;
    ~Settled() {
      if (sink) sink->settle();
    }
  } settled{sink};
  auto listed = each_listed(native, [&](std::string_view row) -> std::expected<void, std::string> {
    // A row that is not one JSON value fails the listing; the rows are
    // checked, not built. The stored text itself goes out, unless it holds
    // what the reader forgives and the page's parser does not (a byte-order
    // mark in front, a NUL byte after the value): such a row goes out as
    // written anew.
    if (row.starts_with("\xEF\xBB\xBF") || row.find('\0') != std::string_view::npos) {
      auto value = base::json_text::read(row);
      if (!value) {
        // An earlier row's failure is the one to report.
        QV_TRY_VOID(first_error());
        return std::unexpected(std::move(value.error()));
      }
      return append(base::json_text::write(*value));
    }
    return append(row);
  });
  // All is read: nothing more to map in.
  room.stop();
  // The rows read before a failure of the walk itself (a row that is not
  // text, the database failing) are newer: an unreadable one among them is
  // the error to report.
  QV_TRY_VOID(first_error());
  QV_TRY_VOID(listed);
  // Once parts went out, the rows after them go as one more, all of them
  // checked and sound by now, so the page reads every row of a long listing
  // the same way; the answer is then the empty array.
  if (handed > 0) {
    if (!sink->finish(rest(), std::move(out))) return not_sent();
    settled.sink = nullptr;
    return std::string("[]");
  }
  out.push_back(']');
  return out;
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
