import { fakeShell } from "../core/native-fake";
import { beforeEach, describe, expect, it } from "vitest";
import { CommandBridge, installOverrides } from "../core/bridge";
import { CloudError, errorText } from "../core/errors";
import { withDefaults } from "../core/settings";
import { DesktopTransport, serviceError } from "./desktop";
import { FakeGitHub, serveGitHub } from "./fake-github";
import { memoryKvStore } from "./kv";
import { createCloudRegistry } from "./registry";

const AUTH_LOST = "Your GitHub sign-in is no longer valid. Sign in again to continue; your staged changes are still here.";
const HEAD = "a".repeat(40);

const caught = (promise: Promise<unknown>) =>
  promise.then(
    () => undefined,
    (error: unknown) => error,
  );

beforeEach(() => {
  fakeShell.reset();
  installOverrides(undefined);
});

describe("the service reply reader", () => {
  const install = `https://github.com/apps/quorvanebot/installations/new`;
  it.each([
    ["a known code by its own text", 429, { code: "rate_limited", retryAfter: 30 }, "rate_limited", "Too many requests. Wait a minute, then try again.", { retryAfter: 30 }],
    ["a 401 whatever the code says", 401, { code: "rate_limited", retryAfter: 30 }, "unauthenticated", AUTH_LOST, { retryAfter: 30 }],
    ["an unknown code by its status", 500, { code: "teapot" }, "upstream", "The cloud request failed (HTTP 500).", {}],
    ["413 without a body", 413, null, "too_large", "The cloud request failed (HTTP 413).", {}],
    ["503", 503, "not an object", "unavailable", "Cloud workspaces are temporarily unavailable.", {}],
    ["disabled", 403, { code: "disabled" }, "disabled", "Cloud workspaces are temporarily unavailable.", {}],
    [
      "not_installed with an installation page",
      403,
      { code: "not_installed", installUrl: install },
      "not_installed",
      "The Quorvane GitHub App is not installed on owner/name. Install it, then try again.",
      { installUrl: install },
    ],
    ["an installation page on another host", 403, { code: "no_access", installUrl: "https://evil.example/apps/x/installations/new", error: "No." }, "no_access", "No.", {}],
    ["an installation page with a query", 403, { code: "no_access", installUrl: `${install}?x=1` }, "no_access", "The cloud request failed (HTTP 403).", {}],
    [
      "branch_moved with the head, a long error and a path",
      409,
      { code: "branch_moved", head: HEAD, error: "e".repeat(600), path: "p".repeat(1_200) },
      "branch_moved",
      "e".repeat(500),
      { head: HEAD, path: "p".repeat(1_000) },
    ],
    ["a head that is no commit id and a retry time that is no number", 409, { code: "bad_parent", head: "HEAD", retryAfter: "30" }, "bad_parent", "The cloud request failed (HTTP 409).", {}],
  ])("%s", (_name, status, body, code, text, detail) => {
    const error = serviceError(status, body, "owner/name");
    expect([error.code, error.message, error.status, error.detail]).toEqual([code, text, status, detail]);
  });
});

