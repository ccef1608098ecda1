#!/usr/bin/env python3
"""Checks that #include "…" lines point down the layers and that no two modules include each other.

Usage: check_layout.py ROOT        check the tree under ROOT
       check_layout.py --self-test plant faults in a scratch tree and check that they are caught

A module is a folder; its `internal/` and `testing/` subfolders belong to it. Tests and programs
(files named *_test.cpp, files holding a main(), and everything under bench/, tools/, testing/ and a
module's testing/ folder) may include platform implementations and test support; product code may
not. A folder missing from LAYERS fails the check, so a new module has to say where it stands.
"""

import os
import re
import sys
import tempfile

# Lowest first. Folders are matched by their longest listed prefix.
LAYERS = {
    "foundation": ["base/core", "base/ring", "base/wav", "base/dsp", "base/nc_resources"],
    "platform": ["platform/audio", "platform/shell", "platform/system", "platform/updater"],
    "engines": [
        "rnnoise",
        "deepfilter",
        "inference",
        "src/onnx_runtime",
        "src/streaming_onnx",
        "src/speech_vad",
        "src/processors",
    ],
    "realtime": ["src/async_nc", "src/source_pipeline", "src/audio_buffer", "src/bridge"],
    "application": [
        "src/runtime",
        "src/context",
        "src/lib",
        "src/updates",
        "src/single_instance",
        "src/driver_installer",
        "src/app",
    ],
}
ORDER = list(LAYERS)
# Only tests and programs live here; they may include anything.
TEST_FOLDERS = ["bench", "tools", "testing"]
# Subfolders of a platform facility that implement its interface.
PLATFORM_IMPLEMENTATION = re.compile(r"^platform/[^/]+/[^/]+")

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
MAIN = re.compile(r"^\s*int\s+main\s*\(", re.M)
SOURCES = (".h", ".hpp", ".cpp", ".cc")
SKIP = {"build", "node_modules", "resources", "dist", ".git", "ui"}


def module_of(folder):
    """The listed module that holds `folder`, or None."""
    best = None
    for layer, modules in LAYERS.items():
        for module in modules:
            if folder == module or folder.startswith(module + "/"):
                if best is None or len(module) > len(best[1]):
                    best = (layer, module)
    return best


def is_test_support(path):
    parts = path.split("/")
    return parts[0] in TEST_FOLDERS or "testing" in parts[1:-1]


def is_test_or_program(path, text):
    return is_test_support(path) or path.endswith("_test.cpp") or MAIN.search(text) is not None


def is_platform_implementation(path):
    folder = os.path.dirname(path)
    return PLATFORM_IMPLEMENTATION.match(folder) is not None


def check(root):
    problems = []
    edges = {}
    for top, dirs, files in os.walk(root):
        rel_top = os.path.relpath(top, root).replace(os.sep, "/")
        dirs[:] = [
            d
            for d in dirs
            if not (rel_top == "." and (d in SKIP or d.startswith("build")))
            and not d.startswith(".")
        ]
        for name in files:
            if not name.endswith(SOURCES):
                continue
            path = name if rel_top == "." else f"{rel_top}/{name}"
            with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
                text = f.read()
            exempt = is_test_or_program(path, text)
            source = module_of(os.path.dirname(path))
            if source is None and path.split("/")[0] not in TEST_FOLDERS:
                problems.append(f"{path}: folder {os.path.dirname(path)!r} has no layer")
                continue
            for target in INCLUDE.findall(text):
                if not os.path.exists(os.path.join(root, target)):
                    continue  # generated or a system header quoted locally
                if exempt:
                    continue
                if is_test_support(target):
                    problems.append(f"{path}: product code includes test support {target}")
                    continue
                if is_platform_implementation(target) and not is_platform_implementation(path):
                    problems.append(f"{path}: product code includes platform implementation {target}")
                    continue
                dest = module_of(os.path.dirname(target))
                if dest is None:
                    problems.append(f"{path}: includes {target} from a folder with no layer")
                    continue
                if ORDER.index(dest[0]) > ORDER.index(source[0]):
                    problems.append(
                        f"{path}: {source[0]} includes {dest[0]} ({target}); includes point down"
                    )
                if dest[1] != source[1]:
                    edges.setdefault(source[1], set()).add(dest[1])
    problems += [f"include cycle: {' -> '.join(c)}" for c in cycles(edges)]
    return problems


def cycles(edges):
    found, state, stack = [], {}, []

    def visit(node):
        state[node] = "open"
        stack.append(node)
        for nxt in sorted(edges.get(node, ())):
            if state.get(nxt) == "open":
                found.append(stack[stack.index(nxt) :] + [nxt])
            elif nxt not in state:
                visit(nxt)
        stack.pop()
        state[node] = "done"

    for node in sorted(edges):
        if node not in state:
            visit(node)
    return found


def self_test():
    """Plants an upward include, a cycle, a product include of test support and an unknown folder."""
    cases = {
        "upward include": {
            "src/bridge/a.h": '#include "src/lib/b.h"\n',
            "src/lib/b.h": "",
        },
        "cycle": {
            "src/bridge/a.h": '#include "src/async_nc/b.h"\n',
            "src/async_nc/b.h": '#include "src/bridge/a.h"\n',
        },
        "test support in product": {
            "src/bridge/a.cpp": '#include "src/bridge/testing/rig.h"\n',
            "src/bridge/testing/rig.h": "",
        },
        "platform implementation in product": {
            "src/bridge/a.cpp": '#include "platform/audio/sim/sim.h"\n',
            "platform/audio/sim/sim.h": "",
        },
        "folder with no layer": {"src/mystery/a.h": ""},
    }
    clean = {
        "src/lib/a.cpp": '#include "src/bridge/b.h"\n#include "base/core/c.h"\n',
        "src/bridge/b.h": '#include "platform/audio/p.h"\n',
        "src/bridge/b_test.cpp": '#include "platform/audio/sim/s.h"\n#include "src/lib/a.h"\n',
        "src/lib/a.h": "",
        "base/core/c.h": "",
        "platform/audio/p.h": "",
        "platform/audio/sim/s.h": '#include "platform/audio/p.h"\n',
    }
    failures = []
    for name, files in [("clean tree", clean)] + list(cases.items()):
        with tempfile.TemporaryDirectory() as root:
            for path, text in files.items():
                os.makedirs(os.path.dirname(os.path.join(root, path)), exist_ok=True)
                with open(os.path.join(root, path), "w") as f:
                    f.write(text)
            problems = check(root)
        if (name == "clean tree") == bool(problems):
            failures.append(f"{name}: {problems or 'not caught'}")
    for failure in failures:
        print(failure)
    return 1 if failures else 0


def main():
    if sys.argv[1:] == ["--self-test"]:
        return self_test()
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    problems = check(sys.argv[1])
    for problem in problems:
        print(problem)
    print(f"layout: {len(problems)} problem(s)")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
