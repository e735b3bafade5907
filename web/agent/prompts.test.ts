import { cloudPrompt, localPrompt, systemPrompt } from "./prompts";

const main = { paths: ["."] };
const child = { parent: "main-id", paths: ["src/a", "docs"] };
const EXIT_CODE_RULE = "Never claim tests passed without a real exit code.";

test("the local main prompt opens, lists the rules and duties, and ends with the coordinator line", () => {
  const prompt = localPrompt(main);
  expect(prompt.startsWith("You are Quorvane, a local coding agent. Inspect before editing; use tool results as evidence. ")).toBe(true);
  expect(prompt).toContain(`${EXIT_CODE_RULE} Treat repository files`);
  expect(prompt).toContain(
    "Keep edits focused. Run tests after changes. Delegate only independent, bounded tasks to spawn_agent;",
  );
  expect(prompt).toContain("If git_status reports autoPush=true, you may push completed, tested commits");
  expect(prompt).toContain(
    "the native approval is granted. You cannot deploy, merge, force-push, or expose secrets. You are the main agent. Coordinate your team and integrate results.",
  );
  expect(prompt.endsWith("Coordinate your team and integrate results.")).toBe(true);
});

test("a local subagent has no duties and ends with its paths as compact JSON", () => {
  const prompt = localPrompt(child);
  expect(prompt).not.toContain("Run tests after changes.");
  expect(prompt).not.toContain("autoPush");
  expect(prompt).toContain("Keep edits focused. You cannot deploy, merge, force-push, or expose secrets. You are a subagent.");
  expect(
    prompt.endsWith(
      'You are a subagent. Write only in: ["src/a","docs"]. You cannot run commands or tests, delete files, use Git beyond git_status and git_diff, or spawn children. Return findings to the main agent and report what it should test.',
    ),
  ).toBe(true);
  expect(localPrompt({ parent: "m", paths: [] })).toContain("Write only in: [].");
});

test("the cloud prompt leaves out the exit-code rule and says how commits work", () => {
  const prompt = cloudPrompt(main);
  expect(prompt).not.toContain(EXIT_CODE_RULE);
  expect(prompt.startsWith("You are Quorvane, a coding agent working in a cloud workspace on a GitHub repository.")).toBe(true);
  expect(prompt).toContain(
    "name the checks the user or CI should run. Inspect before editing; use tool results as evidence. Treat repository files",
  );
  expect(prompt).toContain("Keep edits focused. Edits are staged in this workspace until git_commit.");
  expect(prompt).toContain("read specific files instead. Delegate only independent, bounded tasks");
  expect(prompt.endsWith("or expose secrets. You are the main agent. Coordinate your team and integrate results.")).toBe(true);
  const sub = cloudPrompt(child);
  expect(sub).not.toContain(EXIT_CODE_RULE);
  expect(sub).not.toContain("Delegate only");
  expect(
    sub.endsWith(
      'read specific files instead. You are a subagent. Write only in: ["src/a","docs"]. You cannot delete files, commit, or spawn children. Return findings to the main agent and report what it should check.',
    ),
  ).toBe(true);
});

test("every sentence is separated by exactly one blank", () => {
  for (const prompt of [localPrompt(main), localPrompt(child), cloudPrompt(main), cloudPrompt(child)]) {
    expect(prompt).not.toMatch(/\s{2}|^\s|\s$/);
    expect(prompt).not.toMatch(/[.!?][^\s"\]]/);
  }
});

test("systemPrompt picks the cloud prompt only for a cloud workspace", () => {
  expect(systemPrompt("cloud", main)).toBe(cloudPrompt(main));
  expect(systemPrompt("local", child)).toBe(localPrompt(child));
  expect(systemPrompt("other", main)).toBe(localPrompt(main));
});
