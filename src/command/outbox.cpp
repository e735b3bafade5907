#include "command/outbox.hpp"

namespace quorvane_lib::command {

void Outbox::set_wakeup(std::function<void()> wakeup) {
  bool pending;
  {
    std::lock_guard lock(mutex_);
    wakeup_ = std::move(wakeup);
    pending = !queue_.empty();
  }
  if (pending && wakeup_) wakeup_();
}

void Outbox::push(nlohmann::ordered_json message) {
  std::function<void()> wake;
  {
    std::lock_guard lock(mutex_);
    const bool was_empty = queue_.empty();
    queue_.push_back(std::move(message));
    if (was_empty) wake = wakeup_;
  }
  if (wake) wake();
}

std::vector<nlohmann::ordered_json> Outbox::drain() {
  std::lock_guard lock(mutex_);
  return std::exchange(queue_, {});
}

void Outbox::answer(std::uint64_t call, const std::expected<nlohmann::ordered_json, std::string>& result) {
  nlohmann::ordered_json message = {{"kind", "answer"}, {"id", call}, {"ok", result.has_value()}};
  if (result) {
    message["value"] = *result;
  } else {
    message["error"] = result.error();
  }
  push(std::move(message));
}

void Outbox::channel(std::uint64_t channel, std::uint64_t index, nlohmann::ordered_json data) {
  push({{"kind", "channel"}, {"channel", channel}, {"index", index}, {"data", std::move(data)}});
}

void Outbox::event(std::string_view name, nlohmann::ordered_json payload) {
  push({{"kind", "event"}, {"event", name}, {"payload", std::move(payload)}});
}

}  // namespace quorvane_lib::command
