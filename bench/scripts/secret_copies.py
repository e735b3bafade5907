#!/usr/bin/env python3
"""Counts the copies of a secret in a running process's memory.

Reads every readable mapping of /proc/<pid>/mem (run as the same user, or
as root, with ptrace allowed) and looks for the secret as UTF-8 bytes, as
UTF-16 (little endian, as JavaScript engines keep some strings), and in
base64 (as an Authorization header or a stored blob might). Each hit is
listed with the mapping it lies in, so copies in the program's own heap can
be told from those in a library's private buffers or in the web process.

Typical use, against the desktop shell (not its web process) with a key
made only for this purpose:

    quorvane &                      # or build/quorvane-test --automation
    # Settings -> Models: connect OpenRouter with the key, run ten chats,
    # then remove the key again.
    secret_copies.py --pid $(pgrep -n -x quorvane) --secret "$KEY" --context 48

bench/native/secret_copies_window_bench.cpp runs that flow in the real
window against a loopback model service and calls this script after each
step. The counts after each step (connect, chats, remove) are the figures to
compare; after the removal the program's own heap should hold none. With
--context, the printable bytes around each copy are shown too: they tell
whose buffer it is (a posted command, a header list, a D-Bus message). Not
run in CI: it needs a real key flow and the right to read another process.
"""

import argparse
import base64
import re
import sys


def mappings(pid):
    """(start, end, name) of every readable mapping."""
    out = []
    with open(f"/proc/{pid}/maps") as f:
        for line in f:
            parts = line.split(maxsplit=5)
            start, end = (int(x, 16) for x in parts[0].split("-"))
            if "r" not in parts[1]:
                continue
            name = parts[5].strip() if len(parts) > 5 else "[anonymous]"
            out.append((start, end, name))
    return out


def encodings(secret):
    raw = secret.encode("utf-8")
    forms = {"utf-8": raw, "utf-16le": secret.encode("utf-16-le")}
    # Every base64 alignment of the secret: its bytes may start at any of
    # three offsets of an encoded block; the inner part is the same.
    for shift in range(3):
        encoded = base64.b64encode(b"\0" * shift + raw)[4 if shift else 0:]
        inner = encoded[: max(0, len(encoded) - 4)]
        if len(inner) >= 8:
            forms[f"base64+{shift}"] = inner
    return forms


CHUNK = 16 << 20


def scan(pid, secret, context=0):
    forms = encodings(secret)
    longest = max(len(needle) for needle in forms.values())
    overlap = longest + 2 * context
    hits = []
    with open(f"/proc/{pid}/mem", "rb", buffering=0) as mem:
        for start, end, name in mappings(pid):
            # Read in pieces (mappings reserved ahead can be gigabytes of
            # untouched pages), each overlapping the last by a needle and its
            # context, so nothing across a boundary is missed or counted twice.
            at = start
            while at < end:
                try:
                    mem.seek(at)
                    data = mem.read(min(CHUNK + overlap, end - at))
                except (OSError, OverflowError, ValueError):
                    break
                if not data:
                    break
                for form, needle in forms.items():
                    for match in re.finditer(re.escape(needle), data):
                        # A match that starts in the overlap is the next piece's.
                        if match.start() >= CHUNK and at + CHUNK < end:
                            continue
                        around = data[max(0, match.start() - context):match.end() + context]
                        hits.append((form, at + match.start(), name, around))
                at += CHUNK
    return hits


def printable(data):
    return "".join(chr(b) if 32 <= b < 127 else "." for b in data)


def kind(name):
    if name == "[heap]":
        return "heap"
    if name.startswith("[") or name == "[anonymous]":
        return "anonymous"
    return "file-backed"


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--pid", type=int, required=True)
    parser.add_argument("--secret", required=True, help="the key to look for (at least 12 characters)")
    parser.add_argument("--context", type=int, default=0, help="bytes shown on each side of a copy")
    args = parser.parse_args(argv)
    if len(args.secret) < 12:
        parser.error("a secret that short would match by chance")
    hits = scan(args.pid, args.secret, max(0, args.context))
    by_kind = {}
    for form, address, name, around in hits:
        print(f"{form:10} {address:#018x} {kind(name):11} {name}")
        if args.context > 0:
            print(f"           {printable(around)}")
        by_kind[kind(name)] = by_kind.get(kind(name), 0) + 1
    print(f"copies: {len(hits)}", " ".join(f"{k}={v}" for k, v in sorted(by_kind.items())))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
