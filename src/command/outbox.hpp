#pragma once
// The one ordered queue through which answers, channel messages and events
// leave for the page. Any thread may push; the shell drains it on the main
// thread, in push order, so a channel's messages always arrive before the
// answer of the call that carried the channel.
//
// Page loads. A reload (the shell reloads after a web-process crash) starts
// the page's call and channel numbers again at 1, so a late answer of the old
// page could settle a call of the new one. Every page load therefore names
// itself with a generation that its calls carry; answers and channel
// messages go out tagged with their call's generation and are dropped once
// that page has been replaced. Events belong to no page and always go out.
//
// Messages are written out as JSON text when they are pushed, on the pushing
// thread (a worker, for the asynchronous commands), so the main thread only
// joins texts. The text is ASCII: everything past U+007F is a \u escape,
// which the page's engine keeps in its compact one-byte strings.

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "command/answer.hpp"
#include "platform/page_message.hpp"

namespace quorvane_lib::command {

// Appends JSON text with every character past U+007F written as a \u escape
// (a pair past U+FFFF) and every ill-formed UTF-8 byte as \ufffd.
void append_ascii_json(std::string& out, std::string_view json_text);

// A message on its way to the page, written out, as the window takes it.
using Outgoing = platform::PageMessage;

class Outbox {
 public:
  // Called (from the pushing thread) when the queue turns non-empty; the
  // shell schedules a drain on its main thread.
  void set_wakeup(std::function<void()> wakeup);
  // Drains the queue to the page at once, on the draining thread (the shell
  // sets it). A synchronous command that answers in parts calls `flush`
  // after each, so the page reads one part while the next is made.
  void set_flush(std::function<void()> flush);
  void flush();
  // Called (from the draining thread, outside the queue's lock) with every
  // answer or channel message dropped because its page was replaced (read
  // back from its text; only a test build listens).
  void set_dropped(std::function<void(const nlohmann::ordered_json&)> dropped);

  // A message of the page load `generation` arrived: it becomes the current
  // page (replacing an older one). False for a page that was replaced
  // already; the message is then not taken. An empty generation (the shell's
  // own script, older pages) changes nothing.
  bool admit(std::string_view generation);
  // A new document replaced the page: everything of the current generation
  // still queued or sent later is dropped.
  void page_loaded();
  // Whether messages of `generation` still reach their page (always for an
  // empty one).
  bool live(std::string_view generation);

  void push(const nlohmann::ordered_json& message);
  // The messages still to go, in push order. Consecutive messages of one
  // channel written around their data's text (a model's stream, thousands
  // of events) go as one message: {"kind":"channel_run", "channel", "index"
  // (the first one's), "data" (theirs, in order), "generation"}, whose keys
  // the page reads once for the run.
  std::vector<Outgoing> drain_outgoing();
  // Their texts alone.
  std::vector<std::string> drain();

  // The page-side message forms. Answers and channel messages of a replaced
  // page are dropped; `channel` then answers false. The result is taken, not
  // copied: an answer can be tens of megabytes.
  void answer(std::string_view generation, std::uint64_t call, Result result);
  bool channel(std::string_view generation, std::uint64_t channel, std::uint64_t index, Answer data);
  // A run of the items of call `call`'s answer, an array sent in parts:
  // `items` are the JSON texts of those items, written by the program
  // itself. The run goes written straight into a sealed memory file of its
  // own (`platform::PageMessage`), which the window hands to the page as it
  // is. The page keeps the runs until the answer comes, which holds
  // the items after them, if any, and says how many parts went ahead of it
  // (`"parts"`), so a page that missed one knows; an answer that fails drops
  // them.
  void answer_part(std::string_view generation, std::uint64_t call, std::span<const std::string_view> items);
  void event(std::string_view name, nlohmann::ordered_json payload);

 private:
  struct Queued {
    Outgoing message;
    // The page load an answer or channel message is bound to, as the number
    // of that load (`page_`); 0 for a message bound to none.
    std::uint64_t page = 0;
    // A channel message written around its data's text: its channel and
    // index, and where the data lies in the text (`data_size` 0 for any
    // other message).
    std::uint64_t channel = 0;
    std::uint64_t index = 0;
    std::size_t data_at = 0;
    std::size_t data_size = 0;
    // Such a message's text lies in the queue's room (`room_`), from
    // `room_at` on, `message` left empty.
    std::size_t room_at = 0;
    std::size_t room_size = 0;
  };
  // The text of a message taken from the queue with `room`.
  static std::string_view text_of(const Queued& queued, std::string_view room);
  // The message itself, its text copied out of `room` when it lies there.
  static Outgoing take_message(Queued& queued, std::string_view room);
  // Whether `next` goes in one run with `last` (see `drain_outgoing`).
  static bool continues(const Queued& last, const Queued& next);
  // The run's one message: its channel, its first index, its data in order.
  static Outgoing run_message(std::span<Queued> run, std::string_view room);
  bool live_locked(std::string_view generation) const;
  // Queues a message of a live page; false when its page is gone (the text
  // is then reported as dropped when `report` says so). A message written
  // around its data gives its text as `in_room`, copied into the room.
  bool push_paged(std::string_view generation, Queued queued, bool report, std::string_view in_room = {});
  // Queues `queued`, the one step taken under the lock (the text is written
  // before): workers push while the main thread drains.
  void enqueue(Queued queued);
  void report_dropped(const std::vector<std::string>& texts);

  std::mutex mutex_;
  std::vector<Queued> queue_;
  // The texts of the queued channel messages written around their data, end
  // to end: a model's stream queues thousands, and a string of their own
  // each, made on a worker and freed on the main thread, had the two
  // threads wait on the allocator's lock for each. A drain takes the room
  // with the queue and hands both back emptied (`spare_`), so that a steady
  // stream grows neither again.
  std::string room_;
  std::vector<Queued> spare_queue_;
  std::string spare_room_;
  std::string current_;  // the page load now shown; empty until one names itself
  // Counts the changes of `current_`: a page load, once replaced, never
  // becomes current again, so a message is live while the count it was
  // queued under is still the count.
  std::uint64_t page_ = 1;
  std::unordered_set<std::string> retired_;  // page loads that were replaced
  std::function<void()> wakeup_;
  std::function<void()> flush_;
  // How many parts each call answered in parts has sent, by generation and
  // call, until its answer.
  std::unordered_map<std::string, std::size_t> parts_;
  std::function<void(const nlohmann::ordered_json&)> dropped_;
};

// A per-call ordered channel created by the page (the answer stream of
// llm_stream). Messages are numbered from 0.
class Channel {
 public:
  Channel(Outbox& outbox, std::string generation, std::uint64_t id)
      : outbox_(&outbox), generation_(std::move(generation)), id_(id) {}
  // Sends one message; false once the page that made the channel is gone.
  [[nodiscard]] bool send(Answer data) {
    return outbox_->channel(generation_, id_, next_.fetch_add(1), std::move(data));
  }
  std::uint64_t id() const noexcept { return id_; }

 private:
  Outbox* outbox_;
  std::string generation_;
  std::uint64_t id_;
  std::atomic<std::uint64_t> next_{0};
};

}  // namespace quorvane_lib::command
