#!/usr/bin/env python3
"""Counts the copies of a secret in running processes' memory.

Looks for the secret as UTF-8 bytes, as UTF-16 (little endian, as
JavaScriptCore keeps some strings) and in base64 (as an Authorization header
or a stored blob might) in the memory of a process and, with --tree, of its
descendants (the desktop shell's WebKit web and network processes). Run as
the same user, or as root, with ptrace allowed.

The scan is gentle, so a process under test (a WebDriver session, say) keeps
running while it is read: only pages that are in memory are read (their
mappings' Rss in /proc/<pid>/smaps, their pages' present bits in
/proc/<pid>/pagemap), so the gigabytes a JavaScript engine or an allocator
reserves ahead are never touched; the reads are pieces of --piece KiB with a
short pause after every 64 MiB; and at most --cap MiB are read of each
process (a capped scan says so). Nothing stops the process: reading
/proc/<pid>/mem takes its memory map's lock for one piece at a time.

Scanned by default: the heap, anonymous mappings (private and shared), the
stacks, writable file mappings (libraries' data) and shared memory files.
--all adds the read-only file mappings (program text, fonts, locales), where
a secret made at run time cannot be.

Each copy is listed with its process, the mapping it lies in and an owner
told from the mapping or from the bytes around it (--context shows them):

  ours        a buffer of our own code: our memory files, our executable's
              data, a C++ string of ours (the text right after it is a
              string's end, not a request's)
  libcurl     the request as libcurl writes it ("Authorization: Bearer"
              and the key, then CRLF)
  libsecret   the Secret Service's D-Bus traffic or its secure memory
  WebKit      the web process's JavaScriptCore (UTF-16 and the page's
              strings), WebKit's IPC memory, the posted command's text as
              WebKit hands it over
  unknown     none of these

The owner is a heuristic from the bytes, not a backtrace: the bench repeats
a flow step by step to confirm it.

Typical use, against the desktop shell and its web process, with a key made
only for this purpose:

    quorvane &                      # or build/quorvane-test --automation
    # Settings -> Providers: connect OpenRouter with the key, run ten chats,
    # then disconnect the key again.
    secret_copies.py --tree $(pgrep -n -x quorvane) --secret "$KEY" --context 48

bench/native/secret_copies_window_bench.cpp runs that flow in the real
window against a loopback model service and calls this script after each
step. Not run in CI: it needs a real key flow and the right to read another
process.
"""

import argparse
import base64
import os
import re
import struct
import sys
import time

PAGE = os.sysconf("SC_PAGE_SIZE")
MIB = 1 << 20


class Mapping:
    __slots__ = ("start", "end", "perms", "name", "rss")

    def __init__(self, start, end, perms, name):
        self.start, self.end, self.perms, self.name, self.rss = start, end, perms, name, None

    def kind(self):
        if self.name == "[heap]":
            return "heap"
        if self.name.startswith("[stack"):
            return "stack"
        if self.perms[3] == "s" and (self.name.startswith("/memfd:") or self.name.startswith("/dev/shm/")
                                     or self.name.startswith("/SYSV") or self.name == ""):
            return "shared"
        if self.name == "" or self.name.startswith("[anon"):
            return "anonymous"
        if self.name.startswith("["):
            return "special"
        return "file-backed"


def mappings(pid):
    """Every readable mapping, with its resident size from smaps."""
    out = []
    current = None
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            head = line.split(maxsplit=5)
            if "-" in head[0] and len(head) >= 5 and len(head[1]) == 4:
                start, end = (int(x, 16) for x in head[0].split("-"))
                current = Mapping(start, end, head[1], head[5].strip() if len(head) > 5 else "")
                out.append(current)
            elif head[0] == "Rss:" and current is not None:
                current.rss = int(head[1]) * 1024
    return out


def wanted(mapping, everything):
    if mapping.perms[0] != "r" or not mapping.rss:
        return False
    kind = mapping.kind()
    if kind == "special":  # [vvar], [vdso], [vsyscall]
        return False
    if kind == "file-backed" and mapping.perms[1] != "w" and not everything:
        return False
    return True


# A pagemap entry's top byte: bit 63 (present) and bit 62 (swapped).
HERE = bytes(1 if byte & 0xC0 else 0 for byte in range(256))


def present_runs(pagemap, mapping):
    """The runs [start, end) of the mapping's pages that are in memory or swap."""
    runs = []
    first = mapping.start // PAGE
    count = (mapping.end - mapping.start) // PAGE
    batch = 1 << 16  # pages per pagemap read: 512 KiB of entries
    open_run = None
    for at in range(0, count, batch):
        n = min(batch, count - at)
        try:
            pagemap.seek((first + at) * 8)
            data = pagemap.read(n * 8)
        except OSError:
            data = b""
        flags = data[7::8].translate(HERE).ljust(n, b"\0")
        base = mapping.start + at * PAGE
        for match in re.finditer(b"\x01+", flags):
            start, end = base + match.start() * PAGE, base + match.end() * PAGE
            if open_run is not None and open_run[1] == start:
                open_run = (open_run[0], end)
                continue
            if open_run is not None:
                runs.append(open_run)
            open_run = (start, end)
    if open_run is not None:
        runs.append(open_run)
    return runs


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


