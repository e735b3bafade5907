// A stand-in for the desktop shell, for tests. Importing this module puts the
// shell's marker and message handler on the window, so it must be imported
// before anything that reads the shell flag (native.ts reads it once, when it
// loads). It deliberately imports nothing from native.ts: it speaks the wire
// format only, as the real shell does.

import type { NativeCommands } from "./commands.gen";

export type FakeHandler = (args: Record<string, unknown>) => unknown;

/** What the fake answers by name: a command of the declared table, or the shell's opener. */
export type FakeRoute = keyof NativeCommands | "plugin:opener|open_url";

export interface SentMessage {
  id: number;
  cmd: string;
  args: Record<string, unknown>;
  generation?: string;
}

interface Receiver {
  deliver(message: unknown): void;
}

function receiver(): Receiver {
  const ipc = (window as unknown as { __QUORVANE_IPC__?: Receiver }).__QUORVANE_IPC__;
  if (!ipc) throw new Error("The page has not installed its message receiver.");
  return ipc;
}

export class FakeShell {
  /** Every message the page posted, in order, as parsed from the wire. */
  readonly sent: SentMessage[] = [];
  /** Raw texts as posted. */
  readonly texts: string[] = [];
  private handlers = new Map<string, FakeHandler>();
  // Parts sent ahead of each call's answer, which then counts them, as the shell's does.
  private partsSent = new Map<string, number>();
  /** When set, postMessage refuses every message with this text. */
  refusal: string | undefined;

  /** Answers `cmd` with the handler's result; a thrown value or rejection becomes the error answer. */
  on(cmd: FakeRoute, handler: FakeHandler): this {
    return this.route(cmd, handler);
  }

  /** `on` for any name at all, for tests of the wire itself. */
  route(cmd: string, handler: FakeHandler): this {
    this.handlers.set(cmd, handler);
    return this;
  }

  /** Answers `cmd` with a fixed value. */
  answer(cmd: FakeRoute, value: unknown): this {
    return this.on(cmd, () => value);
  }

  /** Answers `cmd` with an error text. */
  fail(cmd: FakeRoute, error: string): this {
    return this.on(cmd, () => {
      throw error;
    });
  }

  reset(): void {
    this.partsSent.clear();
    this.sent.length = 0;
    this.texts.length = 0;
    this.handlers.clear();
    this.refusal = undefined;
  }

  /** The argument objects of every call of `cmd`, in order. */
  calls(cmd: FakeRoute): Record<string, unknown>[] {
    return this.sent.filter((message) => message.cmd === cmd).map((message) => message.args);
  }

  commands(): string[] {
    return this.sent.map((message) => message.cmd);
  }

  emit(event: string, payload: unknown): void {
    receiver().deliver({ kind: "event", event, payload });
  }

  /** A channel message; like the shell, tagged with the page load of the last call unless told otherwise. */
  channel(channel: number, index: number, data: unknown, generation = this.sent.at(-1)?.generation): void {
    receiver().deliver({ kind: "channel", channel, index, data, ...(generation === undefined ? {} : { generation }) });
  }

  /** Consecutive messages of one channel as the shell joins them, `index` the first one's. */
  channelRun(channel: number, index: number, data: unknown[], generation = this.sent.at(-1)?.generation): void {
    receiver().deliver({ kind: "channel_run", channel, index, data, ...(generation === undefined ? {} : { generation }) });
  }

  /** A run of the items of call `id`'s answer, sent ahead of it as the shell sends a long listing. */
  part(id: number, items: unknown[], generation = this.sent.at(-1)?.generation): void {
    const key = `${generation}:${id}`;
    this.partsSent.set(key, (this.partsSent.get(key) ?? 0) + 1);
    receiver().deliver({ kind: "part", id, value: items, ...(generation === undefined ? {} : { generation }) });
  }

  /** A failed answer to call `id`. */
  deliverError(id: number, error: string, generation = this.sent.at(-1)?.generation): void {
    receiver().deliver({ kind: "answer", id, ok: false, error, ...(generation === undefined ? {} : { generation }) });
  }

  /** An answer to call `id`, as a shell would deliver it (`parts`: how many parts it says went ahead). */
  deliverAnswer(id: number, value: unknown, generation = this.sent.at(-1)?.generation, parts?: number): void {
    receiver().deliver({
      kind: "answer",
      id,
      ok: true,
      value,
      ...(parts === undefined ? {} : { parts }),
      ...(generation === undefined ? {} : { generation }),
    });
  }

