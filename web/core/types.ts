// Records the front end shares with the native side and between its parts.

import type { OverrideTable } from "./bridge";
import type { Settings } from "./settings";

export type Provider = "openrouter" | "nvidia";

export interface CredentialStatus {
  github: boolean;
  nvidia: boolean;
  openrouter: boolean;
}

export type StorageKind = "session" | "keychain";

export interface CredentialStorage {
  github: StorageKind;
  nvidia: StorageKind;
  openrouter: StorageKind;
}

export interface GithubProfile {
  id: number;
  login: string;
  name?: string | null;
}

export interface ModelRecord {
  id: string;
  name: string;
  provider: Provider | string;
  family: string;
  description: string;
  context: number;
  capabilities: string[];
  pricing: unknown;
  verifiedAt: number;
  access: "developer" | "free" | "paid" | "unknown" | string;
}

export type AgentStatus = "queued" | "running" | "waiting" | "completed" | "failed" | "cancelled";

/** A task's run: its agents work, wait at their next step for Resume, or were stopped for good. */
export type RunState = "running" | "paused" | "stopped";

/** One agent of a task; a subagent has a parent, the main agent none. */
export interface AgentRecord {
  id: string;
  parent?: string;
  name: string;
  task: string;
  /** Write scopes: ["."] for the main agent; empty for a read-only subagent. */
  paths: string[];
  status: AgentStatus;
  started: number;
  model?: string;
  result?: string;
  ended?: number;
}

export type AgentEventType = "route" | "token" | "tool" | "result" | "error";

export interface AgentEvent {
  id: string;
  agentId: string;
  type: AgentEventType;
  text: string;
  time: number;
}

/** One function call requested by a model; `arguments` is text meant to hold a JSON object. */
export interface ToolCall {
  id: string;
  type: "function";
  function: { name: string; arguments: string };
}

export type ChatRole = "system" | "user" | "assistant" | "tool";

export interface ChatMessage {
  role: ChatRole;
  /** Null for an assistant message that only calls tools. */
  content: string | null;
  /** Assistant messages only, and only when the model called tools. */
  tool_calls?: ToolCall[];
  /** Tool messages only: the id of the call this answers. */
  tool_call_id?: string;
}

export type SessionKind = "chat" | "code";

export interface SessionRecord {
  id: string;
  title: string;
  kind: SessionKind | string;
  updated: number;
  workspace?: string;
  messages: ChatMessage[];
  agents: AgentRecord[];
  events: AgentEvent[];
  status: string;
}

export interface FileText {
  path: string;
  hash: string;
  content: string;
}

/** A prepared tool operation as `tool_prepare` (or the cloud workspace) answered it. */
export interface PreparedOperation {
  id: string;
  tool: string;
  args: unknown;
  agentId: string;
  needsApproval?: boolean;
  approved?: boolean;
  workspace?: string;
  review?: unknown;
  [key: string]: unknown;
}

export interface ApprovalRequest extends PreparedOperation {
  resolve: (approved: boolean) => void;
}

export interface CloneJob {
  id: string;
  repo: string;
  managed: boolean;
  task: string;
  cancelled?: boolean;
}

export interface ReadyClone {
  repo: string;
  managed: boolean;
  path: string;
  task: string;
}

export interface UsageRecord {
  cost: number;
  failed: boolean;
  input: number;
  latency: number;
  model: string;
  output: number;
  provider: string;
  time: number;
}

// The cloud workspace as the store sees it; the cloud area provides the registry.

/** One staged change as the store shows it: "A" added, "M" modified, "D" deleted. */
export interface CloudStagedFile {
  path: string;
  status: "A" | "M" | "D";
  /** the file also changed on GitHub since it was staged; the user must keep or discard it */
  conflict: boolean;
}

export interface CloudInfo {
  /** owner/name as GitHub writes it */
  repo: string;
  defaultBranch: string;
  /** the task branch the staged changes go to */
  branch: string;
  /** the commit the staged changes are based on */
  base: string;
  /** whether the task branch exists on GitHub */
  published: boolean;
  /** sorted by path */
  staged: CloudStagedFile[];
  pullRequest?: { number: number; url: string };
}

/** What the store hands to every cloud workspace it opens. */
export interface CloudHost {
  settings(): Settings;
  onAuthLost(): void;
}

export interface CloudOpened {
  /** "cloud://" followed by owner/name */
  workspace: string;
  info: CloudInfo;
  handlers: OverrideTable;
}

export interface CloudRegistry {
  open(repo: string, host: CloudHost): Promise<CloudOpened>;
  close(): Promise<void>;
  wipe(): Promise<void>;
  /** Cancels every operation of the open cloud workspace; nothing when none is open. */
  cancel(): void;
  subscribe(listener: (info: CloudInfo | undefined) => void): () => void;
}

/** The repository state `git_repository_state` answers; keys present depend on what could be read. */
export interface GitState {
  repository: boolean;
  autoPush: boolean;
  branch?: string;
  canPush?: boolean;
  files?: string[];
  message?: string;
  remote?: string;
  status?: string;
  stdout?: string;
}

/** The workspace page's source control panel, as the store holds it. */
export interface SourceControlState {
  open: boolean;
  /** The workspace `text` and `git` were read in; for any other they count as empty. */
  readIn?: string;
  text: string;
  git?: GitState;
  branchName: string;
  commitMessage: string;
  /** A push, a grant change or a commit-and-push is running. */
  working: boolean;
  grantOpen: boolean;
  reviewOpen: boolean;
}

// Answers of native commands that the pages above read.

export interface DirEntry {
  directory: boolean;
  name: string;
  path: string;
}

export interface CheckpointSummary {
  id: string;
  label: string;
  time: number;
  truncated: boolean;
}

/** The answer of `llm_stream` on success. */
export interface StreamResult {
  model: string;
  usage: Record<string, unknown>;
}

export interface DeviceCode {
  user_code: string;
  verification_uri: string;
  expires_in?: number;
  interval?: number | null;
}

export interface GithubRepository {
  id: number;
  name: string;
  full_name: string;
  private?: boolean;
  description?: string | null;
  language?: string | null;
  updated_at?: string | null;
  default_branch?: string;
  permissions?: { push?: boolean };
}
