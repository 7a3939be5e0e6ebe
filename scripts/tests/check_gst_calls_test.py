#!/usr/bin/env python3
"""The GStreamer call check on planted sources (see planted.py)."""
import sys

import planted

if __name__ == "__main__":
    sys.exit(planted.main("check-gst-calls", {"async": "raw gst_element_call_async", "ghosting": "raw gst_pad_link_maybe_ghosting"}))
