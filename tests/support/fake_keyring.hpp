#pragma once
// An in-memory keyring behind the same record of functions as the Secret
// Service one, with switches for the states a real keyring can be in.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/keyring.hpp"

namespace quorvane_test {

class FakeKeyring {
 public:
  FakeKeyring();

  // A backend over this keyring's state; stores made from it share it.
  quorvane_lib::platform::keyring::Backend backend() const;

  // Raw bytes, as another program could have stored them.
  void put(const std::string& service, const std::string& account, std::string bytes);
  std::optional<std::string> get(const std::string& service, const std::string& account) const;
  std::size_t size() const;

  // Items exist but cannot be opened; new items cannot be created.
  void set_locked(bool locked);
  // No Secret Service on the bus at all.
  void set_unreachable(bool unreachable);
  // Every call runs out of time before the service answers (nothing is
  // known about the item).
  void set_timing_out(bool timing_out);
  // Reads of existing items fail as the service refused them.
  void set_refuse_reads(bool refuse);
  // Every write fails with this platform message.
  void set_write_failure(std::optional<std::string> message);
  // Deleting an existing item fails with this platform message.
  void set_delete_failure(std::optional<std::string> message);
  // Reads of existing items answer this text instead of the stored one.
  void set_read_override(std::optional<std::string> bytes);

  int calls() const;                  // every backend call so far
  int calls(const char* kind) const;  // "read", "write" or "remove"
  // The entries written so far, in order.
  std::vector<std::pair<std::string, std::string>> written() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace quorvane_test
