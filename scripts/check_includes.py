#!/usr/bin/env python3
"""Checks the include rules of the source tree's layers.

  scripts/check_includes.py [SRC_DIR]   every #include "..." of SRC_DIR (default: src/)
  scripts/check_includes.py --self-test the rules against a table of allowed and refused cases

The layers, lowest first: core (the toolkit) knows nothing else; platform uses core; a package
(src/<name>, src/v7/<name>) uses core, platform and other packages, never the node. Inside the
node (src/node/<folder>) each folder includes only the folders below it:

  app/         anything (the composition root); nothing includes it
  cmd/         loops/, jobs/, console/, ociruntime/
  loops/       jobs/, ociruntime/
  engines/     jobs/, ociruntime/; an engine never includes another engine (the registry,
               engines/registry.*, includes them all) and never fastpaths/
  fastpaths/   jobs/, ociruntime/
  console/     jobs/, ociruntime/
  jobs/        ociruntime/
  ociruntime/  packages only

Exits 1 and prints one line per refused include ("file:line: includes X: reason").
"""
import os
import re
import sys

NODE_FOLDERS = {
    "app": None,  # anything
    "cmd": {"cmd", "loops", "jobs", "console", "ociruntime"},
    "loops": {"loops", "jobs", "ociruntime"},
    "engines": {"jobs", "ociruntime"},
    "fastpaths": {"fastpaths", "jobs", "ociruntime"},
    "console": {"console", "jobs", "ociruntime"},
    "jobs": {"jobs", "ociruntime"},
    "ociruntime": {"ociruntime"},
}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def layer_of(path):
    """The layer of a path under src/: ("core",), ("platform",), ("package", name) or
    ("node", folder, file stem)."""
    parts = path.split("/")
    if parts[0] == "core":
        return ("core",)
    if parts[0] == "platform":
        return ("platform",)
    if parts[0] == "node":
        folder = parts[1] if len(parts) > 2 else ""
        stem = os.path.splitext(parts[-1])[0]
        return ("node", folder, stem)
    if parts[0] == "v7" and len(parts) > 2:
        return ("package", "v7/" + parts[1])
    return ("package", parts[0])


def violation(source, included):
    """Why `source` (a path under src/) may not include `included` (as written in the
    #include, relative to src/); None when it may."""
    src, inc = layer_of(source), layer_of(included)
    if src[0] == "core":
        return None if inc[0] == "core" else "core includes only core"
    if src[0] == "platform":
        return None if inc[0] in ("core", "platform") else "platform includes only core"
    if src[0] == "package":
        return "a package never includes the node" if inc[0] == "node" else None
    # The node.
    if inc[0] != "node":
        return None
    folder, inc_folder = src[1], inc[1]
    if folder not in NODE_FOLDERS:
        return f"node/{folder}: not a folder of the node"
    if inc_folder not in NODE_FOLDERS:
        return f"node/{inc_folder}: not a folder of the node"
    if inc_folder == "app" and folder != "app":
        return "nothing includes app/"
    allowed = NODE_FOLDERS[folder]
    if allowed is None:
        return None
    if folder == "engines" and inc_folder == "engines":
        if src[2] == "registry" or src[2] == inc[2]:
            return None
        return "an engine never includes another engine (only the registry includes them)"
    if inc_folder not in allowed:
        return f"{folder}/ may include only {', '.join(sorted(allowed))}"
    return None


def check_tree(root):
    problems = []
    for dirpath, _, files in os.walk(root):
        for name in sorted(files):
            if not name.endswith((".h", ".cpp")):
                continue
            path = os.path.join(dirpath, name)
            rel = os.path.relpath(path, root).replace(os.sep, "/")
            with open(path, encoding="utf-8", errors="replace") as f:
                for lineno, line in enumerate(f, 1):
                    m = INCLUDE.match(line)
                    if not m or "/" not in m.group(1):
                        continue
                    why = violation(rel, m.group(1))
                    if why:
                        problems.append(f"src/{rel}:{lineno}: includes {m.group(1)}: {why}")
    return problems


SELF_TEST = [
    # source, included, allowed
    ("core/json.cpp", "core/text.h", True),
    ("core/json.cpp", "platform/platform.h", False),
    ("platform/platform.cpp", "core/env.h", True),
    ("platform/platform.cpp", "hub/client.h", False),
    ("hub/client.cpp", "hw/hw.h", True),
    ("v7/task/task.cpp", "v7/localcas/cas.h", True),
    ("imageruntime/imageruntime.cpp", "node/app/wiring.h", False),
    ("v7/task/task.cpp", "node/jobs/engine.h", False),
    ("node/app/startup.cpp", "node/loops/workloop.h", True),
    ("node/cmd/claim.cpp", "node/jobs/version.h", True),
    ("node/cmd/claim.cpp", "node/engines/oci.h", False),
    ("node/cmd/claim.cpp", "node/app/cli.h", False),
    ("node/loops/health.cpp", "node/ociruntime/manager.h", True),
    ("node/loops/health.cpp", "node/console/runtime.h", False),
    ("node/jobs/dispatch.cpp", "node/engines/registry.h", False),
    ("node/jobs/receipts.cpp", "node/ociruntime/manager.h", True),
    ("node/engines/oci.cpp", "node/engines/oci.h", True),
    ("node/engines/oci.cpp", "node/engines/registry.h", False),
    ("node/engines/capsule.cpp", "node/engines/oci.h", False),
    ("node/engines/registry.cpp", "node/engines/capsule.h", True),
    ("node/engines/image.cpp", "node/fastpaths/table.h", False),
    ("node/fastpaths/table.cpp", "node/jobs/engine.h", True),
    ("node/console/runtime.cpp", "node/jobs/inference.h", True),
    ("node/console/runtime.cpp", "node/loops/hooks.h", False),
    ("node/ociruntime/channel.cpp", "preferences/preferences.h", True),
    ("node/ociruntime/channel.cpp", "node/jobs/engine.h", False),
    ("node/misc.cpp", "node/jobs/engine.h", False),
]


def self_test():
    failures = 0
    for source, included, allowed in SELF_TEST:
        why = violation(source, included)
        if (why is None) != allowed:
            failures += 1
            print(f"FAIL {source} -> {included}: want {'allowed' if allowed else 'refused'}, got {why!r}")
    print(f"{len(SELF_TEST) - failures}/{len(SELF_TEST)} rule cases hold")
    return 1 if failures else 0


def main(argv):
    if argv[1:] == ["--self-test"]:
        return self_test()
    root = argv[1] if len(argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "src")
    problems = check_tree(root)
    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
