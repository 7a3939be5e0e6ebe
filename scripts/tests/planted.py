"""A source check of scripts/ on planted sources: the check refuses every marked line
("// refused: <rule>") of refused.cpp.in in the folder named after it, each with its rule's
message and nothing else, and lets accepted.cpp.in through. Each check's test calls `main`."""
import os
import re
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def run(check, path):
    ran = subprocess.run([sys.executable, check, path], capture_output=True, text=True)
    found = {}
    for line in ran.stdout.splitlines():
        m = re.match(re.escape(path) + r":(\d+): (.*)", line)
        if not m:
            return ran.returncode, None, ran.stdout + ran.stderr
        found[int(m.group(1))] = m.group(2)
    return ran.returncode, found, ran.stdout + ran.stderr


def main(name, rules):
    """`name`: the check's file in scripts/; `rules`: each rule's mark and what its message says."""
    check = os.path.join(HERE, "..", name)
    planted = os.path.join(HERE, name)
    refused = os.path.join(planted, "refused.cpp.in")
    failures = []
    with open(refused, encoding="utf-8") as f:
        expected = {n: m.group(1) for n, line in enumerate(f, 1) if (m := re.search(r"// refused: (\w+)", line))}
    status, found, output = run(check, refused)
    if status != 1 or found is None:
        failures.append(f"refused.cpp.in: exit {status}, expected 1\n{output}")
    else:
        for line, rule in expected.items():
            if line not in found:
                failures.append(f"refused.cpp.in:{line}: not reported ({rule})")
            elif rules[rule] not in found[line]:
                failures.append(f"refused.cpp.in:{line}: reported as '{found[line]}', expected {rule}")
        for line in sorted(set(found) - set(expected)):
            failures.append(f"refused.cpp.in:{line}: reported but not marked: {found[line]}")
    status, found, output = run(check, os.path.join(planted, "accepted.cpp.in"))
    if status != 0:
        failures.append(f"accepted.cpp.in: exit {status}, expected 0\n{output}")
    for failure in failures:
        print(failure)
    return 1 if failures else 0
