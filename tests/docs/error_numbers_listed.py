#!/usr/bin/env python3
"""Every error number the updater can show is explained in the formats guide.

A player quotes the number to support; a number added to the updater and
missing from the guide's table leaves support guessing.
usage: error_numbers_listed.py HEADER GUIDE
"""
import re
import sys


def main():
    header, guide = sys.argv[1], sys.argv[2]
    with open(header, encoding="utf-8") as f:
        numbers = {int(n) for n in re.findall(r"constexpr int kError\w+ = (\d+);", f.read())}
    with open(guide, encoding="utf-8") as f:
        listed = {int(n) for n in re.findall(r"^\| (\d+) \|", f.read(), re.M)}
    if not numbers:
        print(f"no error numbers found in {header}")
        return 1
    missing = sorted(numbers - listed)
    unknown = sorted(listed - numbers)
    if missing:
        print(f"{guide}: no row for error numbers {missing}")
    if unknown:
        print(f"{guide}: rows for numbers the updater never shows {unknown}")
    return 1 if missing or unknown else 0


sys.exit(main())
