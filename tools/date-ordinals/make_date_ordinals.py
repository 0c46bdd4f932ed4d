#!/usr/bin/env python3
"""Writes tests/dbengine/util/fixtures/date_ordinals.txt: dates across years
1..9999 with Python's proleptic Gregorian ordinal (date.toordinal(), where
0001-01-01 is 1), which must equal the engine's stored day number.

Run once, by hand; the fixture is checked in.
"""
import datetime
import os
import random

rng = random.Random(20261213)
dates = set()
for y in range(1, 10000, 97):
    dates.add(datetime.date(y, 1, 1))
    dates.add(datetime.date(y, 12, 31))
for _ in range(100):
    dates.add(datetime.date.fromordinal(rng.randint(1, datetime.date(9999, 12, 31).toordinal())))
for y in (4, 100, 400, 1600, 1700, 1800, 1896, 1900, 2000, 2024, 2100, 9996):
    dates.add(datetime.date(y, 2, 28))
    dates.add(datetime.date(y, 3, 1))
    if y % 4 == 0 and (y % 100 != 0 or y % 400 == 0):
        dates.add(datetime.date(y, 2, 29))
for s in ("1899-12-30", "1899-12-31", "1899-12-29", "1900-01-01", "1970-01-01", "9999-12-31"):
    dates.add(datetime.date.fromisoformat(s))

out = os.path.join(os.path.dirname(__file__), "..", "..", "tests", "dbengine", "util", "fixtures",
                   "date_ordinals.txt")
with open(out, "w") as f:
    f.write("# date ordinal (python date.toordinal)\n")
    for d in sorted(dates):
        f.write("%04d-%02d-%02d %d\n" % (d.year, d.month, d.day, d.toordinal()))
