#!/usr/bin/env python3
"""Writes a valid package of about 10 MB: the reference package plus one large unknown member
holding many keys and long strings full of escapes. Usage: make_big_package.py OUT [MB]."""

import json
import pathlib
import sys

here = pathlib.Path(__file__).resolve().parent
package = json.loads((here / ".." / "tests" / "data" / "artifacts" / "package.json").read_text())
target = int(float(sys.argv[2] if len(sys.argv) > 2 else 10) * 1_000_000)
chunk = ("line with \"quotes\", a tab\t, a backslash \\ and \u00e9\u00e8 " * 12) + "\n"
extra = {}
size = 0
i = 0
while size < target:
    value = chunk * (1 + i % 7)
    extra["key_%07d" % i] = value
    size += len(json.dumps(value)) + 16
    i += 1
package["notes_for_the_archive"] = extra
pathlib.Path(sys.argv[1]).write_text(json.dumps(package, indent=2, ensure_ascii=False) + "\n")
