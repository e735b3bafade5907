"""The bare WebKitGTK windows the window benchmarks are measured against:
each a single C++ file here, built on first use into <build>/bench."""

import os
import subprocess

HERE = os.path.dirname(os.path.abspath(__file__))


def build_bare(build_dir, name):
    out = os.path.join(build_dir, "bench", name)
    source = os.path.join(HERE, name + ".cpp")
    if os.path.exists(out) and os.path.getmtime(out) >= os.path.getmtime(source):
        return out
    os.makedirs(os.path.dirname(out), exist_ok=True)
    flags = subprocess.check_output(["pkg-config", "--cflags", "--libs", "webkit2gtk-4.1"], text=True).split()
    subprocess.check_call(["g++", "-O2", "-std=c++17", source, "-o", out] + flags)
    return out


def build_helper(build_dir):
    """The bare window's web-process helper (bare_entry_helper.cpp), built on
    first use into a folder of its own, which the bare window is given."""
    folder = os.path.join(build_dir, "bench", "bare_helper")
    out = os.path.join(folder, "libbare_entry_helper.so")
    source = os.path.join(HERE, "bare_entry_helper.cpp")
    if os.path.exists(out) and os.path.getmtime(out) >= os.path.getmtime(source):
        return folder
    os.makedirs(folder, exist_ok=True)
    flags = subprocess.check_output(["pkg-config", "--cflags", "--libs", "webkit2gtk-web-extension-4.1"],
                                    text=True).split()
    subprocess.check_call(["g++", "-O2", "-std=c++17", "-shared", "-fPIC", source, "-o", out] + flags)
    return folder
