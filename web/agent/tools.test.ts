import {
  agentTools,
  childToolNames,
  CloudToolCatalog,
  refreshingTools,
  ToolCatalog,
  toolsFor,
  toolTable,
  toolTrait,
  writingTools,
} from "./tools";

const names = (tools: readonly { function: { name: string } }[]) => tools.map((tool) => tool.function.name);
const byName = (tools: typeof ToolCatalog, name: string) => tools.find((tool) => tool.function.name === name)!;

test("the local catalogue offers seventeen tools in order, each with its exact description", () => {
  expect(names(ToolCatalog)).toEqual([
    "read_file",
    "write_file",
    "edit_file",
    "delete_file",
    "list_directory",
    "search_codebase",
    "execute_command",
    "run_tests",
    "git_status",
    "git_diff",
    "git_push",
    "git_branch",
    "git_commit",
    "inspect_project",
    "create_checkpoint",
    "spawn_agent",
    "wait_agent",
  ]);
  expect(byName(ToolCatalog, "edit_file").function.description).toBe(
    "Replace one unique literal string. Supply the current revision hash.",
  );
  expect(byName(ToolCatalog, "git_push").function.description).toBe(
    "Push the current quorvane/ feature branch to GitHub. Native policy requires approval unless the user granted automatic pushes for this workspace and destination. Never force-push.",
  );
});

test("every schema is a closed function schema whose required list leaves out only the hash and the bot flag", () => {
  for (const tool of [...ToolCatalog, ...CloudToolCatalog]) {
    const { parameters } = tool.function;
    expect(tool.type).toBe("function");
    expect(parameters.type).toBe("object");
    expect(parameters.additionalProperties).toBe(false);
    expect(parameters.required).toEqual(
      Object.keys(parameters.properties).filter((key) => key !== "expectedHash" && key !== "asBot"),
    );
  }
  expect(byName(ToolCatalog, "write_file").function.parameters).toEqual({
    type: "object",
    properties: { path: { type: "string" }, content: { type: "string" }, expectedHash: { type: "string" } },
    additionalProperties: false,
    required: ["path", "content"],
  });
  expect(byName(ToolCatalog, "execute_command").function.parameters.properties.args).toEqual({
    type: "array",
    items: { type: "string" },
  });
  expect(byName(ToolCatalog, "git_status").function.parameters).toEqual({
    type: "object",
    properties: {},
    additionalProperties: false,
    required: [],
  });
  expect(byName(ToolCatalog, "create_checkpoint").function.parameters.required).toEqual(["label"]);
});

test("the cloud catalogue keeps twelve tools in local order with the cloud descriptions", () => {
  expect(names(CloudToolCatalog)).toEqual([
    "read_file",
    "write_file",
    "edit_file",
    "delete_file",
    "list_directory",
    "search_codebase",
    "git_status",
    "git_diff",
    "git_commit",
    "inspect_project",
    "spawn_agent",
    "wait_agent",
  ]);
  const described = Object.fromEntries(CloudToolCatalog.map((tool) => [tool.function.name, tool.function.description]));
  expect(described.git_commit).toBe(
    "Publish the listed staged files as one commit on this workspace's quorvane/ task branch on GitHub. Always requires user approval. There is no separate push.",
  );
  expect(described.delete_file).toBe("Stage the deletion of a single file after approval. Supply its revision hash.");
  expect(described.git_diff).toBe("Read the diff of staged changes.");
  for (const kept of ["read_file", "edit_file", "list_directory", "inspect_project", "spawn_agent", "wait_agent"]) {
    expect(described[kept]).toBe(byName(ToolCatalog, kept).function.description);
  }
});

test("the cloud commit offers message and paths only; the local one also offers asBot", () => {
  const cloud = byName(CloudToolCatalog, "git_commit").function.parameters;
  const local = byName(ToolCatalog, "git_commit").function.parameters;
  expect(Object.keys(cloud.properties)).toEqual(["message", "paths"]);
  expect(cloud.required).toEqual(["message", "paths"]);
  expect(Object.keys(local.properties)).toEqual(["message", "paths", "asBot"]);
  expect(local.properties.asBot).toEqual({ type: "boolean" });
});

test("a subagent is offered the eight child tools in its environment's order and wording", () => {
  const expected = [
    "read_file",
    "write_file",
    "edit_file",
    "list_directory",
    "search_codebase",
    "git_status",
    "git_diff",
    "inspect_project",
  ];
  expect([...childToolNames].sort()).toEqual([...expected].sort());
  expect(names(agentTools("local", true))).toEqual(expected);
  expect(names(agentTools("cloud", true))).toEqual(expected);
  for (const name of ["write_file", "search_codebase", "git_status", "git_diff"]) {
    expect(byName(agentTools("cloud", true), name)).toEqual(byName(CloudToolCatalog, name));
  }
});

test("toolsFor answers the cloud set only for a cloud workspace", () => {
  expect(toolsFor("cloud")).toBe(CloudToolCatalog);
  expect(toolsFor("local")).toBe(ToolCatalog);
  expect(toolsFor("anything")).toBe(ToolCatalog);
  expect(agentTools("cloud", false)).toBe(CloudToolCatalog);
});

test("the catalogues cannot be changed by a caller", () => {
  expect(Object.isFrozen(ToolCatalog)).toBe(true);
  expect(Object.isFrozen(byName(CloudToolCatalog, "git_commit").function.parameters.required)).toBe(true);
});

// The table both halves read: a row the front end cannot use fails here, a
// row the native gateway cannot run fails its own test.
test.each(toolTable.map((tool) => [tool.name, tool] as const))("the table's row of %s holds together", (name, tool) => {
  expect(toolTable.filter((other) => other.name === name)).toHaveLength(1);
  expect(["file", "command", "git", "agent"]).toContain(tool.kind);
  // The runtime answers its own tools; everything else goes through the gateway, which needs a rule.
  if (tool.kind === "agent") {
    expect(tool.approval).toBeUndefined();
    expect(tool.offered).toBeDefined();
  } else expect(["never", "permission", "always", "push"]).toContain(tool.approval);
  if (tool.refreshes) expect(tool.writes).toBe(true);
  if (tool.writes) expect(tool.offered?.parameters.path).toBe("string");
  if (tool.child || tool.cloud) expect(tool.offered).toBeDefined();
  for (const key of tool.cloud?.without ?? []) expect(Object.keys(tool.offered?.parameters ?? {})).toContain(key);
  for (const kind of Object.values(tool.offered?.parameters ?? {})) expect(["string", "boolean", "list"]).toContain(kind);
});

test("the traits the runtime and the gateway ask of a tool come from the table", () => {
  expect([...writingTools].sort()).toEqual(["delete_file", "edit_file", "write_file"]);
  expect([...refreshingTools].sort()).toEqual(["edit_file", "write_file"]);
  expect(toolTrait("git_checkout")).toMatchObject({ kind: "git", approval: "always" });
  expect(toolTrait("git_checkout")?.offered).toBeUndefined();
  expect(toolTrait("unknown")).toBeUndefined();
});
