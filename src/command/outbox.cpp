#include "command/outbox.hpp"

namespace quorvane_lib::command {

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
  return true;
}

void Outbox::page_loaded() {
  std::lock_guard lock(mutex_);
  if (!current_.empty()) retired_.insert(std::move(current_));
  current_.clear();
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

std::optional<nlohmann::ordered_json> Outbox::push_paged(std::string_view generation, nlohmann::ordered_json message) {
  std::function<void()> wake;
  {
    std::lock_guard lock(mutex_);
    if (!live_locked(generation)) return message;
    if (queue_.empty()) wake = wakeup_;
    queue_.push_back({std::move(message), std::string(generation), true});
  }
  if (wake) wake();
  return std::nullopt;
}

void Outbox::push(nlohmann::ordered_json message) { enqueue({std::move(message), {}, false}); }

std::vector<nlohmann::ordered_json> Outbox::drain() {
  std::vector<Queued> taken;
  std::vector<nlohmann::ordered_json> out;
  std::vector<nlohmann::ordered_json> dropped;
  std::function<void(const nlohmann::ordered_json&)> report;
  {
    std::lock_guard lock(mutex_);
    taken.swap(queue_);
    report = dropped_;
    out.reserve(taken.size());
    // A page replaced between push and drain must not see the message either.
    for (auto& queued : taken) {
      if (!queued.paged || live_locked(queued.generation)) {
        out.push_back(std::move(queued.message));
      } else if (report) {
        dropped.push_back(std::move(queued.message));
      }
    }
  }
  for (const auto& message : dropped) report(message);
  return out;
}

void Outbox::answer(std::string_view generation, std::uint64_t call,
                    const std::expected<nlohmann::ordered_json, std::string>& result) {
  nlohmann::ordered_json message = {{"kind", "answer"}, {"id", call}, {"ok", result.has_value()}};
  if (result) {
    message["value"] = *result;
  } else {
    message["error"] = result.error();
  }
  if (!generation.empty()) message["generation"] = generation;
  auto refused = push_paged(generation, std::move(message));
  if (!refused) return;
  std::function<void(const nlohmann::ordered_json&)> report;
  {
    std::lock_guard lock(mutex_);
    report = dropped_;
  }
  if (report) report(*refused);
}

bool Outbox::channel(std::string_view generation, std::uint64_t channel, std::uint64_t index,
                     nlohmann::ordered_json data) {
  nlohmann::ordered_json message = {{"kind", "channel"}, {"channel", channel}, {"index", index}, {"data", std::move(data)}};
  if (!generation.empty()) message["generation"] = generation;
  return !push_paged(generation, std::move(message));
}

void Outbox::event(std::string_view name, nlohmann::ordered_json payload) {
  push({{"kind", "event"}, {"event", name}, {"payload", std::move(payload)}});
}

}  // namespace quorvane_lib::command
