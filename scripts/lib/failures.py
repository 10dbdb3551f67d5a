#!/usr/bin/env python3
"""Prints, for each failed test of a ctest run, its assertion lines without the log lines around
them: CI shows only the head and tail of a run, and the cause must be in the tail.

Usage: failures.py BUILD_DIR"""
import re
import sys
from pathlib import Path

LOG_LINE = re.compile(r'^(\{"event"|\d{4}-\d\d-\d\d[ T]\d\d:\d\d)')
KEEP_AFTER = 6  # lines kept after a failure marker


def main(build: Path) -> None:
    failed_list = build / "Testing/Temporary/LastTestsFailed.log"
    log = build / "Testing/Temporary/LastTest.log"
    if not failed_list.exists() or not log.exists():
        return
    failed = {line.split(":", 1)[1].strip() for line in failed_list.read_text(errors="replace").splitlines() if ":" in line}
    if not failed:
        return
    name, block, blocks = None, [], {}
    for line in log.read_text(errors="replace").splitlines():
        m = re.match(r"^\d+/\d+ Test: (.+)$", line)
        if m:
            name, block = m.group(1), []
            blocks[name] = block
        elif re.match(r"^\d+/\d+ Testing: ", line):
            name = None
        elif name is not None:
            block.append(line)
    for test in sorted(failed):
        if "Test Passed." in blocks.get(test, ["Test Passed."]):
            continue  # a list left from an earlier run
        print(f"--- {test} ({build.name})")
        lines = [l for l in blocks.get(test, []) if not LOG_LINE.match(l)]
        if "<end of output>" in lines:
            end = lines.index("<end of output>")
            lines = lines[:end] + [l for l in lines[end:] if l.startswith(("Test time", "Test Failed"))]
        shown, left = 0, 0
        for line in lines:
            marker = "Failure" in line or "FAILED" in line or "Timeout" in line or "what():" in line \
                or "Sanitizer" in line or line.startswith("Test time")
            if marker:
                left = KEEP_AFTER
            if left > 0 and shown < 60:
                print("  " + line[:400])
                shown += 1
                left -= 1


if __name__ == "__main__":
    main(Path(sys.argv[1]))
