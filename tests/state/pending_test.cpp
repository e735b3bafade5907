#include "state/native.hpp"

#include <gtest/gtest.h>

TEST(Pending, SerializesWithKeysInByteOrder) {
  quorvane_lib::state::Pending p{.id = "id-1",
                                 .tool = "write_file",
                                 .args = {{"path", "a.txt"}},
                                 .agent_id = "main",
                                 .needs_approval = true,
                                 .approved = false,
                                 .workspace = "/work/app"};
  auto json = p.serialize();
  ASSERT_TRUE(json);
  EXPECT_EQ(json->dump(),
            R"({"agentId":"main","approved":false,"args":{"path":"a.txt"},"id":"id-1","needsApproval":true,"tool":"write_file","workspace":"/work/app"})");
  p.workspace = "/work/\xff";
  auto bad = p.serialize();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "path contains invalid UTF-8 characters");
}
