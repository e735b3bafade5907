// The conversation export: the proposed name, and the command with a fake
// save dialog writing real files.

#include "state/export.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support/dispatch_harness.hpp"
#include "support/temp_dir.hpp"

using nlohmann::json;
namespace fs = std::filesystem;
using quorvane_lib::platform::PickResult;
using quorvane_lib::platform::SaveRequest;

namespace {

// Binary mode keeps the bytes as they are. A file that cannot be opened gives an empty string,
// just like an empty file.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A save dialog that answers with `answer` and records what it was asked.
struct FakeDialog {
  // Three outcomes fit in this type: a path, an empty optional for a cancelled dialog (the
  // starting value), and an error string for a dialog that failed.
  PickResult answer = std::optional<fs::path>();
  std::vector<SaveRequest> requests;

  quorvane_lib::platform::Shell shell() {
    quorvane_lib::platform::Shell s;
    // The lambda keeps a pointer to this object, so the dialog must outlive the shell and the
    // harness using it. It reads answer at each request, which lets a test change the outcome
    // between calls, and it calls done before returning, so no event loop is needed.
    s.pick_save_file = [this](SaveRequest r, std::function<void(PickResult)> done) {
      requests.push_back(std::move(r));
      done(answer);
    };
    return s;
  }
};

}  // namespace

TEST(ExportName, Table) {
  const std::string uuid = "quorvane-0f8e6a52-3b1c-4d2e-9f00-123456789abc.md";
  // Replacement works per character, not per byte: the three characters of the Japanese name
  // become three dashes, though they take nine bytes. An invalid byte also becomes one dash.
  // Leading dots are dropped, trailing ones stay, and a name with nothing left falls back to
  // conversation.md. The cut at 100 characters can take the extension too: 99 y's plus an accented
  // letter fill the limit, so .md is lost.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {uuid, uuid},
      {"My chat: ünïcode.md", "My-chat---n-code.md"},
      {"../notes", "-notes"},
      {".hidden.md", "hidden.md"},
      {"...", "conversation.md"},
      {"", "conversation.md"},
      {"日本語.md", "---.md"},
      {"a\\b/c😀.md", "a-b-c-.md"},
      {"trailing..", "trailing.."},
      {std::string(120, 'x') + ".md", std::string(100, 'x')},
      {std::string(99, 'y') + "é.md", std::string(99, 'y') + "-"},
      {"bad \xff byte", "bad---byte"},
  };
  for (const auto& [name, proposed] : cases) {
    EXPECT_EQ(quorvane_lib::state::export_name(name), proposed) << name;
  }
}

TEST(ConversationExport, WritesThePickedFileOrNothing) {
  quorvane_test::TempDir dir;
  FakeDialog dialog;
  quorvane_test::DispatchHarness h(nullptr, dialog.shell());
  const auto path = dir / "out.md";

  // Cancelled: false, and no file.
  auto cancelled = h.call("conversation_export", {{"name", "quorvane-1.md"}, {"content", "## user\n\nhi"}});
  ASSERT_TRUE(cancelled) << cancelled.error();
  EXPECT_EQ(*cancelled, false);
  // Fatal on failure, because the next lines index the first request.
  ASSERT_EQ(dialog.requests.size(), 1u);
  EXPECT_EQ(dialog.requests[0].default_name, "quorvane-1.md");
  EXPECT_EQ(dialog.requests[0].title, "");
  EXPECT_TRUE(fs::is_empty(dir.path()));

  // Picked: the exact bytes, an existing file replaced whole.
  { std::ofstream(path) << std::string(5000, 'o'); }
  dialog.answer = std::optional<fs::path>(path);
  const std::string content = "## user\n\nünïcode\n\n## assistant\n\nok";
  EXPECT_EQ(h.call("conversation_export", {{"name", "c"}, {"content", content}}).value(), true);
  // The old file held 5000 bytes, more than this text, so a write that did not truncate would
  // leave a tail of o's.
  EXPECT_EQ(read_file(path), content);
  // Empty content is valid and empties the file, unlike a missing content key, which is an error.
  EXPECT_EQ(h.call("conversation_export", {{"name", "c"}, {"content", ""}}).value(), true);
  EXPECT_EQ(read_file(path), "");
  // Exactly 1,000,000 bytes is still accepted; one byte more is refused.
  const std::string limit(1'000'000, 'a');
  EXPECT_EQ(h.call("conversation_export", {{"name", "c"}, {"content", limit}}).value(), true);
  EXPECT_EQ(fs::file_size(path), 1'000'000u);
}

TEST(ConversationExport, OversizedTextIsRefusedBeforeAnyDialog) {
  FakeDialog dialog;
  quorvane_test::DispatchHarness h(nullptr, dialog.shell());
  // Below the limit when counted in characters but above it in bytes, so this text shows that the
  // limit counts bytes.
  std::string three_byte;
  for (int i = 0; i < 400'000; ++i) three_byte += "\xe2\x82\xac";  // 1,200,000 bytes, 400,000 characters
  for (const auto& content : {std::string(1'000'001, 'a'), three_byte}) {
    auto refused = h.call("conversation_export", {{"name", "c"}, {"content", content}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Conversation exceeds 1 MB.");
  }
  EXPECT_TRUE(dialog.requests.empty());
}

TEST(ConversationExport, DialogAndFileFailuresAreAnswered) {
  quorvane_test::TempDir dir;
  FakeDialog dialog;
  quorvane_test::DispatchHarness h(nullptr, dialog.shell());
  dialog.answer = std::unexpected(std::string("the dialog could not be shown"));
  EXPECT_EQ(h.call("conversation_export", {{"name", "c"}, {"content", "x"}}).error(), "the dialog could not be shown");

  fs::create_directory(dir / "folder");
  // The target is an existing folder, so opening it for writing fails. The next case has a missing
  // parent folder, which the command reports and does not create.
  dialog.answer = std::optional<fs::path>(dir / "folder");
  EXPECT_EQ(h.call("conversation_export", {{"name", "c"}, {"content", "x"}}).error(), "Is a directory (os error 21)");
  dialog.answer = std::optional<fs::path>(dir / "missing" / "x.md");
  EXPECT_EQ(h.call("conversation_export", {{"name", "c"}, {"content", "x"}}).error(),
            "No such file or directory (os error 2)");

  // The answer still points into the missing folder, so reaching the write would give the file
  // error instead of this one about the arguments.
  EXPECT_EQ(h.call("conversation_export", {{"name", "c"}}).error(),
            "invalid args `content` for command `conversation_export`: command conversation_export missing required "
            "key content");
}
