#!/usr/bin/env python3
"""The layering check: no file reaches a floor above its own.

Native: every `#include "..."` under src/ must name a file of the same floor
or a lower one, no file declares a type of a higher floor's namespace ahead
(`namespace quorvane_lib::state { struct Native; }` reaches up as surely as
the include it saves), but for the declared exceptions below; a folder
includes only the folders it declares it uses (NATIVE_USES), even a lower
one; only src/platform/ may include the headers of GTK, WebKitGTK,
libsecret, libcurl or forkpty; and a `catch` stands only in the files of
NATIVE_CATCHES, each with the reason a catch belongs there. Web: every import (`import type`
included) under web/ must name a module of the same floor or a lower one,
and the core floor imports no React. Tests may use anything and are not
checked.

    tools/check_layers.py [--root DIR] [--web enforce|warn] [--self-test]

Exit status 0 when nothing reaches up (web findings in warn mode are printed
but do not fail), 1 otherwise.
"""

import argparse
import os
import re
import sys
import tempfile

# ---------------------------------------------------------------------------
# The one table of floors, bottom up. A folder may use its own floor and every
# floor listed before it. The longest matching prefix names a file's floor.

NATIVE_FLOORS = [
    "src/base",          # UTF-8, ASCII, URL reader, secret string, cancel, locks, runtime, clock, QV_TRY
    "src/platform",      # the substitutes (window, dialogs, keyring, HTTP, pty) and their ports
    "src/command",       # what a command is: Call, Context, Command, the outbox
    "src/state",         # subsystem 2: state::Native, settings, sessions, usage
    "src/credentials",   # subsystem 2: the secret store
    "src/providers",     # subsystem 3
    "src/workspace",     # subsystem 4
    "src/process",       # subsystem 5
    "src/git",           # subsystem 6
    "src/gateway",       # subsystem 4: the tool gateway, above the areas whose tools it runs
    "src/github",        # subsystem 6
    "src/github_oauth",  # subsystem 6
    "src/cloud",         # subsystem 7
    "src/lib",           # the composition root: start-up, dispatcher, IPC
]

# What each folder may include besides itself: what it uses today. A new use
# is a line here, after asking whether the area should need it (as a build
# system's dependency rules do); a floor above is refused in any case.
NATIVE_USES = {
    "src/base": [],
    "src/platform": ["src/base"],
    "src/command": ["src/base", "src/platform"],
    "src/state": ["src/base", "src/platform", "src/command"],
    "src/credentials": ["src/base", "src/platform", "src/command"],
    "src/providers": ["src/base", "src/platform", "src/command", "src/state", "src/credentials"],
    "src/workspace": ["src/base", "src/platform", "src/command", "src/state"],
    "src/process": ["src/base", "src/platform", "src/command", "src/state", "src/workspace"],
    "src/git": ["src/base", "src/command", "src/state", "src/workspace", "src/process"],
    "src/gateway": ["src/base", "src/command", "src/state", "src/workspace", "src/process", "src/git"],
    "src/github": ["src/base", "src/platform", "src/command", "src/state", "src/credentials", "src/process",
                   "src/git"],
    "src/github_oauth": ["src/base", "src/platform", "src/command", "src/state", "src/git", "src/github"],
    "src/cloud": ["src/base", "src/platform", "src/command", "src/state", "src/workspace", "src/git", "src/github"],
    "src/lib": NATIVE_FLOORS[:-1],  # the composition root: everything
}

