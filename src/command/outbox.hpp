#pragma once
// The one ordered queue through which answers, channel messages and events
// leave for the page. Any thread may push; the shell drains it on the main
// thread, in push order, so a channel's messages always arrive before the
// answer of the call that carried the channel.

#include <atomic>
#include <expected>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvane_lib::command {

class Outbox {
 public:
  // Called (from the pushing thread) when the queue turns non-empty; the
  // shell schedules a drain on its main thread.
  void set_wakeup(std::function<void()> wakeup);

  void push(nlohmann::ordered_json message);
  std::vector<nlohmann::ordered_json> drain();

  // The page-side message forms.
  void answer(std::uint64_t call, const std::expected<nlohmann::ordered_json, std::string>& result);
  void channel(std::uint64_t channel, std::uint64_t index, nlohmann::ordered_json data);
  void event(std::string_view name, nlohmann::ordered_json payload);

 private:
  std::mutex mutex_;
  std::vector<nlohmann::ordered_json> queue_;
  std::function<void()> wakeup_;
};

// A per-call ordered channel created by the page (the answer stream of
// llm_stream). Messages are numbered from 0.
class Channel {
 public:
  Channel(Outbox& outbox, std::uint64_t id) : outbox_(&outbox), id_(id) {}
  void send(nlohmann::ordered_json data) { outbox_->channel(id_, next_.fetch_add(1), std::move(data)); }
  std::uint64_t id() const noexcept { return id_; }

 private:
  Outbox* outbox_;
  std::uint64_t id_;
  std::atomic<std::uint64_t> next_{0};
};

}  // namespace quorvane_lib::command
