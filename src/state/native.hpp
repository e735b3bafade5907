#pragma once
// The one object of shared native state. Built once at start-up, then every
// command reaches it through a shared reference. Each map, slot, the
// connection and the workspace root sit behind their own lock; where two are
// held at once the order is: tool_lock before db and root; db before root;
// in_flight before clones; terminals before root; the token_refresh permit
// before db, sign_in, device and renewal.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "base/async_lock.hpp"
#include "base/cancel.hpp"
#include "state/db.hpp"
#include "base/guarded.hpp"

namespace quorvane_lib::platform::http {
class Client;
}

namespace quorvane_lib::process {
struct TerminalHandle;
}

namespace quorvane_lib::state {

struct Settings;

// A prepared tool operation, bound to the workspace that was open when it was
// prepared.
struct Pending {
  std::string id;
  std::string tool;
  nlohmann::json args;
  std::string agent_id;
  bool needs_approval = false;
  bool approved = false;
  std::filesystem::path workspace;

  // The JSON form answered to the front end, members in the order declared
  // here. A workspace path that is not UTF-8 cannot be written.
  std::expected<nlohmann::ordered_json, std::string> serialize() const;
};

// The renewal of the user token under way, if any, and how many sign-outs
// run now. A sign-out cancels the renewal instead of waiting behind it (the
// service may take the client's whole time-out to answer), and no renewal
// starts while one runs, so nothing renewed lands after the sign-out's
// deletion.
struct Renewal {
  std::optional<base::Cancel> running;
  std::size_t sign_outs = 0;
};

struct PathHash {
  std::size_t operator()(const std::filesystem::path& p) const noexcept { return std::filesystem::hash_value(p); }
};

using HttpClient = std::shared_ptr<platform::http::Client>;

// Runs a job later on another thread, never on the calling one before it
// returns.
using PostJob = std::function<void(std::function<void()>)>;

struct NativeOptions {
  // Builds the shared HTTP client; the product passes the production client,
  // tests may pass one that trusts their own root. Empty: no client (only for
  // tests that make no requests).
  std::function<std::expected<HttpClient, std::string>()> make_client;

  // Where the write-ahead log is copied into the database after commits, so
  // that no save on the UI thread pays for it; the product passes its
  // blocking pool. Empty: SQLite copies it inside the commit that fills it.
  PostJob post_background;
};

struct Native : std::enable_shared_from_this<Native> {
  base::Guarded<Connection> db;
  base::Guarded<std::optional<std::filesystem::path>> root;
  base::Guarded<std::unordered_map<std::string, Pending>> pending;
  base::Guarded<std::unordered_map<std::string, base::Cancel>> in_flight;
  base::Guarded<std::unordered_map<std::string, base::Cancel>> clones;
  base::Guarded<std::unordered_set<std::filesystem::path, PathHash>> just_cloned;
  base::Guarded<std::unordered_map<std::string, std::shared_ptr<process::TerminalHandle>>> terminals;
  base::AsyncLock tool_lock;
  HttpClient client;
  base::Guarded<std::optional<nlohmann::json>> device;
  base::Guarded<std::optional<base::Cancel>> sign_in;
  // The loopback port the browser sign-in listens on, GitHub's registered
  // callback; tests pick a free one so that parallel runs do not collide.
  std::uint16_t sign_in_port = 3000;
  base::AsyncLock token_refresh;
  base::Guarded<Renewal> renewal;
  // The key an unreadable settings row was moved to, until the page has
  // been told once.
  base::Guarded<std::optional<std::string>> settings_set_aside;
  // Set at start when the stored workspace could not be reopened, until the
  // page has been told once.
  std::atomic<bool> root_not_reopened{false};
  // The per-user application data folder this state was built in (the one
  // holding the database); opening a workspace refuses folders that hold it.
  std::filesystem::path data_dir;

  // Copying the write-ahead log into the database off the committing thread
  // (state/log_checkpoint.hpp): where the job goes, and whether one waits.
  PostJob post_background;
  std::atomic<bool> checkpoint_queued{false};

  // Builds the state in `data_dir` (created when missing): opens and migrates
  // the database, builds the HTTP client. The last workspace is reopened by
  // the workspace area (`workspace::restore_root`), which knows its rules.
  static std::expected<std::shared_ptr<Native>, std::string> create(const std::filesystem::path& data_dir,
                                                                    NativeOptions options = {});

  // The current workspace root, or "Open a workspace first.".
  std::expected<std::filesystem::path, std::string> workspace();

  // The stored settings with their defaults and load fix-ups.
  std::expected<Settings, std::string> settings();

  explicit Native(Connection connection) : db(std::move(connection)) {}
};

// Creates the data folder, private to its owner (0700), with its parents
// when missing; an existing folder keeps its mode. Called before anything
// else (the web view's stores) creates it.
std::expected<void, std::string> create_data_dir(const std::filesystem::path& data_dir);

// Opens the database file with the program's flags and connection settings,
// applies the schema script and the column migration, then the storage
// upgrade (state/storage_upgrade.hpp), whose failure does not fail the open.
// A new file is created 0600; a file that is a symbolic link is refused, so
// that SQLite never creates a link's target with the process's default mode.
std::expected<Connection, std::string> open_database(const std::filesystem::path& path);

}  // namespace quorvane_lib::state
