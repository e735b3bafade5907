/*
 * An in-memory keyring whose failures are switched on by the test. `backend` hands out read, write
 * and remove closures that work on one shared `State`, while the setters and getters of
 * `FakeKeyring` reach the same state directly. Each access takes the state's mutex, so a test can
 * change a switch while the program is using the backend. The closures count each call first, then
 * check the failure switches in a fixed order before touching an item.
 */
#include "support/fake_keyring.hpp"

#include <cstring>
#include <vector>

namespace quorvane_test {

namespace keyring = quorvane_lib::platform::keyring;

// Items are keyed by service and account together, so one account name may appear under several
// services. The switches are independent and may be set together; the order of checks in each
// closure decides which one shows.
struct FakeKeyring::State {
  mutable std::mutex mutex;
  std::map<std::pair<std::string, std::string>, std::string> items;
  bool locked = false;
  bool unreachable = false;
  bool timing_out = false;
  bool refuse_reads = false;
  std::optional<std::string> write_failure;
  std::optional<std::string> delete_failure;
  std::optional<std::string> read_override;
  // Attempts are counted even when they fail, whereas `written` below gains an entry only for a
  // write that succeeded.
  int reads = 0, writes = 0, removes = 0;
  std::vector<std::pair<std::string, std::string>> written;