# Where a `catch` belongs, each file with its reason: where a C callback, a
# thread's or a task's entry, or a library that throws meets our code.
# Everywhere else an exception is a programmer error and goes on to the
# dispatcher, which answers it as the command's failure.
NATIVE_CATCHES = {
    "src/lib/dispatcher.cpp":
        "the one place a command body's exception ends: answered \"command <name> failed inside: …\"",
    "src/lib/self_test_main.cpp":
        "the program's entry for the credential self-test, which runs without the dispatcher",
    "src/platform/webview.cpp": "GTK and WebKitGTK call it from C: nothing may unwind into the C library",
    "src/platform/webview_helper.cpp": "called from WebKitGTK's C signal handlers: nothing may unwind into C",
    "src/platform/http.cpp": "std::thread's constructor throws when no thread can be started (the transfer thread)",
    "src/base/runtime.hpp":
        "on_blocking carries a job's exception from the pool's thread back to the awaiting coroutine",
    "src/base/large_buffer.cpp": "std::thread's constructor throws when no thread can be started (the mapping ahead)",
    "src/base/json_text.cpp": "nlohmann::json::parse throws on malformed text, which is outside input",
    "src/state/sessions.cpp":
        "the listing's reader thread hands its failure to the main thread; a thread that cannot be started",
    "src/workspace/search.cpp": "std::thread's constructor throws when no thread can be started (the readers)",
    "src/process/terminal.cpp":
        "a terminal's threads cannot be started, and the reader thread's delivery to the shell must not end it",
    "src/process/runner.cpp": "an output reader's task completion: its exception becomes the run's failure",
    "src/github/clone.hpp": "the clone's supervised task completion: its exception becomes the clone's answer",
}

# Includes that do not name a folder of src/: generated headers are ground
# floor, the shell configuration belongs to the composition root.
NATIVE_OTHER = {
    "quorvane_version.hpp": "src/base",
    "config/": "src/lib",
}

# The forward declarations of a higher floor's type that may stay, each with
# its reason: (the floor that declares it, the type with its namespace).
NATIVE_DECLARED_ABOVE = {
    ("src/command", "quorvane_lib::state::Native"):
        "a command's context holds the one shared state and hands it to every body; the command floor only "
        "passes it on by pointer, and the areas that use it sit above",
    ("src/command", "quorvane_lib::credentials::SecretStore"):
        "a command's context holds the one secret store for the bodies that read keys; the command floor only "
        "passes it on by pointer",
    ("src/state", "quorvane_lib::process::TerminalHandle"):
        "the shared state's table of open terminals holds the terminal area's handles, which only that area "
        "makes and reads; the state floor stores them and the workspace switch hands them back to be ended",
}

# Only src/platform/ may include these system headers.
PLATFORM_ONLY_SYSTEM = re.compile(r"^(gtk|gdk|webkit2|webkit|libsecret|curl|glib|gio|libsoup)/|^(pty|util)\.h$")

WEB_FLOORS = [
    "web/core",         # bridge, native interface, types, errors, ids, the store: no React, no area
    "web/kit",          # the UI kit, the store's React binding
    "web/settings",
    "web/models",
    "web/agent",
    "web/workspace",
    "web/terminal",
    "web/github",
    "web/cloud",
    "web/app",          # app shell, sidebar, status bar, toasts, palette, home page, main.tsx, actions
]

# Packages a floor may not import (prefix match on the specifier).
WEB_FORBIDDEN_PACKAGES = {
    "web/core": ["react", "react-dom", "@tanstack/react-query", "lucide-react", "@radix-ui/", "react-markdown",
                       "zustand/react"],
}

# "warn" prints the web half's findings without failing (for a tree that is
# being rearranged); "enforce" fails on them like the native half.
WEB_MODE = "enforce"

WEB_EXEMPT = re.compile(r"(\.test\.tsx?|/testing\.tsx|/native-fake\.ts|/test-setup\.ts)$")

# ---------------------------------------------------------------------------

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]', re.M)
IMPORT = re.compile(
    r"""(?:^|[;\s])(?:import|export)\s+(?:type\s+)?(?:[\w*{}\s,$]+?\s+from\s+)?['"]([^'"]+)['"]"""
    r"""|\bimport\(\s*['"]([^'"]+)['"]\s*\)""",
    re.M)


def floor_of(path, floors):
    """Index of the floor of a repository-relative path, or None."""
    best = None
    for index, prefix in enumerate(floors):
        if path == prefix or path.startswith(prefix + "/"):
            if best is None or len(prefix) > len(floors[best]):
                best = index
    return best


def files_under(root, folder, suffixes, skip=()):
    base = os.path.join(root, folder)
    for directory, dirs, names in os.walk(base):
        dirs[:] = [d for d in dirs if d not in skip]
        for name in names:
            if name.endswith(suffixes):
                full = os.path.join(directory, name)
                yield os.path.relpath(full, root).replace(os.sep, "/")


