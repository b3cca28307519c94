#!/usr/bin/env python3
"""The clang-tidy results cache of scripts/check_tidy.

  tidy_cache.py keys BUILD_DIR SALT FILE...   prints "<key> <source>" for each source to check
  tidy_cache.py stale CACHE_DIR < keys         prints the lines whose key has no clean record
  tidy_cache.py prune CACHE_DIR LIMIT          keeps the LIMIT records used most recently
  tidy_cache.py db BUILD_DIR OUT_DIR           writes OUT_DIR/compile_commands.json: BUILD_DIR's,
                                               without the build's precompiled header, and with a
                                               command of its own for each source of a unity batch

The sources to check are the FILEs, except that a FILE compiled only inside unity batches
(CORVANE_UNITY_BUILD) is checked as its batches are compiled: each batch's unity source once, with
every FILE it includes (their findings are reported as in a header of the project). The headers and
the inline code that the batch's files share are then parsed and matched once a batch.

A source's key is the SHA-256 of the salt (clang-tidy's version, the compat header and the script),
every .clang-tidy of the checkout (clang-tidy reads the nearest one above each file), every compile
command of the file (a file compiled twice with other flags is checked under each) with this
checkout's root taken out, and the content of the file and of every header any of those builds
read (ninja's dependency log of BUILD_DIR). A change to any of these gives a new key, so a file is
checked again exactly when what clang-tidy would see of it changed. A file the build did not
compile, or one of whose compiles left no dependencies, is keyed by every compile command and
every header of the checkout instead of its own dependencies.
Only clean results are recorded: a file with a finding is checked again every run. A record found
is touched, and pruning drops the records least recently made or found, so the record stays
bounded however many versions of the tree it has seen.
"""

import hashlib
import json
import os
import re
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


UNITY_SOURCE = re.compile(r"/CMakeFiles/[^/]+\.dir/Unity/unity_[0-9]+_cxx\.cxx$")


def unity_members(path):
    """The sources a CMake unity source includes (absolute paths), in its order."""
    members = []
    try:
        with open(path, encoding="utf-8") as f:
            for line in f:
                m = re.match(r'#include "(.+)"\s*$', line.strip())
                if m:
                    members.append(os.path.normpath(m.group(1)))
    except OSError:
        pass
    return members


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
        by_file.setdefault(path, []).append((command, output))
    deps = read_deps(build_dir)
    content = {}

    def digest(path):
        if path not in content:
            try:
                with open(path, "rb") as f:
                    data = f.read()
                # A unity source names its sources absolutely: keyed without this checkout.
                if UNITY_SOURCE.search(path):
                    data = data.replace(root.encode(), b"")
                content[path] = hashlib.sha256(data).hexdigest()
            except OSError:
                content[path] = "missing"
        return content[path]

    # Every .clang-tidy of the checkout, tracked or not yet (ignored build trees left out).
    listed = subprocess.run(["git", "ls-files", "--cached", "--others", "--exclude-standard"],
                            check=True, capture_output=True, text=True).stdout.split("\n")
    configs = hashlib.sha256()
    for config in sorted(p for p in listed if os.path.basename(p) == ".clang-tidy"):
        configs.update(config.encode() + b"\0")
        configs.update(digest(os.path.join(root, config)).encode())
    configs = configs.hexdigest()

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

    # The unity sources of the build, and the files compiled only inside them.
    unity = sorted(path for path in by_file if UNITY_SOURCE.search(path))
    batched = set()
    for path in unity:
        batched.update(unity_members(path))
    names = [name for name in files
             if os.path.normpath(os.path.join(root, name)) not in batched
             or os.path.normpath(os.path.join(root, name)) in by_file]
    names += [os.path.relpath(path, root) for path in unity]

    for name in names:
        path = os.path.normpath(os.path.join(root, name))
        compiles = by_file.get(path, [])
        reads = [deps.get(output) if output else None for _, output in compiles]
        h = hashlib.sha256()
        h.update(salt.encode())
        h.update(configs.encode())
        h.update(name.encode())
        h.update(digest(path).encode())
        if not compiles or not all(reads):
            # Not compiled by this build (benchmarks, fuzz targets): clang-tidy borrows the
            # command of a similar file, so the key takes in every compile command and every
            # header of the checkout.
            h.update(everything())
            print(f"{h.hexdigest()} {name}")
            continue
        for command, _ in compiles:
            h.update(command.replace(root, "").encode() + b"\0")
        # In the order of the paths without the checkout, so that a clone elsewhere (before or
        # after /usr in the order of absolute paths) gets the same key.
        for dep in sorted(set().union(*reads), key=lambda p: p.replace(root, "")):
            if dep.endswith(".gch"):
                continue  # the build's precompiled header: clang-tidy never reads it
            h.update(dep.replace(root, "").encode())
            h.update(digest(dep).encode())
        print(f"{h.hexdigest()} {name}")


