#!/usr/bin/env python3
"""The coroutine check on planted sources (see planted.py)."""
import sys

import planted

if __name__ == "__main__":
    sys.exit(planted.main("check-coroutines", {"temporary": "temporary of a class type", "lambda": "capturing lambda"}))