def native_target(include):
    for prefix, floor in NATIVE_OTHER.items():
        if include == prefix or (prefix.endswith("/") and include.startswith(prefix)):
            return floor
    return "src/" + include


# What the forward-declaration scan sees: a namespace opening, any other
# brace, and a declaration without a body.
NAMESPACE_TOKEN = re.compile(
    r"\bnamespace\s+([\w:]+)\s*\{"
    r"|(\{)|(\})"
    r"|\b(?:struct|class|union|enum\s+(?:class|struct))\s+(\w+)\s*(?::\s*[\w:\s]+)?;")
COMMENT_OR_STRING = re.compile(
    r'//[^\n]*|/\*.*?\*/|R"([^(\s]*)\(.*?\)\1"|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'', re.S)


CATCH = re.compile(r"\bcatch\s*\(")


def blank(match):
    """The comment or literal as spaces, its line breaks kept."""
    return re.sub(r"[^\n]", " ", match.group(0))


def declarations_ahead(text):
    """(line, namespace-qualified type) of each type declared without a body
    directly in a namespace."""
    text = COMMENT_OR_STRING.sub(blank, text)
    stack = []  # a namespace's name, or None for any other brace
    found = []
    for match in NAMESPACE_TOKEN.finditer(text):
        namespace, opening, closing, declared = match.groups()
        if namespace:
            stack.append(namespace)
        elif opening:
            stack.append(None)
        elif closing:
            if stack:
                stack.pop()
        elif declared and stack and None not in stack:
            line = text.count("\n", 0, match.start()) + 1
            found.append((line, "::".join(stack + [declared])))
    return found


def declared_floor(qualified):
    """The floor whose namespace the type lives in, or None."""
    parts = qualified.split("::")
    if len(parts) < 3 or parts[0] != "quorvane_lib":
        return None
    return floor_of("src/" + parts[1], NATIVE_FLOORS)


def check_native(root):
    findings = []
    for path in files_under(root, "src", (".cpp", ".hpp", ".h")):
        own = floor_of(path, NATIVE_FLOORS)
        if own is None:
            continue  # src/main.cpp and the like: the top
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
            text = f.read()
        for match in INCLUDE.finditer(text):
            line = text.count("\n", 0, match.start()) + 1
            kind, name = match.group(1), match.group(2)
            if kind == "<":
                if PLATFORM_ONLY_SYSTEM.search(name) and not path.startswith("src/platform/"):
                    findings.append(f"{path}:{line}: includes <{name}>, which only src/platform may include")
                continue
            target = floor_of(native_target(name), NATIVE_FLOORS)
            if target is not None and target > own:
                findings.append(f"{path}:{line}: includes \"{name}\" ({NATIVE_FLOORS[target]}) "
                                f"from {NATIVE_FLOORS[own]}, a lower floor")
            elif target is not None and target != own and \
                    NATIVE_FLOORS[target] not in NATIVE_USES.get(NATIVE_FLOORS[own], []):
                findings.append(f"{path}:{line}: includes \"{name}\" ({NATIVE_FLOORS[target]}), which "
                                f"{NATIVE_FLOORS[own]} does not use (NATIVE_USES)")
        if path not in NATIVE_CATCHES:
            code = COMMENT_OR_STRING.sub(blank, text)
            for match in CATCH.finditer(code):
                line = code.count("\n", 0, match.start()) + 1
                findings.append(f"{path}:{line}: catches an exception where no catch belongs (NATIVE_CATCHES)")
        for line, qualified in declarations_ahead(text):
            target = declared_floor(qualified)
            if target is None or target <= own or (NATIVE_FLOORS[own], qualified) in NATIVE_DECLARED_ABOVE:
                continue
            findings.append(f"{path}:{line}: declares {qualified} ({NATIVE_FLOORS[target]}) "
                            f"from {NATIVE_FLOORS[own]}, a lower floor")
    return findings


def web_target(path, specifier):
    if specifier.startswith("."):
        joined = os.path.normpath(os.path.join(os.path.dirname(path), specifier))
        return joined.replace(os.sep, "/")
    if specifier.startswith("/"):
        return "web" + specifier
    return None  # a package


def check_web(root):
    findings = []
    for path in files_under(root, "web", (".ts", ".tsx"), skip=("node_modules", "dist")):
        if WEB_EXEMPT.search("/" + path):
            continue
        own = floor_of(path, WEB_FLOORS)
        if own is None:
            continue  # vite.config.ts, scripts
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
            text = f.read()
        for match in IMPORT.finditer(text):
            specifier = match.group(1) or match.group(2)
            line = text.count("\n", 0, match.start(1) if match.group(1) else match.start(2)) + 1
            target_path = web_target(path, specifier)
            if target_path is None:
                for forbidden in WEB_FORBIDDEN_PACKAGES.get(WEB_FLOORS[own], []):
                    if specifier == forbidden.rstrip("/") or specifier.startswith(forbidden.rstrip("/") + "/") \
                            or (forbidden.endswith("/") and specifier.startswith(forbidden)):
                        findings.append(f"{path}:{line}: imports '{specifier}', which {WEB_FLOORS[own]} may not use")
                continue
            target = floor_of(target_path, WEB_FLOORS)
            if target is not None and target > own:
                findings.append(f"{path}:{line}: imports '{specifier}' ({WEB_FLOORS[target]}) "
                                f"from {WEB_FLOORS[own]}, a lower floor")
    return findings


def run(root, web_mode):
    failed = False
    native = check_native(root)
    for finding in native:
        print(finding)
    failed = failed or bool(native)
    web = check_web(root)
    for finding in web:
        print(("" if web_mode == "enforce" else "warning (web, not enforced yet): ") + finding)
    failed = failed or (bool(web) and web_mode == "enforce")
    return 1 if failed else 0


# ---------------------------------------------------------------------------
# The check's own test: a clean tree passes, each planted reach upward fails.

def plant(root, files):
    for path, text in files.items():
        full = os.path.join(root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w", encoding="utf-8") as f:
            f.write(text)


CLEAN = {
    "src/base/utf8.hpp": "#pragma once\n#include <string>\n",
    "src/platform/http.cpp": '#include "base/utf8.hpp"\n#include <curl/curl.h>\n',
    "src/state/settings.cpp": '#include "platform/shell.hpp"\n#include "quorvane_version.hpp"\n',
    "src/github/sign_out.cpp": '#include "state/native.hpp"\n#include "credentials/secret.hpp"\n',
    "src/lib/app.cpp": '#include "config/shell_config.hpp"\n#include "cloud/commands.hpp"\n',
    # The declared exceptions; a type of the own or a lower floor; a class
    # body's own declarations; declarations in comments and texts.
    "src/command/command.hpp": ("namespace quorvane_lib::state {\nstruct Native;\n}\n"
                                "namespace quorvane_lib::credentials {\nclass SecretStore;\n}\n"
                                "namespace quorvane_lib::command {\nclass Call;\n}\n"),
    "src/platform/dialogs.hpp": "namespace quorvane_lib::platform::webview {\nstruct Window;\n}\n",
    "src/workspace/walk.hpp": ("namespace quorvane_lib::workspace {\nclass Walk {\n struct State;\n"
                               " friend class quorvane_lib::git::Repo;\n};\n}\n"),
    "src/state/db.hpp": ('namespace quorvane_lib::state {\n// namespace quorvane_lib::cloud { struct Series; }\n'
                         'const char* text = "namespace quorvane_lib::lib { struct App; }";\n}\n'),
    # A catch where one belongs; the word in comments and texts elsewhere.
    "src/lib/dispatcher.cpp": "void f() {\n  try {\n  } catch (...) {\n  }\n}\n",
    "src/workspace/files.cpp": ('// a catch (...) here would be wrong\n'
                                'const char* js = R"js(try { x() } catch (_) {})js";\n'),
    "web/core/bridge.ts": "import { z } from 'zod';\nexport const x = 1;\n",
    "web/kit/kit.tsx": "import React from 'react';\nimport { x } from '../core/bridge';\n",
    "web/settings/Page.tsx": "import type { X } from '../core/types';\nimport './settings.css';\n",
    "web/app/main.tsx": "import { Page } from '../settings/Page';\nconst p = import('../cloud/Cloud');\n",
    "web/core/store.test.ts": "import { render } from '../app/main';\n",
}

PLANTED = [
    ({"src/base/utf8.hpp": '#pragma once\n#include "state/native.hpp"\n'}, "src/base/utf8.hpp:2"),
    ({"src/platform/keyring.hpp": '#include "credentials/secret_string.hpp"\n'}, "src/platform/keyring.hpp:1"),
    ({"src/state/settings.cpp": '#include "lib/assets.hpp"\n'}, "src/state/settings.cpp:1"),
    ({"src/github/sign_out.cpp": '// one\n#include "cloud/forget_series.hpp"\n'}, "src/github/sign_out.cpp:2"),
    ({"src/workspace/walk.cpp": "#include <gtk/gtk.h>\n"}, "src/workspace/walk.cpp:1"),
    # A lower folder the area does not use; a catch outside NATIVE_CATCHES.
    ({"src/workspace/walk.cpp": '#include "state/native.hpp"\n#include "providers/catalog.hpp"\n'},
     "src/workspace/walk.cpp:2"),
    ({"src/credentials/secret.cpp": "void f() {\n  try {\n  } catch (const std::exception&) {\n  }\n}\n"},
     "src/credentials/secret.cpp:3"),
    # Forward declarations of a higher floor's type: nested or qualified
    # namespaces, a declaration the exception allows elsewhere, an enum.
    ({"src/base/runtime.hpp": "namespace quorvane_lib {\nnamespace state {\nstruct Native;\n}\n}\n"},
     "src/base/runtime.hpp:3"),
    ({"src/command/call.hpp": "namespace quorvane_lib::command {}\nnamespace quorvane_lib::lib {\nclass App;\n}\n"},
     "src/command/call.hpp:3"),
    ({"src/platform/webview.hpp": "namespace quorvane_lib::state {\nstruct Native;\n}\n"},
     "src/platform/webview.hpp:2"),
    ({"src/git/repo.hpp": "namespace quorvane_lib::github::api {\nenum class Scope : int;\n}\n"},
     "src/git/repo.hpp:2"),
    ({"web/core/bridge.ts": "import { Modal } from '../kit/kit';\n"}, "web/core/bridge.ts:1"),
    ({"web/core/types.ts": "import type { Page } from '../settings/Page';\n"}, "web/core/types.ts:1"),
    ({"web/core/ids.ts": "import { useState } from 'react';\n"}, "web/core/ids.ts:1"),
    ({"web/settings/Page.tsx": "const Cloud = () => import('../cloud/Cloud');\n"}, "web/settings/Page.tsx:1"),
    ({"web/models/Library.tsx": "export { Sidebar } from '../app/Sidebar';\n"}, "web/models/Library.tsx:1"),
]


def self_test():
    problems = []
    with tempfile.TemporaryDirectory() as root:
        plant(root, CLEAN)
        if check_native(root) or check_web(root):
            problems.append("the clean tree fails: " + "; ".join(check_native(root) + check_web(root)))
    for files, where in PLANTED:
        with tempfile.TemporaryDirectory() as root:
            plant(root, CLEAN)
            plant(root, files)
            found = check_native(root) + check_web(root)
            if not any(f.startswith(where + ":") for f in found):
                problems.append(f"the planted fault at {where} passes (found: {found})")
            if run_quiet(root) != 1:
                problems.append(f"the planted fault at {where} does not fail the check")
    for problem in problems:
        print("self-test: " + problem)
    if not problems:
        print("self-test: the clean tree passes and every planted fault fails")
    return 1 if problems else 0


def run_quiet(root):
    with open(os.devnull, "w") as devnull:
        stdout, sys.stdout = sys.stdout, devnull
        try:
            return run(root, "enforce")
        finally:
            sys.stdout = stdout


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", default=os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    parser.add_argument("--web", choices=("enforce", "warn"), default=WEB_MODE)
    parser.add_argument("--self-test", action="store_true")
    args = parser.parse_args()
    if args.self_test:
        return self_test()
    return run(args.root, args.web)


if __name__ == "__main__":
    sys.exit(main())
