"""The bare WebKitGTK windows the window benchmarks are measured against:
each a single C++ file here, built on first use into <build>/bench."""

import os
import subprocess

HERE = os.path.dirname(os.path.abspath(__file__))


def _build(source, out, package, shared=False):
    """`source` compiled into `out` against `package`, unless `out` is newer."""
    if os.path.exists(out) and os.path.getmtime(out) >= os.path.getmtime(source):
        return
    os.makedirs(os.path.dirname(out), exist_ok=True)
    flags = subprocess.check_output(["pkg-config", "--cflags", "--libs", package], text=True).split()
    shape = ["-shared", "-fPIC"] if shared else []
    subprocess.check_call(["g++", "-O2", "-std=c++17"] + shape + [source, "-o", out] + flags)


def build_bare(build_dir, name):
    out = os.path.join(build_dir, "bench", name)
    _build(os.path.join(HERE, name + ".cpp"), out, "webkit2gtk-4.1")
    return out


def build_helper(build_dir):
    """The bare window's web-process helper (bare_entry_helper.cpp), built on
    first use into a folder of its own, which the bare window is given."""
    folder = os.path.join(build_dir, "bench", "bare_helper")
    _build(os.path.join(HERE, "bare_entry_helper.cpp"), os.path.join(folder, "libbare_entry_helper.so"),
           "webkit2gtk-web-extension-4.1", shared=True)
    return folder
