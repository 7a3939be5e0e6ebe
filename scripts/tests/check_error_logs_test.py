#!/usr/bin/env python3
"""The error-log check on planted sources (see planted.py), and on the error type's own file,
which includes no log header."""
import os
import subprocess
import sys
import tempfile

import planted

HERE = os.path.dirname(os.path.abspath(__file__))


def error_type_file():
    """A log header in the error type's own file is refused; the same include elsewhere is not."""
    failures = []
    check = os.path.join(HERE, "..", "check-error-logs")
    with tempfile.TemporaryDirectory() as root:
        for path, expected in (("shared_lib/errors/src/application.cpp", 1), ("shared_lib/errors/src/report.cpp", 0)):
            os.makedirs(os.path.join(root, os.path.dirname(path)), exist_ok=True)
            with open(os.path.join(root, path), "w", encoding="utf-8") as f:
                f.write('#include "shared_lib/errors/application.hpp"\n\n#include "platform/log/log.hpp"\n')
            ran = subprocess.run([sys.executable, check, path], cwd=root, capture_output=True, text=True)
            wanted = f"{path}:3: log header in the error type's own file" if expected else ""
            if ran.returncode != expected or not ran.stdout.startswith(wanted):
                failures.append(f"{path}: exit {ran.returncode}, expected {expected}\n{ran.stdout}{ran.stderr}")
    for failure in failures:
        print(failure)
    return 1 if failures else 0


if __name__ == "__main__":
    rules = {"direct": "log call in an error's construction", "helper": "log call in an error's construction",
             "text": "error's to_string() in a log line"}
    sys.exit(planted.main("check-error-logs", rules) | error_type_file())
