// The cloud workspace's tool gateway: `tool_prepare`, `tool_decide` and
// `tool_execute` answered in the page, like the native gateway answers them
// for a local workspace. Which tools exist and when one asks for approval
// come from the one tool table and the one policy both halves read; this
// room only says how each tool of the table's cloud offer runs here. The
// override table it builds is what the bridge answers while the workspace is
// open.

import { requiresApproval } from "../agent/policy";
import { toolTable } from "../agent/tools";
import type { CommandAnswer, CommandArgsOf, CommandName, OverrideHandler, OverrideTable } from "../core/bridge";
import type { DirEntry, PreparedOperation } from "../core/types";
import type { CloudRoom } from "./lifecycle";
import type { Publisher } from "./publish";
import type { CloudReader } from "./reader";
import type { StagedWork } from "./staged";
import { deleteFile, editFile, writeFile, type Staged, type StagingView } from "./staging";

export const UNKNOWN_TOOL = "Unknown tool or invalid arguments.";
export const TOO_MANY_PENDING = "Too many pending operations.";
export const APPROVAL_EXPIRED = "Approval expired";
export const UNKNOWN_OPERATION = "Unknown or consumed operation";
export const APPROVAL_REQUIRED = "User approval required.";

/** The most operations that may wait for approval or execution at once. */
export const PENDING_LIMIT = 65;

/** The tools a cloud workspace runs: the table's cloud offer, but the agents' own, which the runtime answers. */
export const CLOUD_TOOLS: ReadonlySet<string> = new Set(
  toolTable.filter((tool) => tool.cloud !== undefined && tool.kind !== "agent").map((tool) => tool.name),
);

/** A prepared operation as the workspace keeps it until it runs. */
interface PendingEntry {
  tool: string;
  args: Record<string, unknown>;
  approved: boolean;
  /** The commit plan made when a commit was prepared. */
  commit?: unknown;
}

type Run = (entry: PendingEntry, signal: AbortSignal) => unknown;

export class CloudGateway {
  private readonly pending = new Map<string, PendingEntry>();
  private readonly runs: Readonly<Record<string, Run>>;

  constructor(
    private readonly room: CloudRoom,
    private readonly work: StagedWork,
    private readonly reader: CloudReader,
    private readonly publisher: Publisher,
  ) {
    const { life } = room;
    // Reads run at once; whatever changes the workspace waits its turn.
    this.runs = {
      read_file: ({ args }, signal) => reader.read(args.path, signal),
      list_directory: ({ args }) => reader.list(args.path, false),
      search_codebase: ({ args }, signal) => reader.search(args.query, signal),
      inspect_project: (_, signal) => reader.inspect(signal),
      git_status: () => ({ repository: true, stdout: reader.statusText() }),
      git_diff: async (_, signal) => ({ repository: true, stdout: await reader.diff([...work.overlay.keys()], signal) }),
      write_file: ({ args }, signal) =>
        life.exclusive(() => this.apply(writeFile(this.view(signal), args.path, args.content, args.expectedHash))),
      edit_file: ({ args }, signal) => life.exclusive(() => this.apply(editFile(this.view(signal), args))),
      delete_file: ({ args }, signal) =>
        life.exclusive(() => this.apply(deleteFile(this.view(signal), args.path, args.expectedHash))),
      git_commit: (entry, signal) => life.exclusive(() => publisher.commit(entry.commit, signal)),
    };
  }

  /** Drops every prepared operation (a Stop, a reset, the close). */
  forget(): void {
    this.pending.clear();
  }

  private view(signal: AbortSignal): StagingView {
    return { index: this.work.index, overlay: this.work.overlay, content: (path) => this.reader.content(path, signal) };
  }

  /** Takes a staging step: saves its overlay, then answers the tool's result. */
  private async apply<T>(step: Promise<Staged<T>>): Promise<T> {
    const staged = await step;
    await this.work.stage(staged.overlay);
    return staged.answer;
  }

  async prepare(given: Record<string, unknown>): Promise<PreparedOperation> {
    const { tool, agentId } = given;
    let args: unknown;
    try {
      args = structuredClone(given.args);
    } catch {
      args = undefined;
    }
    if (typeof tool !== "string" || !CLOUD_TOOLS.has(tool) || typeof args !== "object" || args === null || Array.isArray(args)) {
      throw new Error(UNKNOWN_TOOL);
    }
    if (this.pending.size >= PENDING_LIMIT) throw new Error(TOO_MANY_PENDING);
    const needsApproval = requiresApproval(tool, this.room.deps.settings(), "cloud");
    const entry: PendingEntry = { tool, args: args as Record<string, unknown>, approved: !needsApproval };
    const prepared: PreparedOperation = {
      id: "",
      tool,
      args: structuredClone(args),
      agentId: typeof agentId === "string" ? agentId : "user",
      needsApproval,
    };
    if (tool === "git_commit") {
      const { review, commit } = await this.publisher.review(entry.args);
      entry.commit = commit;
      prepared.review = review;
    }
    this.room.life.refuseClosed();
    if (this.pending.size >= PENDING_LIMIT) throw new Error(TOO_MANY_PENDING);
    prepared.id = crypto.randomUUID();
    this.pending.set(prepared.id, entry);
    return prepared;
  }

  decide({ id, approved }: Record<string, unknown>): null {
    const key = String(id);
    if (approved !== true) {
      this.pending.delete(key);
      return null;
    }
    const entry = this.pending.get(key);
    if (!entry) throw new Error(APPROVAL_EXPIRED);
    entry.approved = true;
    return null;
  }

  async execute({ id }: Record<string, unknown>): Promise<unknown> {
    // The signal of this moment: a Stop while the operation runs must reach it
    // even after the workspace has a fresh controller for the next ones.
    const signal = this.room.life.signal;
    const key = String(id);
    const entry = this.pending.get(key);
    this.pending.delete(key);
    if (!entry) throw new Error(UNKNOWN_OPERATION);
    if (!entry.approved) throw new Error(APPROVAL_REQUIRED);
    const run = Object.hasOwn(this.runs, entry.tool) ? this.runs[entry.tool] : undefined;
    if (!run) throw new Error(UNKNOWN_TOOL);
    return run(entry, signal);
  }

  /** The commands the bridge answers from this workspace while it is open; a closed one refuses them. */
  overrides(): OverrideTable {
    const { life } = this.room;
    const open =
      <N extends CommandName>(handler: (args: CommandArgsOf<N>) => CommandAnswer<N> | Promise<CommandAnswer<N>>): OverrideHandler<N> =>
      async (args) => {
        life.refuseClosed();
        return handler(args);
      };
    return {
      file_read: open((args) => this.reader.read(args.path, life.signal)),
      // With full paths every entry has its path.
      directory_list: open((args) => this.reader.list(args.path, true) as DirEntry[]),
      tool_prepare: open((args) => this.prepare(args)),
      tool_decide: open((args) => this.decide(args)),
      tool_execute: open((args) => this.execute(args)),
      git_repository_state: open(() => this.reader.gitState()),
      // Nothing runs in a cloud workspace, so there is never a checkpoint, open or closed.
      checkpoints_list: () => Promise.resolve([]),
      cloud_create_pr: open((args) => this.publisher.pullRequest(args)),
    };
  }
}
