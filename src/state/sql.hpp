#pragma once
// Every SQL statement the program runs, in one place. Parameters are
// numbered (?1, ?2, …) and bound by position; nothing is ever spliced into
// these texts.

#include <string_view>

namespace quorvane_lib::state::sql {

inline constexpr std::string_view schema =
    "PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON; "
    "CREATE TABLE IF NOT EXISTS kv (key TEXT PRIMARY KEY,value TEXT NOT NULL); "
    "CREATE TABLE IF NOT EXISTS sessions (id TEXT PRIMARY KEY,updated INTEGER NOT NULL,data TEXT NOT NULL); "
    "CREATE TABLE IF NOT EXISTS usage (id INTEGER PRIMARY KEY,time INTEGER,provider TEXT,model TEXT,input INTEGER,"
    "output INTEGER,cost REAL,latency INTEGER,failed INTEGER); "
    "CREATE TABLE IF NOT EXISTS checkpoints (id TEXT PRIMARY KEY,workspace TEXT,label TEXT,time INTEGER,data TEXT); "
    "PRAGMA user_version=1;";

inline constexpr std::string_view probe_truncated = "SELECT truncated FROM checkpoints LIMIT 0";
inline constexpr std::string_view add_truncated =
    "ALTER TABLE checkpoints ADD COLUMN truncated INTEGER NOT NULL DEFAULT 0";

// Connection settings, applied before the schema script: every commit is on
// disk before it is acknowledged, freed pages are overwritten (a deleted
// conversation must not linger in the file), and a file created by this
// connection gets large pages (a conversation is megabytes of text).
inline constexpr std::string_view connection_settings =
    "PRAGMA synchronous=FULL; PRAGMA secure_delete=ON; PRAGMA page_size=65536;";

// The storage upgrade that follows the column probe.
inline constexpr std::string_view read_page_size = "PRAGMA page_size";
inline constexpr std::string_view leave_wal = "PRAGMA journal_mode=DELETE";
inline constexpr std::string_view set_page_size = "PRAGMA page_size=65536";
inline constexpr std::string_view vacuum = "VACUUM";
inline constexpr std::string_view enter_wal = "PRAGMA journal_mode=WAL";
// Descending, so rows of equal `updated` keep the order the unindexed
// listing gave them (oldest row first).
inline constexpr std::string_view index_sessions_updated =
    "CREATE INDEX IF NOT EXISTS sessions_updated ON sessions(updated DESC)";
inline constexpr std::string_view storage_version = "PRAGMA user_version=2";

// Copies the log into the database without waiting for anyone.
inline constexpr std::string_view checkpoint_log = "PRAGMA wal_checkpoint(PASSIVE)";

inline constexpr std::string_view select_workspace = "SELECT value FROM kv WHERE key='workspace'";
inline constexpr std::string_view select_settings = "SELECT value FROM kv WHERE key='settings'";
inline constexpr std::string_view delete_settings = "DELETE FROM kv WHERE key='settings'";
inline constexpr std::string_view save_settings = "INSERT OR REPLACE INTO kv(key,value) VALUES('settings',?1)";
inline constexpr std::string_view save_workspace = "INSERT OR REPLACE INTO kv(key,value) VALUES('workspace',?1)";

inline constexpr std::string_view select_github_expiry = "SELECT value FROM kv WHERE key='github_expiry'";
inline constexpr std::string_view save_github_expiry =
    "INSERT OR REPLACE INTO kv(key,value) VALUES('github_expiry',?1)";
inline constexpr std::string_view delete_github_expiry = "DELETE FROM kv WHERE key='github_expiry'";

inline constexpr std::string_view select_kv = "SELECT value FROM kv WHERE key=?1";
inline constexpr std::string_view save_kv = "INSERT OR REPLACE INTO kv(key,value) VALUES(?1,?2)";
inline constexpr std::string_view delete_kv = "DELETE FROM kv WHERE key=?1";
inline constexpr std::string_view delete_push_grants = "DELETE FROM kv WHERE key LIKE 'git_push_grant:%'";

inline constexpr std::string_view save_session = "INSERT OR REPLACE INTO sessions(id,updated,data) VALUES(?1,?2,?3)";
inline constexpr std::string_view list_sessions = "SELECT data FROM sessions ORDER BY updated DESC LIMIT 200";
inline constexpr std::string_view delete_session = "DELETE FROM sessions WHERE id=?1";

inline constexpr std::string_view insert_usage =
    "INSERT INTO usage(time,provider,model,input,output,cost,latency,failed) VALUES(?1,?2,?3,?4,?5,0,?6,?7)";
inline constexpr std::string_view list_usage =
    "SELECT time,provider,model,input,output,cost,latency,failed FROM usage ORDER BY time DESC LIMIT 10000";

inline constexpr std::string_view insert_checkpoint =
    "INSERT INTO checkpoints(id,workspace,label,time,data,truncated) VALUES(?1,?2,?3,?4,?5,?6)";
inline constexpr std::string_view prune_checkpoints =
    "DELETE FROM checkpoints WHERE workspace=?1 AND id NOT IN (SELECT id FROM checkpoints WHERE workspace=?1 "
    "ORDER BY time DESC LIMIT ?2)";
inline constexpr std::string_view list_checkpoints =
    "SELECT id,label,time,truncated FROM checkpoints WHERE workspace=?1 ORDER BY time DESC LIMIT ?2";
inline constexpr std::string_view select_checkpoint =
    "SELECT data,truncated FROM checkpoints WHERE id=?1 AND workspace=?2";

}  // namespace quorvane_lib::state::sql
