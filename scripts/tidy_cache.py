#!/usr/bin/env python3
"""The clang-tidy results cache of scripts/check_tidy.

  tidy_cache.py keys BUILD_DIR SALT FILE...   prints "<key> <file>" for each file
  tidy_cache.py stale CACHE_DIR < keys         prints the lines whose key has no clean record

A file's key is the SHA-256 of the salt (clang-tidy's version, .clang-tidy, the compat header and
the script), its compile command with this checkout's root taken out, and the content of the file
and of every header its last build read (ninja's dependency log of BUILD_DIR). A change to any of
these gives a new key, so a file is checked again exactly when what clang-tidy would see of it
changed. A file the build did not compile is keyed by every compile command and every header of
the checkout instead of its own dependencies.
Only clean results are recorded: a file with a finding is checked again every run.
"""

import hashlib
import json
import os
import shlex
import subprocess
import sys


def read_deps(build_dir):
    """Maps each object (absolute path) to the absolute paths of what its compile read."""
    out = subprocess.run(["ninja", "-C", build_dir, "-t", "deps"], check=True,
                         capture_output=True, text=True).stdout
    deps, current = {}, None
    for line in out.splitlines():
        if not line.strip():
            current = None
        elif not line.startswith(" "):
            target = line.split(": #deps", 1)[0]
            current = deps.setdefault(os.path.normpath(os.path.join(build_dir, target)), [])
        elif current is not None:
            current.append(os.path.normpath(os.path.join(build_dir, line.strip())))
    return deps


def keys(build_dir, salt, files):
    root = os.getcwd()
    build_dir = os.path.abspath(build_dir)
    with open(os.path.join(build_dir, "compile_commands.json"), encoding="utf-8") as f:
        commands = json.load(f)
    by_file = {}
    for entry in commands:
        path = os.path.normpath(os.path.join(entry["directory"], entry["file"]))
        command = entry.get("command") or " ".join(entry["arguments"])
        output = entry.get("output")
        if not output:
            words = shlex.split(command)
            output = words[words.index("-o") + 1] if "-o" in words[:-1] else ""
        output = os.path.normpath(os.path.join(entry["directory"], output)) if output else None
        by_file.setdefault(path, (command, output))
    deps = read_deps(build_dir)
    content = {}

    def digest(path):
        if path not in content:
            try:
                with open(path, "rb") as f:
                    content[path] = hashlib.sha256(f.read()).hexdigest()
            except OSError:
                content[path] = "missing"
        return content[path]

    whole = []

    def everything():
        if not whole:
            w = hashlib.sha256()
            w.update(json.dumps(commands, sort_keys=True).replace(root, "").encode())
            headers = subprocess.run(["git", "ls-files", "*.h"], check=True, capture_output=True,
                                     text=True).stdout.split()
            for header in sorted(headers):
                w.update(header.encode())
                w.update(digest(os.path.join(root, header)).encode())
            whole.append(w.digest())
        return whole[0]

    for name in files:
        path = os.path.normpath(os.path.join(root, name))
        command, output = by_file.get(path, (None, None))
        read = deps.get(output) if output else None
        h = hashlib.sha256()
        h.update(salt.encode())
        h.update(name.encode())
        h.update(digest(path).encode())
        if command is None or not read:
            # Not compiled by this build (benchmarks, fuzz targets): clang-tidy borrows the
            # command of a similar file, so the key takes in every compile command and every
            # header of the checkout.
            h.update(everything())
            print(f"{h.hexdigest()} {name}")
            continue
        h.update(command.replace(root, "").encode())
        for dep in sorted(set(read)):
            h.update(dep.replace(root, "").encode())
            h.update(digest(dep).encode())
        print(f"{h.hexdigest()} {name}")


def stale(cache_dir):
    for line in sys.stdin:
        key, _, name = line.rstrip("\n").partition(" ")
        if not os.path.exists(os.path.join(cache_dir, key[:2], key)):
            print(f"{key} {name}")


if __name__ == "__main__":
    if len(sys.argv) >= 4 and sys.argv[1] == "keys":
        keys(sys.argv[2], sys.argv[3], sys.argv[4:])
    elif len(sys.argv) == 3 and sys.argv[1] == "stale":
        stale(sys.argv[2])
    else:
        sys.exit(__doc__)
