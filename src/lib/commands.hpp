/*
 * Declares the command bodies in two shapes that follow how each one runs. Those that run as tasks
 * return an awaitable and share ownership of their Call; those that answer at once borrow the Call
 * and return the Result directly. Moving a command from one shape to the other also means changing
 * the mode in its table row, since the dispatcher checks each registration against it.
 */
#pragma once
// The bodies of the 44 commands as the dispatcher calls them: each decodes
// its arguments in table order (the shared state first) and calls the
// subsystem that owns its area.

#include <asio/awaitable.hpp>

#include <memory>

#include "lib/call.hpp"
#include "lib/dispatcher.hpp"

namespace quorvane_lib::lib::commands {

// The shared pointer is taken by value so that the coroutine's frame holds its own reference and
// the Call stays alive across suspensions, even after the caller has let go of it.
asio::awaitable<Result> cloud_commit(std::shared_ptr<Call> call);
asio::awaitable<Result> cloud_read(std::shared_ptr<Call> call);
asio::awaitable<Result> github_create_pr(std::shared_ptr<Call> call);
asio::awaitable<Result> github_clone(std::shared_ptr<Call> call);
asio::awaitable<Result> github_items(std::shared_ptr<Call> call);
asio::awaitable<Result> github_sign_out(std::shared_ptr<Call> call);
asio::awaitable<Result> github_profile(std::shared_ptr<Call> call);
asio::awaitable<Result> github_repositories(std::shared_ptr<Call> call);
asio::awaitable<Result> github_device_poll(std::shared_ptr<Call> call);
// The reference is good only for the length of the call, so work that runs later must not keep it.
// Synchronous commands run on the main thread, where a slow body holds up the window.
Result github_oauth_cancel(Call& call);
asio::awaitable<Result> github_oauth_connect(std::shared_ptr<Call> call);
asio::awaitable<Result> github_service_config(std::shared_ptr<Call> call);
asio::awaitable<Result> github_device_start(std::shared_ptr<Call> call);
Result terminal_close(Call& call);
Result terminal_resize(Call& call);
Result terminal_write(Call& call);
Result terminal_start(Call& call);
Result cancel_all(Call& call);
Result request_cancel(Call& call);
asio::awaitable<Result> llm_stream(std::shared_ptr<Call> call);
asio::awaitable<Result> provider_test(std::shared_ptr<Call> call);
asio::awaitable<Result> models_list(std::shared_ptr<Call> call);
Result tool_decide(Call& call);
asio::awaitable<Result> tool_execute(std::shared_ptr<Call> call);
Result file_read(Call& call);
asio::awaitable<Result> tool_prepare(std::shared_ptr<Call> call);
Result directory_list(Call& call);
Result checkpoints_list(Call& call);
Result workspace_current(Call& call);
Result workspace_open_clone(Call& call);
asio::awaitable<Result> workspace_open(std::shared_ptr<Call> call);
asio::awaitable<Result> git_push_permission(std::shared_ptr<Call> call);
asio::awaitable<Result> git_repository_state(std::shared_ptr<Call> call);
Result credential_storage(Call& call);
asio::awaitable<Result> credential_status(std::shared_ptr<Call> call);
asio::awaitable<Result> credential_delete(std::shared_ptr<Call> call);
asio::awaitable<Result> credential_set(std::shared_ptr<Call> call);
Result settings_get(Call& call);
asio::awaitable<Result> conversation_export(std::shared_ptr<Call> call);
Result session_delete(Call& call);
Result sessions_list(Call& call);
Result session_save(Call& call);
asio::awaitable<Result> settings_save(std::shared_ptr<Call> call);
Result usage_list(Call& call);

}  // namespace quorvane_lib::lib::commands
