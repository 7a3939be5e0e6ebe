#!/usr/bin/env python3
"""The engine-wait check on planted sources (see planted.py)."""
import sys

import planted

if __name__ == "__main__":
    sys.exit(planted.main("check-engine-waits", {
        "unbounded": "no deadline",
        "receiver": "bare wait on the one-shot receiver",
        "unknown": "cannot tell the type",
        "nobound": "shows no bound",
        "stray": "with no wait on a one-shot receiver beside it",
    }))
