#!/usr/bin/env python3
"""Writes the native manifest from the declared interface, config/commands.json.

The output is a C++ header with one row per command the native side answers
(rows marked "native": false are the cloud workspace's alone), in the
table's order: name, mode, whether the shared state comes first, and the
arguments in the order they are decoded. The dispatcher checks every area's
registration against these rows.

    command_table.py --table config/commands.json --out command_manifest_rows.hpp
"""

import argparse
import json
import sys

MODES = {"sync": "Mode::sync", "async": "Mode::async"}
KINDS = {
    "text": "ArgKind::text",
    "bool": "ArgKind::boolean",
    "u16": "ArgKind::u16",
    "u32": "ArgKind::u32",
    "any": "ArgKind::any",
    "channel": "ArgKind::channel",
    "Settings": "ArgKind::value",
}


def fail(message):
    sys.exit(f"{sys.argv[0]}: {message}")


def rows_of(table):
    commands = table.get("commands")
    if not isinstance(commands, list):
        fail("the table has no list of commands")
    seen = set()
    rows = []
    for command in commands:
        name = command.get("name")
        if not isinstance(name, str) or not name:
            fail(f"a command without a name: {command}")
        if name in seen:
            fail(f"command {name} is declared twice")
        seen.add(name)
        if command.get("mode") not in MODES:
            fail(f"command {name}: mode is neither sync nor async")
        keys = set()
        for arg in command.get("args", []):
            if arg.get("type") not in KINDS:
                fail(f"command {name}: argument {arg.get('name')} has the unknown type {arg.get('type')}")
            if arg.get("name") in keys:
                fail(f"command {name}: argument {arg.get('name')} is declared twice")
            keys.add(arg.get("name"))
        if not isinstance(command.get("answer"), str):
            fail(f"command {name} declares no answer")
        if command.get("native", True):
            rows.append(command)
    return rows


def header(rows):
    out = [
        "#pragma once",
        "// Made by tools/command_table.py from config/commands.json when the build",
        "// runs; not checked in.",
        "",
        "namespace quorvane_lib::lib::manifest_detail {",
        "using command::Arg;",
        "using command::ArgKind;",
        "using command::Mode;",
        "",
    ]
    for index, row in enumerate(rows):
        args = row.get("args", [])
        if not args:
            continue
        items = ", ".join(
            f'{{"{a["name"]}", {KINDS[a["type"]]}, {"true" if a.get("optional") else "false"}}}' for a in args
        )
        out.append(f"inline constexpr Arg args_{index}[] = {{{items}}};")
    out.append("")
    out.append("inline constexpr ManifestRow rows[] = {")
    for index, row in enumerate(rows):
        args = f"args_{index}" if row.get("args") else "{}"
        state = "true" if row.get("state") else "false"
        out.append(f'    {{"{row["name"]}", {MODES[row["mode"]]}, {state}, {args}}},')
    out.append("};")
    out.append("}  // namespace quorvane_lib::lib::manifest_detail")
    return "\n".join(out) + "\n"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--table", required=True)
    parser.add_argument("--out", required=True)
    options = parser.parse_args()
    with open(options.table, encoding="utf-8") as file:
        table = json.load(file)
    with open(options.out, "w", encoding="utf-8") as file:
        file.write(header(rows_of(table)))


if __name__ == "__main__":
    main()
