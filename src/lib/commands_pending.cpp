// Commands of the areas that are not part of this build yet: each decodes
// its arguments as the command table says, so argument errors are answered
// as they will be, then answers that the feature is not available.

#include "lib/commands.hpp"

namespace quorvane_lib::lib::commands {

namespace {
// Copies the shared text into a std::string, so the error owns its characters. The unexpected
// converts to a Result in a plain return and in a co_return, so sync bodies and coroutines share
// this helper.
std::unexpected<std::string> not_available() { return std::unexpected(std::string(not_available_text)); }
}  // namespace

// The order of the steps decides which error wins: state first, then request, part and parts. A
// call with no usable request is answered for that, even if part is wrong too.
asio::awaitable<Result> cloud_commit(std::shared_ptr<Call> call) {
  // A coroutine cannot leave by a plain return, so bodies returning an awaitable use QV_CO_TRY and
  // the sync ones use QV_TRY.
  QV_CO_TRY(native, call->state());
  (void)native;
  QV_CO_TRY(request, call->any("request"));
  (void)request;
  QV_CO_TRY(part, call->optional_u32("part"));
  (void)part;
  QV_CO_TRY(parts, call->optional_u32("parts"));
  (void)parts;
  co_return not_available();
}

// The id is read as optional, while repo and kind are required. A call that leaves out id can
// still reach the final answer.
asio::awaitable<Result> cloud_read(std::shared_ptr<Call> call) {
  QV_CO_TRY(native, call->state());
  (void)native;
  QV_CO_TRY(repo, call->text("repo"));
  (void)repo;
  QV_CO_TRY(kind, call->text("kind"));
  (void)kind;
  QV_CO_TRY(id_arg, call->optional_text("id"));
  (void)id_arg;
  co_return not_available();
}

// Five required texts are read in turn. If title and base are both wrong, the answer speaks of
// title, because the body has ended before base is read.
asio::awaitable<Result> github_create_pr(std::shared_ptr<Call> call) {
  QV_CO_TRY(native, call->state());
  (void)native;
  QV_CO_TRY(repo, call->text("repo"));
  (void)repo;
  QV_CO_TRY(title, call->text("title"));
  (void)title;
  QV_CO_TRY(body_arg, call->text("body"));
  (void)body_arg;
  QV_CO_TRY(head, call->text("head"));
  (void)head;
  QV_CO_TRY(base, call->text("base"));
  (void)base;
  co_return not_available();
}

// The two required texts come before the optional managed flag, so a bad id or repo hides an error
// in the flag.
asio::awaitable<Result> github_clone(std::shared_ptr<Call> call) {
  QV_CO_TRY(native, call->state());
  (void)native;
  QV_CO_TRY(id_arg, call->text("id"));
  (void)id_arg;
  QV_CO_TRY(repo, call->text("repo"));
  (void)repo;
  QV_CO_TRY(managed, call->optional_boolean("managed"));
  (void)managed;
  co_return not_available();
}

asio::awaitable<Result> github_items(std::shared_ptr<Call> call) {
  QV_CO_TRY(native, call->state());
  (void)native;
  QV_CO_TRY(repo, call->text("repo"));
  (void)repo;
  QV_CO_TRY(kind, call->text("kind"));
  (void)kind;
  co_return not_available();
}

// Takes no arguments, so unavailable state is the one failure that can come before the closing
// answer.
asio::awaitable<Result> github_profile(std::shared_ptr<Call> call) {
  QV_CO_TRY(native, call->state());
  (void)native;
  co_return not_available();
}

asio::awaitable<Result> github_repositories(std::shared_ptr<Call> call) {
  QV_CO_TRY(native, call->state());
  (void)native;
  co_return not_available();
}

asio::awaitable<Result> github_device_poll(std::shared_ptr<Call> call) {
  QV_CO_TRY(native, call->state());
  (void)native;
  co_return not_available();
}

// Here sessionOnly must be given, unlike in github_device_start, which reads the same key as
// optional. Keep the two readers apart when changing either.
asio::awaitable<Result> github_oauth_connect(std::shared_ptr<Call> call) {
  QV_CO_TRY(native, call->state());
  (void)native;
  QV_CO_TRY(session_only, call->boolean("sessionOnly"));
  (void)session_only;
  co_return not_available();
}

asio::awaitable<Result> github_service_config(std::shared_ptr<Call> call) {
  QV_CO_TRY(native, call->state());
  (void)native;
  co_return not_available();
}

// Reads sessionOnly with the optional reader, so leaving it out is no argument error.
asio::awaitable<Result> github_device_start(std::shared_ptr<Call> call) {
  QV_CO_TRY(native, call->state());
  (void)native;
  QV_CO_TRY(session_only, call->optional_boolean("sessionOnly"));
  (void)session_only;
  co_return not_available();
}

// A sync body borrows the Call by reference, since it finishes before its caller goes on. The
// coroutines take a shared_ptr instead, which keeps the Call alive in their frame while they are
// suspended.
Result terminal_close(Call& call) {
  QV_TRY(native, call.state());
  (void)native;
  QV_TRY(id_arg, call.text("id"));
  (void)id_arg;
  return not_available();
}

// Both sizes go through the 16-bit reader, a type whose range ends at 65535. Column errors come
// before row errors.
Result terminal_resize(Call& call) {
  QV_TRY(native, call.state());
  (void)native;
  QV_TRY(id_arg, call.text("id"));
  (void)id_arg;
  QV_TRY(cols, call.u16("cols"));
  (void)cols;
  QV_TRY(rows, call.u16("rows"));
  (void)rows;
  return not_available();
}

Result terminal_write(Call& call) {
  QV_TRY(native, call.state());
  (void)native;
  QV_TRY(id_arg, call.text("id"));
  (void)id_arg;
  QV_TRY(data, call.text("data"));
  (void)data;
  return not_available();
}

// Decodes the same keys in the same order as terminal_resize, so a change to one argument list
// should be checked against the other.
Result terminal_start(Call& call) {
  QV_TRY(native, call.state());
  (void)native;
  QV_TRY(id_arg, call.text("id"));
  (void)id_arg;
  QV_TRY(cols, call.u16("cols"));
  (void)cols;
  QV_TRY(rows, call.u16("rows"));
  (void)rows;
  return not_available();
}

// A function of this name also stands in the unnamed namespace of quorvane_lib::lib, and
// gateway_commands registers that one. The same holds for tool_execute and tool_prepare below.
Result tool_decide(Call& call) {
  QV_TRY(native, call.state());
  (void)native;
  QV_TRY(id_arg, call.text("id"));
  (void)id_arg;
  QV_TRY(approved, call.boolean("approved"));
  (void)approved;
  return not_available();
}

asio::awaitable<Result> tool_execute(std::shared_ptr<Call> call) {
  QV_CO_TRY(native, call->state());
  (void)native;
  QV_CO_TRY(id_arg, call->text("id"));
  (void)id_arg;
  co_return not_available();
}

Result file_read(Call& call) {
  QV_TRY(native, call.state());
  (void)native;
  QV_TRY(path, call.text("path"));
  (void)path;
  return not_available();
}

// The tool's args are read with the untyped reader, between two required texts, so their shape is
// not checked here.
asio::awaitable<Result> tool_prepare(std::shared_ptr<Call> call) {
  QV_CO_TRY(native, call->state());
  (void)native;
  QV_CO_TRY(tool, call->text("tool"));
  (void)tool;
  QV_CO_TRY(args, call->any("args"));
  (void)args;
  QV_CO_TRY(agent_id, call->text("agentId"));
  (void)agent_id;
  co_return not_available();
}

Result directory_list(Call& call) {
  QV_TRY(native, call.state());
  (void)native;
  QV_TRY(path, call.text("path"));
  (void)path;
  return not_available();
}

Result checkpoints_list(Call& call) {
  QV_TRY(native, call.state());
  (void)native;
  return not_available();
}

Result workspace_open_clone(Call& call) {
  QV_TRY(native, call.state());
  (void)native;
  QV_TRY(path, call.text("path"));
  (void)path;
  return not_available();
}

// A call without newName is valid, because the name is read as optional text.
asio::awaitable<Result> workspace_open(std::shared_ptr<Call> call) {
  QV_CO_TRY(native, call->state());
  (void)native;
  QV_CO_TRY(new_name, call->optional_text("newName"));
  (void)new_name;
  co_return not_available();
}

// The enabled flag is required and is read first; expectedRemote may be left out.
asio::awaitable<Result> git_push_permission(std::shared_ptr<Call> call) {
  QV_CO_TRY(native, call->state());
  (void)native;
  QV_CO_TRY(enabled, call->boolean("enabled"));
  (void)enabled;
  QV_CO_TRY(expected_remote, call->optional_text("expectedRemote"));
  (void)expected_remote;
  co_return not_available();
}

asio::awaitable<Result> git_repository_state(std::shared_ptr<Call> call) {
  QV_CO_TRY(native, call->state());
  (void)native;
  co_return not_available();
}

}  // namespace quorvane_lib::lib::commands
