#pragma once
// The native interface in one place: every command the page may call, in
// the table's order (grouped by area, as the front end's interface lists
// them), with whether it answers at once (sync) or runs as a task (async).
// The areas register the bodies in their own commands.cpp; the dispatcher
// checks the registrations against this list. A new command is one row here
// and one line in its area.

#include <string_view>

#include "command/command.hpp"

namespace quorvane_lib::lib {

struct ManifestRow {
  std::string_view name;
  command::Mode mode;
};

namespace manifest_detail {
using command::Mode;
inline constexpr ManifestRow rows[] = {
    {"cloud_commit", Mode::async},
    {"cloud_read", Mode::async},
    {"github_create_pr", Mode::async},
    {"github_clone", Mode::async},
    {"github_items", Mode::async},
    {"github_sign_out", Mode::async},
    {"github_profile", Mode::async},
    {"github_repositories", Mode::async},
    {"github_device_poll", Mode::async},
    {"github_oauth_cancel", Mode::sync},
    {"github_oauth_connect", Mode::async},
    {"github_service_config", Mode::async},
    {"github_device_start", Mode::async},
    {"terminal_taken", Mode::sync},
    {"terminal_close", Mode::sync},
    {"terminal_resize", Mode::sync},
    {"terminal_write", Mode::sync},
    {"terminal_start", Mode::sync},
    {"cancel_all", Mode::sync},
    {"request_cancel", Mode::sync},
    {"llm_stream", Mode::async},
    {"provider_test", Mode::async},
    {"models_list", Mode::async},
    {"tool_decide", Mode::sync},
    {"tool_execute", Mode::async},
    {"file_read", Mode::sync},
    {"tool_prepare", Mode::async},
    {"directory_list", Mode::sync},
    {"checkpoints_list", Mode::sync},
    {"workspace_current", Mode::sync},
    {"workspace_open_clone", Mode::sync},
    {"workspace_open", Mode::async},
    {"git_push_permission", Mode::async},
    {"git_repository_state", Mode::async},
    {"credential_storage", Mode::sync},
    {"credential_status", Mode::async},
    {"credential_delete", Mode::async},
    {"credential_set", Mode::async},
    {"settings_get", Mode::sync},
    {"conversation_export", Mode::async},
    {"session_delete", Mode::sync},
    {"sessions_list", Mode::sync},
    {"session_save", Mode::sync},
    {"settings_save", Mode::async},
    {"usage_list", Mode::sync},
};
}  // namespace manifest_detail

inline constexpr auto& command_manifest = manifest_detail::rows;

}  // namespace quorvane_lib::lib