describe("the desktop transport", () => {
  it("turns only a lost sign-in into the error that opens the sign-in screen", async () => {
    const transport = new DesktopTransport();
    fakeShell.fail("cloud_read", "Sign in to GitHub first.");
    const lost = (await caught(transport.tree("owner/name", HEAD))) as CloudError;
    expect([lost.code, lost.status, lost.message]).toEqual(["unauthenticated", 401, AUTH_LOST]);

    fakeShell.fail("cloud_read", "GitHub could not be reached. Check your connection and try again.");
    const offline = await caught(transport.tree("owner/name", HEAD));
    expect(offline).not.toBeInstanceOf(CloudError);
    expect(errorText(offline)).toBe("GitHub could not be reached. Check your connection and try again.");
  });

  it.each([
    ["no token", "Connect GitHub first.", true],
    ["a token that cannot be renewed", "GitHub token refresh failed. Reconnect GitHub.", true],
    ["GitHub's 401", "GitHub returned HTTP 401. Check installation permissions.", true],
    ["no network", "GitHub could not be reached.", false],
    ["the refresh service down", "GitHub refresh service unavailable.", false],
  ])("reads the profile: %s", async (_name, text, refused) => {
    fakeShell.fail("github_profile", text);
    const error = await caught(new DesktopTransport().identity());
    if (refused) {
      expect([(error as CloudError).code, errorText(error)]).toEqual(["unauthenticated", "Sign in to GitHub first."]);
    } else {
      expect(error).not.toBeInstanceOf(CloudError);
      expect(errorText(error)).toBe(text);
    }
  });

  it("refuses a repository without write access and keeps the last remaining count", async () => {
    const transport = new DesktopTransport();
    fakeShell.answer("cloud_read", { defaultBranch: "main", fullName: "Owner/Name", id: 1, private: true, push: false, remaining: 42 });
    const error = (await caught(transport.open("owner/name"))) as CloudError;
    expect([error.code, error.status, error.message]).toEqual([
      "no_access",
      403,
      "You need write access to owner/name to open it in a cloud workspace.",
    ]);
    expect(transport.remaining()).toBe(42);
    fakeShell.answer("cloud_read", { sha: null, remaining: null });
    expect(await transport.branchHead("owner/name", "quorvane/x")).toBeUndefined();
    expect(transport.remaining()).toBeUndefined();
    expect(fakeShell.calls("cloud_read").at(-1)).toEqual({ repo: "owner/name", kind: "ref", id: "quorvane/x" });
  });

  it("decodes Base64 with line breaks, refuses what is not Base64, and drops a blob whose read was aborted", async () => {
    const transport = new DesktopTransport();
    fakeShell.answer("cloud_read", { content: "aGVs\nbG8g\r\nd29y bGQ=\n", size: 11, remaining: 1 });
    expect(new TextDecoder().decode(await transport.blob("owner/name", HEAD))).toBe("hello world");
    fakeShell.answer("cloud_read", { content: "not*base64", size: 3, remaining: 1 });
    expect(errorText(await caught(transport.blob("owner/name", HEAD)))).toBe("GitHub returned unreadable file content.");

    const controller = new AbortController();
    fakeShell.on("cloud_read", () => {
      controller.abort();
      return { content: "aGVsbG8=", size: 5, remaining: 1 };
    });
    expect((await caught(transport.blob("owner/name", HEAD, controller.signal))) as Error).toHaveProperty("name", "AbortError");
    const before = fakeShell.calls("cloud_read").length;
    await caught(transport.blob("owner/name", HEAD, controller.signal));
    expect(fakeShell.calls("cloud_read")).toHaveLength(before);
  });

  it("reads a refused commit part through the reply reader", async () => {
    fakeShell.answer("cloud_commit", { status: 429, body: { code: "rate_limited", retryAfter: 30 } });
    const error = (await caught(new DesktopTransport().commit({ repo: "owner/name" }, { index: 2, total: 3 }))) as CloudError;
    expect([error.code, error.detail]).toEqual(["rate_limited", { retryAfter: 30 }]);
    expect(fakeShell.calls("cloud_commit")).toEqual([{ request: { repo: "owner/name" }, part: 2, parts: 3 }]);
  });
});

describe("a cloud workspace over the native commands", () => {
  it("opens, reads, commits in two parts and opens the draft pull request", async () => {
    const github = new FakeGitHub();
    await github.commitFiles("main", { "README.md": "# Hello\n", "src/a.ts": "x".repeat(200) + "\n" });
    github.acceptCommits();
    github.onPullRequest = async () => ({ number: 5, url: "https://github.com/owner/name/pull/5" });
    serveGitHub(github, fakeShell);
    const registry = createCloudRegistry({ kv: () => memoryKvStore(), locks: () => undefined });
    const opened = await registry.open("Owner/Name", { settings: () => withDefaults({ permission: "autonomous" }), onAuthLost: () => {} });
    expect(opened.workspace).toBe("cloud://owner/name");
    installOverrides(opened.handlers);

    const file = await CommandBridge("file_read", { path: "src/a.ts" });
    expect(file.content).toBe("x".repeat(200) + "\n");
    const run = async (tool: string, args: Record<string, unknown>) => {
      const prepared = await CommandBridge("tool_prepare", { tool, args, agentId: "user" });
      if (prepared.needsApproval) await CommandBridge("tool_decide", { id: prepared.id, approved: true });
      return CommandBridge("tool_execute", { id: prepared.id }) as Promise<Record<string, unknown>>;
    };
    // Two texts that do not fit one part together.
    await run("write_file", { path: "src/a.ts", content: "a".repeat(150_000), expectedHash: file.hash });
    await run("write_file", { path: "src/b.ts", content: "b".repeat(150_000) });
    const answer = await run("git_commit", { message: "Two parts", paths: ["src/a.ts", "src/b.ts"] });
    expect(fakeShell.calls("cloud_commit").map((call) => [call.part, call.parts])).toEqual([
      [1, 2],
      [2, 2],
    ]);
    expect(answer.stdout).toBe(`Committed 2 file(s) to ${opened.info.branch} on GitHub.`);

    expect(await CommandBridge("cloud_create_pr", { title: "Two parts", body: "Nothing was run." })).toEqual({
      number: 5,
      html_url: "https://github.com/owner/name/pull/5",
    });
    expect(fakeShell.calls("github_create_pr")).toEqual([
      { repo: "owner/name", title: "Two parts", body: "Nothing was run.", head: opened.info.branch, base: "main" },
    ]);
    expect(registry.current()?.info().pullRequest).toEqual({ number: 5, url: "https://github.com/owner/name/pull/5" });
    await registry.close();
  });
});