  postMessage(text: string): Promise<unknown> {
    this.texts.push(text);
    const message = JSON.parse(text) as SentMessage;
    this.sent.push(message);
    if (this.refusal !== undefined) return Promise.resolve(this.refusal);
    const handler = this.handlers.get(message.cmd);
    void (async () => {
      let answer: object;
      try {
        if (!handler) throw `Command ${message.cmd} not found`;
        const value = await handler(message.args);
        const key = `${message.generation}:${message.id}`;
        const parts = this.partsSent.get(key);
        this.partsSent.delete(key);
        answer = {
          kind: "answer",
          id: message.id,
          ok: true,
          value,
          ...(parts === undefined ? {} : { parts }),
          generation: message.generation,
        };
      } catch (error) {
        const text = typeof error === "string" ? error : String(error);
        answer = { kind: "answer", id: message.id, ok: false, error: text, generation: message.generation };
      }
      // An answer that comes after the test's page is gone has nowhere to go.
      if (typeof window !== "undefined") receiver().deliver(answer);
    })();
    return Promise.resolve(null);
  }
}

/**
 * A small GitHub behind the fake shell's GitHub commands: who is signed in,
 * the authorized repositories and their item views, and what the sign-in
 * and clone commands answer. A test changes the members between calls.
 */
export interface FakeGithub {
  /** The signed-in user; none means no GitHub credential is stored. */
  user?: { id: number; login: string; name?: string | null };
  repositories: unknown[];
  /** The answer of github_items by "owner/name kind". */
  items: Record<string, unknown>;
  /** What the device flow's polls answer, in turn; the last one repeats. */
  polls: string[];
  /** The clone's folder, by repository; null is a cancelled folder picker. */
  clones: Record<string, string | null>;
  /** The user a browser or device sign-in connects. */
  signsIn: { id: number; login: string; name?: string | null };
  /** The arguments of every github_create_pr, in order. */
  pulls: Record<string, unknown>[];
  /** When set, github_create_pr fails with this text. */
  pullRefusal?: string;
}

export function fakeGithub(patch: Partial<FakeGithub> = {}): FakeGithub {
  return {
    repositories: [],
    items: {},
    polls: ["connected"],
    clones: {},
    signsIn: { id: 4242, login: "octo", name: "Octo Cat" },
    pulls: [],
    ...patch,
  };
}

/** Makes `shell` answer the credential, GitHub and clone commands from `github`. */
export function answerGithub(shell: FakeShell, github: FakeGithub): FakeGithub {
  const credentials = () => ({ github: github.user !== undefined, nvidia: false, openrouter: false });
  let poll = 0;
  shell
    .on("credential_status", credentials)
    .answer("credential_storage", { github: "session", nvidia: "session", openrouter: "session" })
    .on("github_profile", () => {
      if (!github.user) throw "Connect GitHub first.";
      return github.user;
    })
    .on("github_repositories", () => github.repositories)
    .on("github_items", (args) => github.items[`${String(args.repo)} ${String(args.kind)}`] ?? [])
    .on("github_create_pr", (args) => {
      github.pulls.push(args);
      if (github.pullRefusal !== undefined) throw github.pullRefusal;
      const number = github.pulls.length;
      return { html_url: `https://github.com/${String(args.repo)}/pull/${number}`, number };
    })
    .on("github_oauth_connect", () => {
      github.user = github.signsIn;
      return { status: "connected" };
    })
    .answer("github_oauth_cancel", null)
    .on("github_device_start", () => {
      poll = 0;
      return { device_code: "dc-1", user_code: "WDJB-MJHT", verification_uri: "https://github.com/login/device", expires_in: 900, interval: 5 };
    })
    .on("github_device_poll", () => {
      const status = github.polls[Math.min(poll, github.polls.length - 1)] ?? "authorization_pending";
      poll += 1;
      if (status === "connected") github.user = github.signsIn;
      return { status };
    })
    .on("github_sign_out", () => {
      github.user = undefined;
      return null;
    })
    .on("github_clone", (args) => {
      const repo = String(args.repo);
      return repo in github.clones ? github.clones[repo] : `/data/workspaces/${repo.replace("/", "-")}`;
    })
    .answer("request_cancel", null)
    .on("workspace_open_clone", (args) => args.path)
    .answer("models_list", []);
  return github;
}

export const fakeShell = new FakeShell();

Object.assign(window, {
  __QUORVANE_SHELL__: true,
  webkit: { messageHandlers: { quorvane: { postMessage: (text: string) => fakeShell.postMessage(text) } } },
});

/** Lets every pending answer of the fake shell reach its caller. */
export async function flush(rounds = 10): Promise<void> {
  for (let i = 0; i < rounds; i++) await Promise.resolve();
}

/** A promise with its settle functions, for answers a test releases by hand. */
export function deferred<T = unknown>(): { promise: Promise<T>; resolve: (value: T) => void; reject: (reason: unknown) => void } {
  let resolve!: (value: T) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}
