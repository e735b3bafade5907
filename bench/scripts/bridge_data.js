// The conversations of the bridge benchmarks, made the same way in the bare
// window (the floors) and in the product's window: many messages of prose
// and code with the usual escapes and letters past ASCII.
function benchConversation(id, bytes) {
  const prose =
    'Here is the change to `main.c`: the loop now checks the bound before it reads, so the "off by one" read ' +
    "at the end of the buffer is gone. \u00fcn\u00efcode and \u20ac survive too.\n\n```c\nfor (size_t i = 0; i < n; ++i) {\n" +
    "\tsum += data[i];\n}\n```\n";
  let content = "";
  while (content.length < 4000) content += prose;
  const record = { id, title: "Fix the bounds check", kind: "code", updated: 1712345678901, workspace: "/home/user/project",
    status: "done", agents: [], events: [], messages: [] };
  // Sized in UTF-8 bytes, as stored, and never past `bytes`.
  const utf8 = new TextEncoder();
  const measure = (value) => utf8.encode(JSON.stringify(value)).length;
  let size = measure(record);
  for (let n = 0; ; n++) {
    const message = { id: "m" + n, role: n % 2 ? "user" : "assistant", content };
    const more = measure(message) + 1;
    if (size + more > bytes) break;
    size += more;
    record.messages.push(message);
  }
  return record;
}