def stale(cache_dir):
    for line in sys.stdin:
        key, _, name = line.rstrip("\n").partition(" ")
        record = os.path.join(cache_dir, key[:2], key)
        try:
            os.utime(record)  # found: kept by the next prune
        except FileNotFoundError:
            print(f"{key} {name}")


def prune(cache_dir, limit):
    records = []
    try:
        shards = list(os.scandir(cache_dir))
    except FileNotFoundError:
        return
    for shard in shards:
        if not shard.is_dir(follow_symlinks=False):
            continue
        for record in os.scandir(shard.path):
            try:
                records.append((record.stat(follow_symlinks=False).st_mtime, record.path))
            except FileNotFoundError:
                pass  # pruned by another checkout's run meanwhile
    records.sort(reverse=True)
    for _, path in records[limit:]:
        try:
            os.remove(path)
        except FileNotFoundError:
            pass


def without_build_pch(words):
    """A compile command's words without the build's precompiled header (CorvanePch.cmake).

    Its forced include names a header next to GCC's .gch, which clang would try to load and
    refuse; the header holds only #includes of outside headers that the sources include anyway.
    """
    out, i = [], 0
    while i < len(words):
        word = words[i]
        if word == "-Winvalid-pch":
            i += 1
        elif word == "-include" and i + 1 < len(words) and words[i + 1].endswith("cmake_pch.hxx"):
            i += 2
        elif word.startswith("-include") and word.endswith("cmake_pch.hxx"):
            i += 1
        else:
            out.append(word)
            i += 1
    return out


def command_words(entry):
    if "arguments" in entry:
        return list(entry["arguments"])
    return shlex.split(entry["command"])


def db(build_dir, out_dir):
    with open(os.path.join(build_dir, "compile_commands.json"), encoding="utf-8") as f:
        commands = json.load(f)
    own = {os.path.normpath(os.path.join(e["directory"], e["file"])) for e in commands}
    members = []
    for entry in commands:
        words = without_build_pch(command_words(entry))
        entry["command"] = shlex.join(words)
        entry.pop("arguments", None)
        path = os.path.normpath(os.path.join(entry["directory"], entry["file"]))
        if not UNITY_SOURCE.search(path):
            continue
        # Each source of the batch gets the batch's command, so that it can be checked alone.
        for member in unity_members(path):
            if member in own:
                continue
            own.add(member)
            alone = [member if word == entry["file"] or word == path else word for word in words]
            members.append({"directory": entry["directory"], "file": member,
                            "command": shlex.join(alone)})
    commands += members
    with open(os.path.join(out_dir, "compile_commands.json"), "w", encoding="utf-8") as f:
        json.dump(commands, f, indent=1)


if __name__ == "__main__":
    if len(sys.argv) >= 4 and sys.argv[1] == "keys":
        keys(sys.argv[2], sys.argv[3], sys.argv[4:])
    elif len(sys.argv) == 3 and sys.argv[1] == "stale":
        stale(sys.argv[2])
    elif len(sys.argv) == 4 and sys.argv[1] == "prune" and sys.argv[3].isdigit():
        prune(sys.argv[2], int(sys.argv[3]))
    elif len(sys.argv) == 4 and sys.argv[1] == "db":
        db(sys.argv[2], sys.argv[3])
    else:
        sys.exit(__doc__)
