#!/usr/bin/env python3
"""The layering check on planted trees: a small layered tree passes, and each planted back edge
is reported, alone, with the line that makes it."""
import os
import subprocess
import sys
import tempfile

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "check-layering")

# base, then mid building on it; base/inner lies in base's directory and builds on base.
ORDER = ["base", "base/inner", "mid"]
CLEAN = {
    "base/CMakeLists.txt": "quorvinta_library(base SOURCES src/base.cpp)\n",
    "base/include/base/base.hpp": "#pragma once\n",
    "base/src/base.cpp": '#include "base/base.hpp"\n',
    "base/inner/CMakeLists.txt": "quorvinta_library(base_inner SOURCES src/inner.cpp DEPS base)\n",
    "base/inner/include/base/inner/inner.hpp": '#pragma once\n#include "base/base.hpp"\n',
    "base/inner/src/inner.cpp": '#include "base/inner/inner.hpp"\n#include <vector>\n',
    "mid/CMakeLists.txt": "quorvinta_library(mid SOURCES src/mid.cpp DEPS base base_inner)\n"
                          "quorvinta_test(mid_tests SOURCES tests/mid_test.cpp DEPS mid)\n"
                          "target_include_directories(mid_tests PRIVATE ${PROJECT_SOURCE_DIR}/base/tests)\n",
    "mid/include/mid/mid.hpp": '#pragma once\n#include "base/inner/inner.hpp"\n',
    "mid/src/mid.cpp": '#include "mid/mid.hpp"\n',
    "mid/tests/mid_test.cpp": '#include "mid/mid.hpp"\n#include "fixture.hpp"\n',
    "base/tests/fixture.hpp": "#pragma once\n",
}

# name, component order, files changed or added, the line expected in the report (empty: passes).
CASES = [
    ("a clean tree", ORDER, {}, ""),
    ("an include of a component above",
     ORDER, {"base/src/base.cpp": '#include "base/base.hpp"\n#include "mid/mid.hpp"\n'},
     "base/src/base.cpp:2: includes mid/mid.hpp of mid, a component above base"),
    # Spelt under base/, but the header is inner's: it belongs to the component that holds it.
    ("an include of a nested component from its encloser",
     ORDER, {"base/src/base.cpp": '#include "base/inner/inner.hpp"\n'},
     "base/src/base.cpp:1: includes base/inner/inner.hpp of base/inner, a component above base"),
    ("a test fixture of a component above, through an include directory",
     ORDER, {"base/CMakeLists.txt": "quorvinta_library(base SOURCES src/base.cpp)\n"
                                    "quorvinta_test(base_tests SOURCES tests/base_test.cpp DEPS base)\n"
                                    "target_include_directories(base_tests PRIVATE ${PROJECT_SOURCE_DIR}/mid/tests)\n",
             "base/tests/base_test.cpp": '#include "mid_fixture.hpp"\n',
             "mid/tests/mid_fixture.hpp": "#pragma once\n"},
     "base/tests/base_test.cpp:1: includes mid_fixture.hpp of mid, a component above base"),
    ("a link of a component above",
     ORDER, {"base/inner/CMakeLists.txt": "quorvinta_library(base_inner SOURCES src/inner.cpp\n"
                                          "  DEPS base)\ntarget_link_libraries(base_inner PUBLIC mid)\n"},
     "base/inner/CMakeLists.txt:3: base_inner of base/inner links mid of mid, a component above it"),
    ("a link of a target nobody defines",
     ORDER, {"mid/CMakeLists.txt": "quorvinta_library(mid SOURCES src/mid.cpp DEPS base base_inner base_extra)\n"},
     "mid/CMakeLists.txt:1: mid links base_extra, which no CMakeLists.txt defines"),
    ("an include of a component's path that names no file",
     ORDER, {"mid/src/mid.cpp": '#include "mid/mid.hpp"\n#include "base/gone.hpp"\n'},
     "mid/src/mid.cpp:2: includes base/gone.hpp, which is no file of the tree"),
    ("a nested component including its encloser's upper neighbour",
     ORDER, {"base/inner/src/inner.cpp": '#include "base/inner/inner.hpp"\n#include "mid/mid.hpp"\n'},
     "base/inner/src/inner.cpp:2: includes mid/mid.hpp of mid, a component above base/inner"),
    ("a nested component moved above what builds on its encloser",
     ["base", "mid", "base/inner"], {"mid/CMakeLists.txt": "quorvinta_library(mid SOURCES src/mid.cpp DEPS base)\n",
                                     "mid/include/mid/mid.hpp": '#pragma once\n#include "base/base.hpp"\n'},
     "CMakeLists.txt: base/inner is listed above mid, which builds on base"),
    ("a nested component listed before its encloser",
     ["base/inner", "base", "mid"], {"base/inner/include/base/inner/inner.hpp": "#pragma once\n",
                                     "base/inner/CMakeLists.txt": "quorvinta_library(base_inner SOURCES src/inner.cpp)\n"},
     "CMakeLists.txt: base/inner is listed before base, which encloses it"),
]


def plant(root, order, changes):
    files = dict(CLEAN, **changes)
    files["CMakeLists.txt"] = "set(QUORVINTA_COMPONENTS\n%s\n)\n" % "\n".join("  " + c for c in order)
    for path, text in files.items():
        os.makedirs(os.path.join(root, os.path.dirname(path)), exist_ok=True)
        with open(os.path.join(root, path), "w", encoding="utf-8") as f:
            f.write(text)
    git = ["git", "-c", "user.name=check", "-c", "user.email=check@localhost"]
    subprocess.run(git + ["init", "-q"], cwd=root, check=True)
    subprocess.run(git + ["add", "."], cwd=root, check=True)


def main():
    failures = []
    for name, order, changes, expected in CASES:
        with tempfile.TemporaryDirectory() as root:
            plant(root, order, changes)
            ran = subprocess.run([sys.executable, CHECK], cwd=root, capture_output=True, text=True)
        lines = ran.stdout.splitlines()
        if not expected:
            if ran.returncode != 0 or lines:
                failures.append(f"{name}: exit {ran.returncode}, expected a pass\n{ran.stdout}{ran.stderr}")
        elif ran.returncode != 1 or len(lines) != 1 or not lines[0].startswith(expected):
            failures.append(f"{name}: exit {ran.returncode}, expected 1 with\n  {expected}\n"
                            f"got\n{ran.stdout}{ran.stderr}")
    for failure in failures:
        print(failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
