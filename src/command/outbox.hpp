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

#include <atomic>
#include <expected>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvane_lib::command {

class Outbox {
 public:
  // Called (from the pushing thread) when the queue turns non-empty; the
  // shell schedules a drain on its main thread.
  void set_wakeup(std::function<void()> wakeup);
  // Called (from the draining thread, outside the queue's lock) with every
  // answer or channel message dropped because its page was replaced.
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

  void push(nlohmann::ordered_json message);
  std::vector<nlohmann::ordered_json> drain();

  // The page-side message forms. Answers and channel messages of a replaced
  // page are dropped; `channel` then answers false.
  void answer(std::string_view generation, std::uint64_t call,
              const std::expected<nlohmann::ordered_json, std::string>& result);
  bool channel(std::string_view generation, std::uint64_t channel, std::uint64_t index, nlohmann::ordered_json data);
  void event(std::string_view name, nlohmann::ordered_json payload);

 private:
  struct Queued {
    nlohmann::ordered_json message;
    std::string generation;
    bool paged = false;  // an answer or channel message, bound to its page
  };
  bool live_locked(std::string_view generation) const;
  // Queues a message of a live page; a dropped one comes back.
  std::optional<nlohmann::ordered_json> push_paged(std::string_view generation, nlohmann::ordered_json message);
  void enqueue(Queued queued);

  std::mutex mutex_;
  std::vector<Queued> queue_;
  std::string current_;                     // the page load now shown; empty until one names itself
  std::unordered_set<std::string> retired_;  // page loads that were replaced
  std::function<void()> wakeup_;
  std::function<void(const nlohmann::ordered_json&)> dropped_;
};

// A per-call ordered channel created by the page (the answer stream of
// llm_stream). Messages are numbered from 0.
class Channel {
 public:
  Channel(Outbox& outbox, std::string generation, std::uint64_t id)
      : outbox_(&outbox), generation_(std::move(generation)), id_(id) {}
  // Sends one message; false once the page that made the channel is gone.
  [[nodiscard]] bool send(nlohmann::ordered_json data) {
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