  // The last value of an error is true where the item was found to exist. It is false here and for
  // a time-out, because both are reported before any lookup.
  static keyring::Error absent() {
    return {keyring::ErrorKind::no_service, "The name org.freedesktop.secrets was not provided by any .service files",
            false};
  }
  static keyring::Error timed_out() { return {keyring::ErrorKind::not_accessible, "Timeout was reached", false}; }
  // The caller passes whether the item exists, since a write can meet a locked keyring with or
  // without an existing item.
  static keyring::Error closed(bool found) {
    return {keyring::ErrorKind::not_accessible, "the keyring that holds this secret is locked", found};
  }
};

FakeKeyring::FakeKeyring() : state_(std::make_shared<State>()) {}

keyring::Backend FakeKeyring::backend() const {
  // The closures copy this shared pointer rather than `this`, so a backend keeps working after the
  // `FakeKeyring` that made it is gone.
  auto s = state_;
  keyring::Backend b;
  b.read = [s](const keyring::Entry& e) -> std::expected<quorvane_lib::base::SecretString, keyring::Error> {
    const std::lock_guard hold(s->mutex);
    ++s->reads;
    if (s->unreachable) return std::unexpected(State::absent());
    if (s->timing_out) return std::unexpected(State::timed_out());
    const auto it = s->items.find({e.service, e.account});
    // The lookup comes before the lock check, so a missing item reads as `no_entry` even when the
    // keyring is locked. Only an existing item reports the lock.
    if (it == s->items.end()) return std::unexpected(keyring::Error{keyring::ErrorKind::no_entry, {}, false});
    if (s->locked) return std::unexpected(State::closed(true));
    if (s->refuse_reads)
      return std::unexpected(keyring::Error{keyring::ErrorKind::platform_failure, "Access denied", true});
    // The override replaces the bytes of an item that exists; it does not make a missing one
    // readable. The stored value stays as it was, so `get` still returns it.
    return quorvane_lib::base::SecretString(s->read_override ? *s->read_override : it->second);
  };
  b.write = [s](const keyring::Entry& e, std::string_view value) -> std::expected<void, keyring::Error> {
    const std::lock_guard hold(s->mutex);
    ++s->writes;
    if (s->unreachable) return std::unexpected(State::absent());
    if (s->timing_out) return std::unexpected(State::timed_out());
    // Unlike a read or remove, a write to a missing item is valid, so existence is only noted for
    // the error. On a locked keyring a new item is therefore reported as locked, not as
    // `no_entry`.
    const bool exists = s->items.contains({e.service, e.account});
    if (s->locked) return std::unexpected(State::closed(exists));
    if (s->write_failure)
      return std::unexpected(keyring::Error{keyring::ErrorKind::platform_failure, *s->write_failure, exists});
    // Reached only when no switch has refused the write, so a failed write keeps the old value.
    // Writing the same item twice replaces its bytes but adds two entries to `written`.
    s->items[{e.service, e.account}] = std::string(value);
    s->written.emplace_back(e.service, e.account);
    return {};
  };
  b.remove = [s](const keyring::Entry& e) -> std::expected<void, keyring::Error> {
    const std::lock_guard hold(s->mutex);
    ++s->removes;
    if (s->unreachable) return std::unexpected(State::absent());
    if (s->timing_out) return std::unexpected(State::timed_out());
    const auto it = s->items.find({e.service, e.account});
    if (it == s->items.end()) return std::unexpected(keyring::Error{keyring::ErrorKind::no_entry, {}, false});
    if (s->locked) return std::unexpected(State::closed(true));
    // Checked after the lookup and the lock, so this message appears only for an existing item in
    // an unlocked keyring, and the item stays in place.
    if (s->delete_failure)
      return std::unexpected(keyring::Error{keyring::ErrorKind::platform_failure, *s->delete_failure, true});
    s->items.erase(it);
    return {};
  };
  return b;
}

// Stores an item without passing through the backend: no switch can refuse it, and neither the
// counters nor `written` change. This allows an item to be set up even while the keyring is
// locked.
void FakeKeyring::put(const std::string& service, const std::string& account, std::string bytes) {
  const std::lock_guard hold(state_->mutex);
  state_->items[{service, account}] = std::move(bytes);
}

// Ignores the switches and the override, so a test can check what is really stored after a failed
// call.
std::optional<std::string> FakeKeyring::get(const std::string& service, const std::string& account) const {
  const std::lock_guard hold(state_->mutex);
  const auto it = state_->items.find({service, account});
  if (it == state_->items.end()) return std::nullopt;
  return it->second;
}

std::size_t FakeKeyring::size() const {
  const std::lock_guard hold(state_->mutex);
  return state_->items.size();
}

void FakeKeyring::set_locked(bool locked) {
  const std::lock_guard hold(state_->mutex);
  state_->locked = locked;
}

void FakeKeyring::set_unreachable(bool unreachable) {
  const std::lock_guard hold(state_->mutex);
  state_->unreachable = unreachable;
}

void FakeKeyring::set_timing_out(bool timing_out) {
  const std::lock_guard hold(state_->mutex);
  state_->timing_out = timing_out;
}

void FakeKeyring::set_refuse_reads(bool refuse) {
  const std::lock_guard hold(state_->mutex);
  state_->refuse_reads = refuse;
}

// The text becomes the error message of later writes; an empty optional lets them succeed again.
void FakeKeyring::set_write_failure(std::optional<std::string> message) {
  const std::lock_guard hold(state_->mutex);
  state_->write_failure = std::move(message);
}

void FakeKeyring::set_delete_failure(std::optional<std::string> message) {
  const std::lock_guard hold(state_->mutex);
  state_->delete_failure = std::move(message);
}

void FakeKeyring::set_read_override(std::optional<std::string> bytes) {
  const std::lock_guard hold(state_->mutex);
  state_->read_override = std::move(bytes);
}

// Two reads and one failed write give 3.
int FakeKeyring::calls() const {
  const std::lock_guard hold(state_->mutex);
  return state_->reads + state_->writes + state_->removes;
}

int FakeKeyring::calls(const char* kind) const {
  const std::lock_guard hold(state_->mutex);
  // `strcmp` compares the text, as `==` would compare pointers. A kind other than "read" or
  // "write" gives the remove count.
  if (std::strcmp(kind, "read") == 0) return state_->reads;
  if (std::strcmp(kind, "write") == 0) return state_->writes;
  return state_->removes;
}

// Returns a copy made under the lock, so later writes do not alter the list a test is examining.
std::vector<std::pair<std::string, std::string>> FakeKeyring::written() const {
  const std::lock_guard hold(state_->mutex);
  return state_->written;
}

}  // namespace quorvane_test
