#include "state/native.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include "base/try.hpp"
#include "base/utf8.hpp"
#include "state/errors.hpp"
#include "state/log_checkpoint.hpp"
#include "state/sql.hpp"
#include "state/storage_upgrade.hpp"

namespace quorvane_lib::state {

namespace fs = std::filesystem;

std::expected<nlohmann::ordered_json, std::string> Pending::serialize() const {
  const std::string& path = workspace.native();
  if (!base::utf8::valid(path)) return std::unexpected(std::string("path contains invalid UTF-8 characters"));
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = id;
  out["tool"] = tool;
  out["args"] = args;
  out["agentId"] = agent_id;
  out["needsApproval"] = needs_approval;
  out["approved"] = approved;
  out["workspace"] = path;
  return out;
}

std::expected<void, std::string> create_data_dir(const fs::path& data_dir) {
  // The data directory holds conversations and workspace paths: new folders
  // are private to their owner. Existing folders are left as they are.
  std::error_code ec;
  if (fs::is_directory(data_dir, ec)) return {};
  fs::path parent = data_dir.parent_path();
  if (!parent.empty()) {
    fs::create_directories(parent, ec);
    if (ec) return std::unexpected(err(ec));
  }
  if (::mkdir(data_dir.c_str(), 0700) != 0 && !(errno == EEXIST && fs::is_directory(data_dir, ec))) {
    return std::unexpected(err(std::error_code(errno, std::generic_category())));
  }
  return {};
}

std::expected<Connection, std::string> open_database(const fs::path& path) {
  // SQLite follows a symbolic link, and creates a dangling link's target
  // with the process's default mode (0644), wherever it points.
  struct stat link {};
  if (::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
    return std::unexpected("refusing to open the database through a symbolic link: " + path.string());
  }
  // Conversations and workspace paths are private: a new database file is
  // created readable by its owner only (SQLite gives the log files the same
  // mode). An existing file keeps the mode it has.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);

  QV_TRY(db, Connection::open(path));
  QV_TRY_VOID(configure_connection(*db));
  QV_TRY_VOID(db->exec(sql::schema));
  if (!db->prepare(sql::probe_truncated)) {
    QV_TRY_VOID(db->exec(sql::add_truncated));
  }
  // Only speeds things up: a file that cannot be upgraded now (another
  // process has it open, the disk is full) serves as it is until a later
  // start manages it.
  (void)upgrade_storage(*db);
  return std::move(*db);
}

std::expected<std::shared_ptr<Native>, std::string> Native::create(const fs::path& data_dir, NativeOptions options) {
  QV_TRY_VOID(create_data_dir(data_dir));
  QV_TRY(connection, open_database(data_dir / "quorvane.sqlite3"));

  auto native = std::make_shared<Native>(std::move(*connection));
  native->data_dir = data_dir;
  if (options.post_background) checkpoint_in_background(*native, std::move(options.post_background));
  if (options.make_client) {
    QV_TRY(client, options.make_client());
    native->client = std::move(*client);
  }
  return native;
}

std::expected<fs::path, std::string> Native::workspace() {
  QV_TRY(guard, root.lock());
  if (!**guard) return std::unexpected(std::string("Open a workspace first."));
  return ***guard;
}

}  // namespace quorvane_lib::state
