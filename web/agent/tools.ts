// The tool schemas offered to a model with every agent request: the local
// workspace's set, the cloud workspace's set and the narrower set of a
// subagent, with the traits the runtime and the gateway ask of a tool. All
// of it comes from the one tool table the native gateway reads too
// (`config/tools.json`). The descriptions are what the model reads, so they
// are exact.

import tools from "../../config/tools.json";

export type Environment = "local" | "cloud";

export type PropertySchema = { type: "string" } | { type: "boolean" } | { type: "array"; items: { type: "string" } };

// A type alias rather than an interface, so that a schema stays assignable to
// the untyped records that the stream client forwards unchanged.
export type ToolSchema = {
  readonly type: "function";
  readonly function: {
    readonly name: string;
    readonly description: string;
    readonly parameters: {
      readonly type: "object";
      readonly properties: Readonly<Record<string, PropertySchema>>;
      readonly additionalProperties: false;
      readonly required: readonly string[];
    };
  };
};

type Kind = "string" | "boolean" | "list";

/** How a tool is run once prepared: natively (file, command, git) or by the agent runtime itself (agent). */
export type ToolKind = "file" | "command" | "git" | "agent";
/** When the user must approve it: never, under the "ask" permission, always, or by the push rule. */
export type Approval = "never" | "permission" | "always" | "push";

/** One tool of the table both halves read. */
export interface ToolTrait {
  name: string;
  kind: ToolKind;
  approval?: Approval;
  /** It writes the file at its path argument. */
  writes: boolean;
  /** An open editor copy of that file is read again after it. */
  refreshes: boolean;
  /** A subagent may call it. */
  child: boolean;
  /** What a model is offered in a local workspace; absent for a tool never offered. */
  offered?: { description: string; parameters: Record<string, Kind> };
  /** Offered in a cloud workspace too: the local offer, with its own description, approval and parameters left out. */
  cloud?: { description?: string; approval?: Approval; without?: string[] };
}

export const toolTable: readonly ToolTrait[] = (tools as { tools: ToolTrait[] }).tools;

/** The traits of a tool by name; undefined for a name the table does not hold. */
export function toolTrait(name: string): ToolTrait | undefined {
  return TRAITS.get(name);
}

const TRAITS = new Map(toolTable.map((tool) => [tool.name, tool]));

// These two are optional wherever they appear; every other property is required.
const OPTIONAL = new Set(["expectedHash", "asBot"]);

function property(kind: Kind): PropertySchema {
  if (kind === "list") return { type: "array", items: { type: "string" } };
  return { type: kind };
}

function freeze<T>(value: T): T {
  if (value !== null && typeof value === "object" && !Object.isFrozen(value)) {
    for (const item of Object.values(value)) freeze(item);
    Object.freeze(value);
  }
  return value;
}

function schema(name: string, description: string, properties: readonly (readonly [string, Kind])[]): ToolSchema {
  return {
    type: "function",
    function: {
      name,
      description,
      parameters: {
        type: "object",
        properties: Object.fromEntries(properties.map(([key, kind]) => [key, property(kind)])),
        additionalProperties: false,
        required: properties.map(([key]) => key).filter((key) => !OPTIONAL.has(key)),
      },
    },
  };
}

export const ToolCatalog: readonly ToolSchema[] = freeze(
  toolTable.flatMap(({ name, offered }) =>
    offered ? [schema(name, offered.description, Object.entries(offered.parameters))] : [],
  ),
);

function cloudSchema(local: ToolSchema): ToolSchema {
  const { name, parameters } = local.function;
  const cloud = toolTrait(name)?.cloud ?? {};
  // Commits in a cloud workspace are always the user's own; bot attribution
  // is a local Git feature.
  const without = new Set(cloud.without ?? []);
  const properties = Object.fromEntries(Object.entries(parameters.properties).filter(([key]) => !without.has(key)));
  return {
    type: "function",
    function: {
      name,
      description: cloud.description ?? local.function.description,
      parameters: { ...parameters, properties, required: [...parameters.required] },
    },
  };
}

export const CloudToolCatalog: readonly ToolSchema[] = freeze(
  ToolCatalog.filter((tool) => toolTrait(tool.function.name)?.cloud !== undefined).map(cloudSchema),
);

/** The tools a subagent may call, in either environment. */
export const childToolNames: readonly string[] = Object.freeze(toolTable.filter((tool) => tool.child).map((tool) => tool.name));

/** The tools that write the file at their path argument. */
export const writingTools: ReadonlySet<string> = new Set(toolTable.filter((tool) => tool.writes).map((tool) => tool.name));

/** The tools after which an open editor copy of their file is read again. */
export const refreshingTools: ReadonlySet<string> = new Set(toolTable.filter((tool) => tool.refreshes).map((tool) => tool.name));

const CHILD_NAMES = new Set(childToolNames);

const LOCAL_CHILD_TOOLS = freeze(ToolCatalog.filter((tool) => CHILD_NAMES.has(tool.function.name)));
const CLOUD_CHILD_TOOLS = freeze(CloudToolCatalog.filter((tool) => CHILD_NAMES.has(tool.function.name)));

/** The schemas of an environment: the cloud set for "cloud", the local set for anything else. */
export function toolsFor(environment: string): readonly ToolSchema[] {
  return environment === "cloud" ? CloudToolCatalog : ToolCatalog;
}

/** The schemas offered to one agent: its environment's set, narrowed for a subagent. */
export function agentTools(environment: string, subagent: boolean): readonly ToolSchema[] {
  if (!subagent) return toolsFor(environment);
  return environment === "cloud" ? CLOUD_CHILD_TOOLS : LOCAL_CHILD_TOOLS;
}

/** Whether an environment's set offers a tool of this name. */
export function offers(environment: string, name: string): boolean {
  return toolsFor(environment).some((tool) => tool.function.name === name);
}
