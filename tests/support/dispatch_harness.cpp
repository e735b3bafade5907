/*
 * Calls go in through `send`, tagged with a call number and the current generation, and their
 * answers come back as JSON text in the outbox. `collect` drains that text into `seen_`, and
 * `wait` searches `seen_` for one call's answer, sleeping on `wake_` between drains. `mutex_`
 * guards `seen_` and pairs with the outbox's wake-up. The call number and generation are used
 * without it, so sending and changing pages belong on one thread.
 */
#include "support/dispatch_harness.hpp"

#include <stdexcept>

namespace quorvane_test {

using quorvane_lib::command::Invocation;

DispatchHarness::DispatchHarness(std::shared_ptr<quorvane_lib::state::Native> native,
                                 quorvane_lib::platform::Shell shell, quorvane_lib::credentials::SecretStore* secrets)
    : context(runtime, outbox, std::move(shell), secrets, quorvane_lib::lib::hooks()) {
  if (native) context.manage(std::move(native));
  // Taking `mutex_` before notifying closes a gap: a message posted just after `wait` has drained
  // cannot signal until `wait` is asleep and has released the lock.
  outbox.set_wakeup([this] {
    std::lock_guard lock(mutex_);
    wake_.notify_all();
  });
}

DispatchHarness::~DispatchHarness() {
  runtime.stop();
  // The callback uses `mutex_` and `wake_`, which are destroyed before the outbox, so it is
  // detached while both still exist.
  outbox.set_wakeup(nullptr);
}

std::uint64_t DispatchHarness::send(const std::string& name, nlohmann::json args) {
  const auto id = next_id_++;
  quorvane_lib::lib::handle(context,
                            Invocation{.id = id, .name = name, .args = std::move(args), .generation = generation_});
  return id;
}

std::uint64_t DispatchHarness::send(std::span<const quorvane_lib::command::Command> table, const std::string& name,
                                    nlohmann::json args) {
  const auto id = next_id_++;
  if (!quorvane_lib::lib::dispatch(
          table, context, Invocation{.id = id, .name = name, .args = std::move(args), .generation = generation_})) {
    throw std::logic_error("not in the table: " + name);
  }
  return id;
}

void DispatchHarness::page(std::string generation) {
  // Admission comes first, so a refused page leaves `generation_` as it was.
  if (!outbox.admit(generation)) throw std::logic_error("a replaced page: " + generation);
  generation_ = std::move(generation);
}

void DispatchHarness::reload() {
  outbox.page_loaded();
  next_id_ = 1;
}

// The caller must hold `mutex_`, since this appends to `seen_`.
void DispatchHarness::collect() {
  for (auto& text : outbox.drain()) {
    auto m = nlohmann::ordered_json::parse(text);
    if (m.value("kind", "") != "channel_run") {
      seen_.push_back(std::move(m));
      continue;
    }
    // A run of one channel's messages is kept as the messages it stands
    // for, as the page's bridge reads it.
    const auto first = m.at("index").get<std::uint64_t>();
    // A run with index 5 and two data items becomes messages 5 and 6. Moving an item out leaves
    // the array's size unchanged, so the loop bound holds.
    for (std::size_t k = 0; k < m.at("data").size(); ++k) {
      nlohmann::ordered_json one = {{"kind", "channel"}, {"channel", m.at("channel")}, {"index", first + k}};
      one["data"] = std::move(m["data"][k]);
      if (m.contains("generation")) one["generation"] = m["generation"];
      seen_.push_back(std::move(one));
    }
  }
}

std::expected<nlohmann::json, std::string> DispatchHarness::wait(std::uint64_t id, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    collect();
    // An answer sent in parts is put together as the page does it.
    nlohmann::json parts = nlohmann::json::array();
    std::size_t count = 0;
    // Each wake-up rescans from the start with fresh `parts` and `count`. Parts [1,2] and [3],
    // then an answer holding [4] with a part count of 2, give [1,2,3,4].
    for (const auto& m : seen_) {
      if (m.value("kind", "") == "part" && m.value("id", std::uint64_t{0}) == id) {
        for (const auto& item : m.at("value")) parts.push_back(nlohmann::json(item));
        ++count;
      }
      if (m.value("kind", "") == "answer" && m.value("id", std::uint64_t{0}) == id) {
        if (m.value("ok", false)) {
          if (m.value("parts", std::size_t{0}) != count) throw std::logic_error("an answer that miscounts its parts");
          if (parts.empty()) return nlohmann::json(m.at("value"));
          for (const auto& item : m.at("value")) parts.push_back(nlohmann::json(item));
          return parts;
        }
        const auto& error = m.at("error");
        if (!error.is_string()) throw std::logic_error("an error answer that is not a string");
        return std::unexpected(error.get<std::string>());
      }
    }
    // The deadline is fixed before the loop, so wake-ups for other calls do not extend it.
    if (wake_.wait_until(lock, deadline) == std::cv_status::timeout) {
      collect();
      throw std::runtime_error("no answer for call " + std::to_string(id));
    }
  }
}

std::expected<nlohmann::json, std::string> DispatchHarness::call(const std::string& name, nlohmann::json args) {
  return wait(send(name, std::move(args)));
}

std::vector<nlohmann::json> DispatchHarness::messages() {
  std::lock_guard lock(mutex_);
  collect();
  return {seen_.begin(), seen_.end()};
}

std::vector<nlohmann::ordered_json> DispatchHarness::raw_messages() {
  std::lock_guard lock(mutex_);
  collect();
  return seen_;
}

}  // namespace quorvane_test
