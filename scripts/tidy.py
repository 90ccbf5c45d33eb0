#!/usr/bin/env python3
"""clang-tidy (the checks of the root .clang-tidy) over every C and C++ source of the project.

    scripts/tidy.py BUILD_DIR [--jobs N]

Reads the translation units from BUILD_DIR/compile_commands.json (a clang-configured build, tests
and tools included) and reports findings in them and in the project's own headers; any finding
fails the run. A unit found clean is remembered in BUILD_DIR/tidy-clean/ under a digest of its
source, its compile commands, the configuration and clang-tidy's version, together with the
digests of the project headers it included; a later run checks again only a unit where one of
these changed.
"""
import argparse
import concurrent.futures
import hashlib
import json
import os
import re
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# The project's own folders; Debian's headers (/usr/include) are not ours to mend.
OWN_DIRS = ("agent", "base", "bench", "certificates", "common", "dialog", "host", "platform", "resources",
            "signing", "tests", "tools", "usbkey", "verification")
# Build folders hold generated code (the embedded pictures). The layer probes must fail to compile
# (that is their test: tests/layers), so they give clang-tidy nothing to read.
SKIP = re.compile(re.escape(ROOT) + r"/(build[^/]*/|tests/layers/Include)")
FINDING = re.compile(r"^\S.*:\d+:\d+: (warning|error): .*\[([\w.,-]+)\]$")


def read(path):
    with open(path, "rb") as f:
        return f.read()


def project_headers():
    """The digest of each project header, by its real path, as the run starts."""
    digests = {}
    for top in OWN_DIRS:
        for folder, dirs, files in os.walk(os.path.join(ROOT, top)):
            dirs[:] = [d for d in dirs if d != "node_modules"]
            for name in files:
                if name.endswith((".h", ".hpp", ".inc")):
                    path = os.path.realpath(os.path.join(folder, name))
                    digests[path] = hashlib.sha256(read(path)).hexdigest()
    return digests


# clang's -H lists every header a unit opens, one per line: dots for the depth, then the path
# (the build's include trees are symbolic links to the project's headers).
INCLUDED = re.compile(r"^\.+ (\S.*)$")


def still_clean(stamp, headers):
    """Whether a unit found clean before included only headers that are unchanged since."""
    if not os.path.exists(stamp):
        return False
    with open(stamp) as f:
        for line in f:
            path, _, digest = line.rstrip("\n").partition("\t")
            if headers.get(path) != digest:
                return False
    return True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--jobs", type=int, default=2)
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    with open(os.path.join(build, "compile_commands.json")) as f:
        database = json.load(f)
    # A source built into several targets: clang-tidy reads it with each of its compile commands.
    units = {}
    for entry in database:
        path = entry["file"]
        if path.startswith(ROOT + "/") and path.endswith((".c", ".cpp")) and not SKIP.match(path):
            command = entry.get("command") or " ".join(entry["arguments"])
            units.setdefault(path, set()).add(command)

    version = subprocess.run(["clang-tidy", "--version"], capture_output=True, text=True).stdout
    shared = hashlib.sha256(version.encode() + read(os.path.join(ROOT, ".clang-tidy"))).hexdigest()
    headers = project_headers()
    cache = os.path.join(build, "tidy-clean")
    os.makedirs(cache, exist_ok=True)
    header_filter = "^" + re.escape(ROOT) + "/(" + "|".join(OWN_DIRS) + ")/"

    def stamp(path):
        key = hashlib.sha256(shared.encode() + path.encode() + read(path) +
                             "\n".join(sorted(units[path])).encode()).hexdigest()
        return os.path.join(cache, key)

    def check(path, key):
        result = subprocess.run(
            ["clang-tidy", "-p", build, "--quiet", "--header-filter=" + header_filter,
             "--warnings-as-errors=*", "--extra-arg=-H", path], capture_output=True, text=True)
        lines = (result.stdout + result.stderr).splitlines()
        included = set()
        for line in lines:
            match = INCLUDED.match(line)
            if match:
                real = os.path.realpath(match.group(1))
                if real in headers:
                    included.add(real)
        output = "\n".join(l for l in lines if not INCLUDED.match(l))
        clean = result.returncode == 0 and not any(FINDING.match(l) for l in output.splitlines())
        if clean:
            with open(key, "w") as f:
                f.writelines(f"{h}\t{headers[h]}\n" for h in sorted(included))
        return path, clean, output

    start = time.monotonic()
    # The keys are taken before the run: a file edited meanwhile is checked again next time.
    keys = {path: stamp(path) for path in units}
    todo = sorted(p for p in units if not still_clean(keys[p], headers))
    failed = []
    findings = {}
    with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
        for path, clean, output in pool.map(check, todo, [keys[p] for p in todo]):
            if clean:
                continue
            failed.append(path)
            shown = [l for l in output.splitlines()
                     if not re.match(r"^\d+ (warnings?|errors?)( and \d+ errors?)? generated\.$", l)]
            print("\n".join(shown), flush=True)
            for line in output.splitlines():
                match = FINDING.match(line)
                if match:
                    findings.setdefault(line, match.group(2).split(",")[0])
    seconds = time.monotonic() - start
    summary = f"{len(units)} sources, {len(todo)} checked in {seconds:.0f} s"
    if failed:
        by_check = {}
        for check_name in findings.values():
            by_check[check_name] = by_check.get(check_name, 0) + 1
        counts = ", ".join(f"{n} {c}" for c, n in sorted(by_check.items(), key=lambda i: -i[1]))
        print(f"tidy: {len(findings)} findings ({counts}) in {len(failed)} sources; {summary}",
              file=sys.stderr)
        return 1
    print(f"tidy: no findings; {summary}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
