#pragma once
// The system keyring: one item per (service, account) in the Secret
// Service's default collection, reached through libsecret. The store in
// src/credentials sees only the record of functions below, so tests can hand
// it an in-memory keyring instead. Everything but `secret_service` is
// header-only, so the credential store and its tests link no libsecret.

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "base/secret_string.hpp"

namespace quorvane_lib::platform::keyring {

// Where one secret lives: the item's two attributes.
struct Entry {
  std::string service;
  std::string account;
};

enum class ErrorKind {
  no_entry,  // no item for the entry: kept apart from every failure
  // No session bus, or no Secret Service on it: nothing could be read,
  // written or deleted. A call that timed out or was cancelled is not this.
  no_service,
  not_accessible,    // no collection, the item stays locked, the call timed out or was cut off
  platform_failure,  // anything else the service or the bus answered
  not_utf8,          // the item's data is not UTF-8 text
};

struct Error {
  ErrorKind kind = ErrorKind::platform_failure;
  // The system's own words for the failure (empty for no_entry and not_utf8).
  std::string message;
  // An item of the entry exists but this operation could not be carried out
  // on it (it stayed locked, or the service refused). A delete that removed a
  // session copy must still report this: the secret would otherwise survive
  // behind a success.
  bool item_found = false;
};

// "No matching entry found in secure storage",
// "Couldn't access platform secure storage: <message>" (no_service and
// not_accessible alike),
// "Platform secure storage failure: <message>", "Data is not UTF-8 encoded".
inline std::string display_text(const Error& error) {
  switch (error.kind) {
    case ErrorKind::no_entry: return "No matching entry found in secure storage";
    case ErrorKind::no_service:
    case ErrorKind::not_accessible: return "Couldn't access platform secure storage: " + error.message;
    case ErrorKind::not_utf8: return "Data is not UTF-8 encoded";
    case ErrorKind::platform_failure: break;
  }
  return "Platform secure storage failure: " + error.message;
}

struct Backend {
  // The item's data as raw bytes (the caller checks the encoding), or
  // no_entry.
  std::function<std::expected<base::SecretString, Error>(const Entry&)> read;
  // Replaces the data of the existing item, else creates the item.
  std::function<std::expected<void, Error>(const Entry&, std::string_view value)> write;
  // Removes the item; no_entry when there is none.
  std::function<std::expected<void, Error>(const Entry&)> remove;
};

// The production keyring: libsecret's synchronous calls on the session bus.
// Every call may wait on D-Bus and on an unlock prompt, so commands run them
// on the blocking pool.
Backend secret_service();

}  // namespace quorvane_lib::platform::keyring
