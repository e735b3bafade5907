import table from "../../tests/approval-policy.json";
import type { Permission } from "../core/settings";
import { requiresApproval } from "./policy";
import { ToolCatalog } from "./tools";

type Rule = "never" | "always" | "ask";

const permissions = table.permissions as Permission[];
const rules = Object.entries(table.tools as Record<string, Rule>);
const cloudAlways = new Set(table.cloudAlways);

const expected = (rule: Rule, permission: Permission) =>
  rule === "always" || (rule === "ask" && permission === "ask");

describe.each(permissions)("with permission %s", (permission) => {
  test.each(rules)("%s in a local workspace", (tool, rule) => {
    expect(requiresApproval(tool, { permission })).toBe(expected(rule, permission));
    expect(requiresApproval(tool, { permission }, "local")).toBe(expected(rule, permission));
  });

  test.each(rules)("%s in a cloud workspace", (tool, rule) => {
    expect(requiresApproval(tool, { permission }, "cloud")).toBe(cloudAlways.has(tool) || expected(rule, permission));
  });
});

test("the table covers every catalogue tool that reaches the gateway, and the two never offered", () => {
  const offered = ToolCatalog.map((tool) => tool.function.name).filter((name) => !name.endsWith("_agent"));
  expect(Object.keys(table.tools).sort()).toEqual([...offered, "git_checkout", "restore_checkpoint"].sort());
});

test("a tool the table does not know asks only under the ask permission", () => {
  expect(requiresApproval("spawn_agent", { permission: "ask" })).toBe(true);
  expect(requiresApproval("spawn_agent", { permission: "autonomous" })).toBe(false);
});
