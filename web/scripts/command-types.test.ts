// @vitest-environment node
// The page's view of the native interface as the generator writes it from a
// small table: argument and answer types, optional arguments, the records it
// imports from where the page names them, and the cloud workspace's commands.

import { commandTypes } from "./command-types.mjs";

const table = {
  commands: [
    { name: "settings_get", mode: "sync", args: [], answer: "Settings" },
    {
      name: "terminal_resize",
      mode: "sync",
      args: [
        { name: "id", type: "text" },
        { name: "cols", type: "u16" },
        { name: "rows", type: "u16", optional: true },
      ],
      answer: "null",
    },
    { name: "llm_stream", mode: "async", args: [{ name: "onData", type: "channel" }], answer: "StreamResult" },
    { name: "file_read", mode: "sync", cloud: true, args: [{ name: "path", type: "text" }], answer: "FileText" },
  ],
};

test("each row becomes its arguments and its answer, with the records imported", () => {
  const text = commandTypes(table);
  expect(text).toContain("  settings_get: { args: Record<string, never>; answer: Settings };");
  expect(text).toContain("  terminal_resize: { args: { id: string; cols: number; rows?: number | null }; answer: null };");
  expect(text).toContain("  llm_stream: { args: { onData: ChannelReference }; answer: StreamResult };");
  expect(text).toContain('import type { ChannelReference } from "./native";');
  expect(text).toContain('import type { Settings } from "./settings";');
  expect(text).toContain('import type { FileText, StreamResult } from "./types";');
  expect(text).toContain('export type CloudCommandName = "file_read";');
});

test("an argument of a type the table does not know is refused, naming it", () => {
  const wrong = { commands: [{ name: "x_y", mode: "sync", args: [{ name: "n", type: "i64" }], answer: "null" }] };
  expect(() => commandTypes(wrong)).toThrow("command x_y: argument n has the unknown type i64");
});
