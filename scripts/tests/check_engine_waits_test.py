#!/usr/bin/env python3
"""The engine-wait check on planted sources: it refuses every marked line of refused.cpp.in with
the marked rule and nothing else, and lets accepted.cpp.in through."""
import os
import re
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
CHECK = os.path.join(HERE, "..", "check-engine-waits")
PLANTED = os.path.join(HERE, "check-engine-waits")
RULES = {"unbounded": "no deadline", "receiver": "bare wait on the reply receiver"}


def run(name):
    path = os.path.join(PLANTED, name)
    ran = subprocess.run([sys.executable, CHECK, path], capture_output=True, text=True)
    found = {}
    for line in ran.stdout.splitlines():
        m = re.match(re.escape(path) + r":(\d+): (.*)", line)
        if not m:
            return ran.returncode, None, ran.stdout + ran.stderr
        found[int(m.group(1))] = m.group(2)
    return ran.returncode, found, ran.stdout + ran.stderr


def main():
    failures = []
    with open(os.path.join(PLANTED, "refused.cpp.in"), encoding="utf-8") as f:
        expected = {n: m.group(1) for n, line in enumerate(f, 1) if (m := re.search(r"// refused: (\w+)", line))}
    status, found, output = run("refused.cpp.in")
    if status != 1 or found is None:
        failures.append(f"refused.cpp.in: exit {status}, expected 1\n{output}")
    else:
        for line, rule in expected.items():
            if line not in found:
                failures.append(f"refused.cpp.in:{line}: not reported ({rule})")
            elif RULES[rule] not in found[line]:
                failures.append(f"refused.cpp.in:{line}: reported as '{found[line]}', expected {rule}")
        for line in sorted(set(found) - set(expected)):
            failures.append(f"refused.cpp.in:{line}: reported but not marked: {found[line]}")
    status, found, output = run("accepted.cpp.in")
    if status != 0:
        failures.append(f"accepted.cpp.in: exit {status}, expected 0\n{output}")
    for failure in failures:
        print(failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
