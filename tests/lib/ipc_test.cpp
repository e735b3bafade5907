#include "lib/ipc.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

namespace ipc = quorvane_lib::lib::ipc;

TEST(PageMessages, OnlyTheOwnOriginIsThePage) {
  EXPECT_EQ(ipc::start_url(), "quorvane://app/index.html");
  struct Case {
    const char* uri;
    bool own;
  };
  const Case cases[] = {
      {"quorvane://app/index.html", true},
      {"quorvane://app/", true},
      {"quorvane://app", true},
      {"quorvane://app/settings?x=1#y", true},
      {"quorvane://app.evil/index.html", false},
      {"quorvane://app:8080/index.html", false},
      {"quorvane://apps/index.html", false},
      {"quorvane://other/index.html", false},
      {"https://app/index.html", false},
      {"about:blank", false},
      {"file:///index.html", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ipc::is_own_page(c.uri), c.own) << c.uri;
}

TEST(PageMessages, ParsesTheBridgeForm) {
  const auto m = ipc::parse_message(R"({"id":7,"cmd":"settings_get","args":{"a":1}})");
  ASSERT_TRUE(m.has_value()) << m.error();
  EXPECT_EQ(m->id, 7u);
  EXPECT_EQ(m->cmd, "settings_get");
  EXPECT_EQ(m->args, nlohmann::json({{"a", 1}}));

  const auto bare = ipc::parse_message(R"({"id":1,"cmd":"cancel_all"})");
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(bare->args, nlohmann::json::object());
  EXPECT_EQ(bare->generation, "");
  const auto named = ipc::parse_message(R"({"id":1,"cmd":"cancel_all","generation":"3f9a"})");
  ASSERT_TRUE(named.has_value());
  EXPECT_EQ(named->generation, "3f9a");

  const std::string refused[] = {
      "", "not json", "[1,2]", R"({"cmd":"x"})", R"({"id":0,"cmd":"x"})", R"({"id":-3,"cmd":"x"})",
      R"({"id":1.5,"cmd":"x"})", R"({"id":"1","cmd":"x"})", R"({"id":9007199254740992,"cmd":"x"})",
      R"({"id":1})", R"({"id":1,"cmd":5})", R"({"id":1,"cmd":"x","generation":7})",
      R"({"id":1,"cmd":"x","generation":")" + std::string(65, 'a') + "\"}",
  };
  for (const auto& text : refused) EXPECT_FALSE(ipc::parse_message(text).has_value()) << text;
}

TEST(PageMessages, ShellCommandsNeedTheMainWindowOnItsOwnPage) {
  const std::string page = "quorvane://app/index.html";
  EXPECT_EQ(ipc::permit("plugin:window|start_dragging", "main", page), ipc::ShellCommand::start_dragging);
  EXPECT_EQ(ipc::permit("plugin:window|toggle_maximize", "main", page), ipc::ShellCommand::toggle_maximize);
  EXPECT_EQ(ipc::permit("plugin:opener|open_url", "main", page), ipc::ShellCommand::open_url);

  const auto denied = ipc::permit("plugin:window|close", "main", page);
  ASSERT_FALSE(denied.has_value());
  EXPECT_EQ(denied.error(), "plugin:window|close not allowed");
  for (const char* name : {"plugin:window|set_size", "plugin:dialog|open", "plugin:opener|open_path",
                           "plugin:window|start_dragging ", "plugin:Window|start_dragging"}) {
    EXPECT_FALSE(ipc::permit(name, "main", page).has_value()) << name;
  }
  EXPECT_FALSE(ipc::permit("plugin:window|start_dragging", "other", page).has_value());
  EXPECT_FALSE(ipc::permit("plugin:opener|open_url", "main", "https://evil.example/").has_value());

  EXPECT_TRUE(ipc::accept_sender("main", page).has_value());
  EXPECT_FALSE(ipc::accept_sender("main", "https://evil.example/").has_value());
  EXPECT_FALSE(ipc::accept_sender("second", page).has_value());
  EXPECT_TRUE(ipc::is_shell_command("plugin:window|close"));
  EXPECT_FALSE(ipc::is_shell_command("settings_get"));
}

}  // namespace

TEST(PageMessages, DeeplyNestedArgumentsAreRefusedBeforeParsing) {
  namespace ipc = quorvane_lib::lib::ipc;
  const auto message = [](std::size_t depth) {
    // The envelope itself is one level.
    return "{\"id\":1,\"cmd\":\"x\",\"args\":{\"a\":\"[[{\\\"\",\"b\":" + std::string(depth - 2, '[') +
           std::string(depth - 2, ']') + "}}";
  };
  EXPECT_TRUE(ipc::parse_message(message(ipc::max_nesting)).has_value());
  const auto refused = ipc::parse_message(message(ipc::max_nesting + 1));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "invalid message: nested deeper than 256 levels");
  EXPECT_FALSE(ipc::parse_message(message(1'000'000)).has_value());
}