def owner(process, mapping, form, before, after):
    """Whose buffer a copy is in, as far as the mapping and the bytes tell."""
    name = os.path.basename(mapping.name)
    kind = mapping.kind()
    if kind == "shared" and "quorvane" in mapping.name:
        return "ours"
    if kind == "file-backed":
        for library, who in (("libcurl", "libcurl"), ("libsecret", "libsecret"), ("libsoup", "libsoup"),
                             ("libwebkit", "WebKit"), ("libjavascriptcore", "WebKit"),
                             ("libgio", "GLib"), ("libglib", "GLib")):
            if name.startswith(library):
                return who
        if process.startswith("quorvane"):
            return "ours" if name.startswith("quorvane") else name
        return name
    if form == "utf-16le" or process.startswith("WebKitWebProces"):
        return "WebKit"
    if kind == "shared":
        return "WebKit"
    if before.endswith(b"Bearer ") and after.startswith(b"\r\n"):
        return "libcurl"
    if b"org.freedesktop.Secret" in before + after or b"text/plain" in before + after:
        return "libsecret"
    if before.endswith(b'"key":"') and b'"cmd":"credential_set"' in before:
        return "WebKit" if b"\0" not in after[:1] else "ours"
    if after[:1] == b"\0":
        return "ours"
    return "unknown"


def scan(pid, secret, context=0, cap=2048 * MIB, piece=MIB, everything=False):
    """(hits, bytes read, whether the cap cut the scan short)."""
    forms = encodings(secret)
    longest = max(len(needle) for needle in forms.values())
    overlap = longest + 2 * context
    pattern = re.compile(b"|".join(re.escape(needle) for needle in forms.values()))
    by_needle = {needle: form for form, needle in forms.items()}
    with open(f"/proc/{pid}/comm") as f:
        process = f.read().strip()
    hits = []
    total = 0
    since_pause = 0
    capped = False
    with open(f"/proc/{pid}/mem", "rb", buffering=0) as mem, open(f"/proc/{pid}/pagemap", "rb", buffering=0) as pagemap:
        for mapping in mappings(pid):
            if capped:
                break
            if not wanted(mapping, everything):
                continue
            for run_start, run_end in present_runs(pagemap, mapping):
                # Read in pieces, each overlapping the last by a needle and its
                # context, so nothing across a boundary is missed or counted
                # twice.
                at = run_start
                while at < run_end:
                    if total >= cap:
                        capped = True
                        break
                    want = min(piece + overlap, run_end - at)
                    try:
                        mem.seek(at)
                        data = mem.read(want)
                    except (OSError, OverflowError, ValueError):
                        break
                    if not data:
                        break
                    total += min(piece, len(data))
                    since_pause += len(data)
                    for match in pattern.finditer(data):
                        # A match that starts in the overlap is the next piece's.
                        if match.start() >= piece and at + piece < run_end:
                            continue
                        before = data[max(0, match.start() - max(context, 64)):match.start()]
                        after = data[match.end():match.end() + max(context, 64)]
                        form = by_needle[match.group(0)]
                        who = owner(process, mapping, form, before, after)
                        hits.append((form, at + match.start(), mapping, who,
                                     data[max(0, match.start() - context):match.end() + context]))
                    at += piece
                    if since_pause >= 64 * MIB:
                        since_pause = 0
                        time.sleep(0.005)
                if capped:
                    break
    return process, hits, total, capped


def descendants(pid):
    """The process and every live descendant, parents first."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        fields = stat[stat.rfind(")") + 2:].split()
        if fields[0] == "Z":
            continue
        children.setdefault(int(fields[1]), []).append(int(entry))
    out, todo = [], [pid]
    while todo:
        current = todo.pop(0)
        out.append(current)
        todo.extend(sorted(children.get(current, [])))
    return out


def printable(data):
    return "".join(chr(b) if 32 <= b < 127 else "." for b in data)


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--pid", type=int, action="append", default=[], help="a process to scan (repeatable)")
    parser.add_argument("--tree", type=int, help="a process to scan with all its descendants")
    parser.add_argument("--secret", required=True, help="the key to look for (at least 12 characters)")
    parser.add_argument("--context", type=int, default=0, help="bytes shown on each side of a copy")
    parser.add_argument("--cap", type=int, default=2048, help="MiB read at most of each process")
    parser.add_argument("--piece", type=int, default=1024, help="KiB read at a time")
    parser.add_argument("--all", action="store_true", help="also read-only file mappings")
    args = parser.parse_args(argv)
    if len(args.secret) < 12:
        parser.error("a secret that short would match by chance")
    pids = list(args.pid)
    if args.tree:
        pids += [p for p in descendants(args.tree) if p not in pids]
    if not pids:
        parser.error("give --pid or --tree")
    try:
        os.nice(10)
    except OSError:
        pass
    for pid in pids:
        started = time.monotonic()
        try:
            process, hits, total, capped = scan(pid, args.secret, max(0, args.context), args.cap * MIB,
                                                max(4, args.piece) * 1024, args.all)
        except OSError as error:
            print(f"process {pid}: not read: {error}")
            continue
        by_kind, by_owner = {}, {}
        for form, address, mapping, who, around in hits:
            print(f"{process}[{pid}] {form:10} {address:#018x} {mapping.kind():11} {who:9} {mapping.name}")
            if args.context > 0:
                print(f"           {printable(around)}")
            by_kind[mapping.kind()] = by_kind.get(mapping.kind(), 0) + 1
            by_owner[who] = by_owner.get(who, 0) + 1
        seconds = time.monotonic() - started
        print(f"copies {process}[{pid}]: {len(hits)}",
              " ".join(f"{k}={v}" for k, v in sorted(by_kind.items())),
              "|", " ".join(f"owner:{k}={v}" for k, v in sorted(by_owner.items())),
              f"| read {total / MIB:.0f} MiB in {seconds:.1f} s" + (" (capped)" if capped else ""))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
