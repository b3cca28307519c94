#!/usr/bin/env python3
"""The clang-tidy results cache of scripts/check_tidy.

  tidy_cache.py keys BUILD_DIR SALT FILE...   prints "<key> <file>" for each file
  tidy_cache.py stale CACHE_DIR < keys         prints the lines whose key has no clean record
  tidy_cache.py prune CACHE_DIR LIMIT          keeps the LIMIT records used most recently
  tidy_cache.py db BUILD_DIR OUT_DIR           writes OUT_DIR/compile_commands.json: BUILD_DIR's,
                                               without the build's precompiled header
  tidy_cache.py groups DB_DIR OUT_DIR FILE...  prints "<group> <file>" for each file, and writes
                                               OUT_DIR/<group>.args for each group (see groups())
  tidy_cache.py pch ARGS CLANG HEADER OUT...   precompiles HEADER for the group of ARGS with
                                               CLANG, the rest of the words added, into OUT.pch

A file's key is the SHA-256 of the salt (clang-tidy's version, the compat header and the script),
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
                    content[path] = hashlib.sha256(f.read()).hexdigest()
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

    for name in files:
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
        for dep in sorted(set().union(*reads)):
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
    for entry in commands:
        entry["command"] = shlex.join(without_build_pch(command_words(entry)))
        entry.pop("arguments", None)
    with open(os.path.join(out_dir, "compile_commands.json"), "w", encoding="utf-8") as f:
        json.dump(commands, f, indent=1)


def flags_of(entry):
    """The words of a compile command that bear on a precompiled header: all but the compiler,
    the source, the object and the dependency file."""
    words = command_words(entry)[1:]
    out, i = [], 0
    while i < len(words):
        word = words[i]
        if word in ("-o", "-MF", "-MT", "-MQ"):
            i += 2
            continue
        if word in ("-c", "-MD", "-MMD") or word == entry["file"]:
            i += 1
            continue
        out.append(word)
        i += 1
    return out


def groups(db_dir, out_dir, files):
    """Sorts files by the flags they are compiled with, for one precompiled header a group.

    A file compiled once with the same flags as at least one other goes into the group of those
    flags: "<group> <file>" is printed, and OUT_DIR/<group>.args holds the group's directory and
    flags (JSON). A file with no compile command of its own, or compiled more than once, gets the
    group "-": clang-tidy checks it under each of its commands, and a header precompiled under
    one set of flags is refused under another.
    """
    root = os.getcwd()
    with open(os.path.join(db_dir, "compile_commands.json"), encoding="utf-8") as f:
        commands = json.load(f)
    by_file = {}
    for entry in commands:
        path = os.path.normpath(os.path.join(entry["directory"], entry["file"]))
        by_file.setdefault(path, []).append(entry)
    keyed, members = {}, {}
    for name in files:
        entries = by_file.get(os.path.normpath(os.path.join(root, name)), [])
        if len(entries) != 1:
            keyed[name] = None
            continue
        flags = flags_of(entries[0])
        key = hashlib.sha256(json.dumps([entries[0]["directory"], flags]).encode()).hexdigest()[:16]
        keyed[name] = (key, entries[0]["directory"], flags)
        members.setdefault(key, []).append(name)
    written = set()
    for name in files:
        group = keyed[name]
        if group is None or len(members[group[0]]) < 2:
            print(f"- {name}")
            continue
        key, directory, flags = group
        if key not in written:
            # Test sources include GoogleTest; nothing else of the tree does.
            tests = all(re.search(r"(_test|_proctest)\.cpp$|^tests/", m) for m in members[key])
            with open(os.path.join(out_dir, key + ".args"), "w", encoding="utf-8") as f:
                json.dump({"directory": directory, "flags": flags, "tests": tests}, f)
            written.add(key)
        print(f"{key} {name}")


def pch(args_file, clang, header, out, extra):
    """Precompiles `header` under a group's flags (the same words clang-tidy is given) into
    `out`.pch; the test groups' header is `header` with "-tests" before its extension."""
    with open(args_file, encoding="utf-8") as f:
        group = json.load(f)
    if group["tests"]:
        stem, ext = os.path.splitext(header)
        header = stem + "-tests" + ext
    result = subprocess.run([clang, *group["flags"], *extra, "-x", "c++-header", header,
                             "-o", out + ".pch.part"], cwd=group["directory"],
                            capture_output=True, text=True)
    if result.returncode != 0:
        sys.stderr.write(result.stdout + result.stderr)
        sys.exit(1)
    os.replace(out + ".pch.part", out + ".pch")


if __name__ == "__main__":
    if len(sys.argv) >= 4 and sys.argv[1] == "keys":
        keys(sys.argv[2], sys.argv[3], sys.argv[4:])
    elif len(sys.argv) == 3 and sys.argv[1] == "stale":
        stale(sys.argv[2])
    elif len(sys.argv) == 4 and sys.argv[1] == "prune" and sys.argv[3].isdigit():
        prune(sys.argv[2], int(sys.argv[3]))
    elif len(sys.argv) == 4 and sys.argv[1] == "db":
        db(sys.argv[2], sys.argv[3])
    elif len(sys.argv) >= 4 and sys.argv[1] == "groups":
        groups(sys.argv[2], sys.argv[3], sys.argv[4:])
    elif len(sys.argv) >= 6 and sys.argv[1] == "pch":
        pch(sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5], sys.argv[6:])
    else:
        sys.exit(__doc__)
