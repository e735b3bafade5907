// Writes core/commands.gen.ts, the page's view of the native interface, from
// the declared table (config/commands.json), which the native manifest is
// made from as well: for each command its arguments' and its answer's types,
// so that `CommandBridge` refuses a name or an argument the table does not
// have. Run before the type check and the lint (package.json) and by Vite
// (vite.config.ts) before a build or a test run; the output is not checked in.
import { readFileSync, writeFileSync, existsSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
export const tablePath = join(here, "..", "..", "config", "commands.json");
export const outputPath = join(here, "..", "core", "commands.gen.ts");

const argTypes = {
  text: "string",
  bool: "boolean",
  u16: "number",
  u32: "number",
  any: "unknown",
  channel: "ChannelReference",
  Settings: "Settings",
};

// Where the page's interface names each record an answer or an argument may use.
const typeModules = { Settings: "./settings", ChannelReference: "./native" };
const defaultModule = "./types";

export function commandTypes(table) {
  const used = new Set();
  const note = (text) => {
    for (const [name] of text.matchAll(/\b[A-Z][A-Za-z]+\b/g)) used.add(name);
    return text;
  };
  const rows = table.commands.map((command) => {
    const args = (command.args ?? []).map((arg) => {
      const type = argTypes[arg.type];
      if (!type) throw new Error(`command ${command.name}: argument ${arg.name} has the unknown type ${arg.type}`);
      note(type);
      return arg.optional ? `${arg.name}?: ${type} | null` : `${arg.name}: ${type}`;
    });
    const argsType = args.length === 0 ? "Record<string, never>" : `{ ${args.join("; ")} }`;
    return `  ${command.name}: { args: ${argsType}; answer: ${note(command.answer)} };`;
  });
  const modules = new Map();
  for (const name of [...used].sort()) {
    const module = typeModules[name] ?? defaultModule;
    modules.set(module, [...(modules.get(module) ?? []), name]);
  }
  const imports = [...modules.entries()]
    .sort(([a], [b]) => a.localeCompare(b))
    .map(([module, names]) => `import type { ${names.join(", ")} } from "${module}";`);
  const cloud = table.commands.filter((command) => command.cloud).map((command) => JSON.stringify(command.name));
  return [
    "// Made by scripts/command-types.mjs from config/commands.json; not checked in.",
    ...imports,
    "",
    "/** Every command the page may send: its arguments and its answer. */",
    "export interface NativeCommands {",
    ...rows,
    "}",
    "",
    "/** The commands a cloud workspace answers itself while it is open. */",
    `export type CloudCommandName = ${cloud.length ? cloud.join(" | ") : "never"};`,
    "",
  ].join("\n");
}

/** Writes the declaration when it is missing or differs, so watchers see no change otherwise. */
export function writeCommandTypes() {
  const text = commandTypes(JSON.parse(readFileSync(tablePath, "utf8")));
  if (existsSync(outputPath) && readFileSync(outputPath, "utf8") === text) return;
  writeFileSync(outputPath, text);
}

if (process.argv[1] === fileURLToPath(import.meta.url)) writeCommandTypes();
