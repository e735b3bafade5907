/*
 * Queues JSON messages for a reader under one mutex and wakes that reader only when the queue
 * turns from empty to non-empty. Whoever is woken must therefore take everything with drain. The
 * answer, channel and event methods each build one kind of message and go through push.
 */
#include "lib/outbox.hpp"

namespace quorvane_lib::lib {

void Outbox::set_wakeup(std::function<void()> wakeup) {
  bool pending;
  {
    std::lock_guard lock(mutex_);
    // Messages pushed before a wakeup was installed woke nobody, so a non-empty queue is announced
    // here.
    wakeup_ = std::move(wakeup);
    pending = !queue_.empty();
  }
  if (pending && wakeup_) wakeup_();
}

void Outbox::push(nlohmann::json message) {
  // Called after the lock is released, so a wakeup that calls drain at once does not deadlock.
  std::function<void()> wake;
  {
    std::lock_guard lock(mutex_);
    const bool was_empty = queue_.empty();
    queue_.push_back(std::move(message));
    if (was_empty) wake = wakeup_;
  }
  if (wake) wake();
}

std::vector<nlohmann::json> Outbox::drain() {
  std::lock_guard lock(mutex_);
  return std::exchange(queue_, {});
}

void Outbox::answer(std::uint64_t call, const std::expected<nlohmann::json, std::string>& result) {
  nlohmann::json message = {{"kind", "answer"}, {"id", call}, {"ok", result.has_value()}};
  if (result) {
    message["value"] = *result;
  } else {
    message["error"] = result.error();
  }
  push(std::move(message));
}

void Outbox::channel(std::uint64_t channel, std::uint64_t index, nlohmann::json data) {
  push({{"kind", "channel"}, {"channel", channel}, {"index", index}, {"data", std::move(data)}});
}

void Outbox::event(std::string_view name, nlohmann::json payload) {
  push({{"kind", "event"}, {"event", name}, {"payload", std::move(payload)}});
}

}  // namespace quorvane_lib::lib
