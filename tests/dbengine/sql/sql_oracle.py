#!/usr/bin/env python3
"""SQL oracle: runs a test group's statements on sqlite3.

    sql_oracle.py SCRIPT

SCRIPT holds the group's data and cases, one item per line:
    S <statement>   a set-up statement (tables and rows)
    Q <statement>   a case: its rows are printed
For every case the output holds a line "#### N" (N counts the cases from 0)
and then one line per row, fields separated by a tab, NULL as \\N, floats as
repr() gives them. LIKE is case-sensitive, as the engine's. A statement that
sqlite3 refuses prints "!!!! " and the message in place of rows.
"""

import sqlite3
import sys


def cell(v):
    if v is None:
        return "\\N"
    if isinstance(v, float):
        return repr(v)
    return str(v)


def main():
    db = sqlite3.connect(":memory:")
    db.execute("PRAGMA case_sensitive_like=ON")
    out = []
    case = 0
    with open(sys.argv[1], encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            if not line:
                continue
            kind, sql = line[0], line[2:]
            if kind == "S":
                db.execute(sql)
                continue
            out.append("#### %d" % case)
            case += 1
            try:
                for row in db.execute(sql):
                    out.append("\t".join(cell(v) for v in row))
            except sqlite3.Error as e:
                out.append("!!!! %s" % e)
    sys.stdout.write("\n".join(out) + "\n")


main()
