#include "state/native.hpp"

#include <gtest/gtest.h>

TEST(Pending, SerializesWithKeysInTheirDeclaredOrder) {
  quorvane_lib::state::Pending p{.id = "id-1",
                                 .tool = "write_file",
                                 .args = {{"path", "a.txt"}},
                                 .agent_id = "main",
                                 .needs_approval = true,
                                 .approved = false,
                                 .workspace = "/work/app"};
  auto json = p.serialize();
  ASSERT_TRUE(json);
  EXPECT_EQ(
      json->dump(),
      R"({"id":"id-1","tool":"write_file","args":{"path":"a.txt"},"agentId":"main","needsApproval":true,"approved":false,"workspace":"/work/app"})");
  p.workspace = "/work/\xff";
  auto bad = p.serialize();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "path contains invalid UTF-8 characters");
}
