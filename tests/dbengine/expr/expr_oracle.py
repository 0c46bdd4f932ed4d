#!/usr/bin/env python3
"""Expression oracle: the evaluator against sqlite3 and Python.

    expr_oracle.py EXPRDUMP WORKDIR

Seeded cases at locale 0 with ASCII text. Each expression is evaluated by
`exprdump --eval` over a file of rows and compared row by row with the same
expression computed by sqlite3 (an equivalent SQL text) or by Python
(datetime, decimal, integer arithmetic). Floats agree within 1e-12 relative.

Where the engine's language differs from SQL on purpose, the oracle computes
the engine's rule (null texts concatenate as empty, an ordering of texts reads
a null as '', NOT of a null is true, a null is IN a list holding NULL, CASE
x WHEN NULL matches a null, empty text results are null, integers wrap); the
table INTENDED at the end asserts those rules directly. Exit code 1 on any
mismatch, with every mismatch listed.
"""

import datetime
import decimal
import math
import os
import random
import sqlite3
import subprocess
import sys

EXPRDUMP = sys.argv[1]
WORK = sys.argv[2]
os.makedirs(WORK, exist_ok=True)
rng = random.Random(20240310)
failures = []
checked = 0


def cell(v):
    if v is None:
        return "\\N"
    return str(v).replace("\\", "\\\\").replace("\t", "\\t").replace("\n", "\\n")


def run(expression, columns, rows):
    """The engine's printed value of `expression` on every row."""
    path = os.path.join(WORK, "rows.tsv")
    with open(path, "w", encoding="utf-8", newline="\n") as f:
        for row in rows:
            f.write("\t".join(cell(v) for v in row) + "\n")
    args = [EXPRDUMP, "--eval", "--rows", path]
    for name, kind in columns:
        args += ["--col", "%s:%s" % (name, kind)]
    args.append(expression)
    code, stdout, stderr = exprdump(args[1:])
    if code != 0:
        failures.append("%s: exprdump failed: %s" % (expression, stderr.strip()))
        return None
    out = stdout.split("\n")
    return out[: len(rows)]


server = None


def exprdump(args):
    """exprdump's exit code, output and error text for `args`. One exprdump
    --serve answers every call (a start under the sanitizers costs more than
    most evaluations); it is started again after it died."""
    global server
    if server is None:
        server = subprocess.Popen([EXPRDUMP, "--serve"], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    request = [str(len(args)).encode() + b"\n"]
    for a in args:
        data = a.encode("utf-8")
        request.append(str(len(data)).encode() + b"\n" + data)
    try:
        server.stdin.write(b"".join(request))
        server.stdin.flush()
        header = server.stdout.readline().split()
        code, out_size, err_size = (int(v) for v in header)
        out = server.stdout.read(out_size)
        err = server.stdout.read(err_size)
    except (OSError, ValueError):
        server.kill()
        code = server.wait()
        server = None
        return code or -1, "", "exprdump --serve ended (exit code %d)" % code

    # As text mode reads a pipe: any line ending becomes a line feed.
    def text(b):
        return b.decode("utf-8").replace("\r\n", "\n").replace("\r", "\n")

    return code, text(out), text(err)


def sqlite_values(sql, columns, rows):
    db = sqlite3.connect(":memory:")
    db.execute("PRAGMA case_sensitive_like=ON")
    names = [c[0] for c in columns]
    db.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, %s)" % ", ".join(names))
    db.executemany(
        "INSERT INTO t VALUES (?, %s)" % ", ".join("?" * len(names)),
        [(i,) + tuple(r) for i, r in enumerate(rows)],
    )
    return [r[0] for r in db.execute("SELECT %s FROM t ORDER BY id" % sql)]


def engine_text(v, kind):
    """A Python or sqlite value in the engine's printed form."""
    if v is None:
        return "\\N"
    if kind == "bool":
        return "TRUE" if v else "FALSE"
    if kind == "int":
        return str(int(v))
    return v if isinstance(v, str) else str(v)


def same(got, want, kind):
    if kind == "float" and got != "\\N" and want != "\\N":
        g, w = float(got), float(want)
        return g == w or abs(g - w) <= 1e-12 * max(abs(g), abs(w))
    return got == want


def compare(expression, columns, rows, expected, kind):
    global checked
    got = run(expression, columns, rows)
    if got is None:
        return
    for row, g, w in zip(rows, got, expected):
        w = engine_text(w, kind)
        checked += 1
        if not same(g, w, kind):
            failures.append("%s on %r: engine %s, expected %s" % (expression, row, g, w))
            if len(failures) > 200:
                report()


def against_sqlite(expression, sql, columns, rows, kind):
    compare(expression, columns, rows, sqlite_values(sql, columns, rows), kind)


def against_python(expression, f, columns, rows, kind):
    compare(expression, columns, rows, [f(*r) for r in rows], kind)


def report():
    global server
    if server is not None:
        # The leak check runs as exprdump ends: its exit code counts.
        server.stdin.close()
        code = server.wait()
        server = None
        if code != 0:
            failures.append("exprdump --serve ended with exit code %d" % code)
    for f in failures[:200]:
        print(f)
    print("oracle: %d values compared, %d mismatches" % (checked, len(failures)))
    sys.exit(1 if failures else 0)


def wrap(v, bits):
    m = 1 << bits
    v %= m
    return v - m if v >= m >> 1 else v


def tdiv(a, b):
    """Integer division truncating toward zero."""
    q = abs(a) // abs(b)
    return q if (a >= 0) == (b >= 0) else -q


# --- Integers -------------------------------------------------------------

INTS = [("A", "INTEGER"), ("B", "INTEGER")]
specials = [0, 1, -1, 2, -7, 7, None]
int_rows = [(rng.choice(specials + [rng.randint(-1000, 1000)] * 3), rng.choice(specials + [rng.randint(-1000, 1000)] * 3))
            for _ in range(150)]
for e, s, k in [
    ("A + B", "A + B", "int"), ("A - B", "A - B", "int"), ("A * B", "A * B", "int"),
    ("A / B", "CAST(A AS REAL) / B", "float"), ("A MOD B", "A % B", "int"), ("MOD(A, B)", "A % B", "int"),
    ("A = B", "A IS B", "bool"), ("A <> B", "A IS NOT B", "bool"), ("A < B", "coalesce(A < B, 0)", "bool"),
    ("A > B", "coalesce(A > B, 0)", "bool"), ("A <= B", "coalesce(A <= B, 0)", "bool"),
    ("A >= B", "coalesce(A >= B, 0)", "bool"), ("NOT (A < B)", "NOT coalesce(A < B, 0)", "bool"),
    ("A BETWEEN B AND 100", "coalesce(A >= B AND A <= 100, 0)", "bool"),
    ("A IN (B, 5, NULL)", "A IS B OR A IS 5 OR A IS NULL", "bool"), ("ABS(A)", "abs(A)", "int"),
    ("SIGN(A)", "sign(A)", "int"), ("IF(A > B THEN A ELSE B)", "iif(coalesce(A > B, 0), A, B)", "int"),
    ("IFNULL(A THEN 0 ELSE A)", "CASE WHEN A IS NULL THEN 0 ELSE A END", "int"),
    ("COALESCE(A, B, 0)", "coalesce(A, B, 0)", "int"), ("NULLIF(A, B)", "nullif(A, B)", "int"),
    ("A * 2 + B", "A * 2 + B", "int"), ("-A", "-A", "int"),
]:
    against_sqlite(e, s, INTS, int_rows, k)
against_python("CASE A WHEN 1 THEN 'one' WHEN NULL THEN 'null' ELSE 'other' END",
               lambda a, b: "one" if a == 1 else ("null" if a is None else "other"), INTS, int_rows, "text")

# Integers wrap in 32 and 64 bits; MIN MOD -1 is 0.
edge32 = [2147483647, -2147483648, 65535, -65536, 0, 1, -1]
rows32 = [(a, b) for a in edge32 for b in edge32]
against_python("A + B", lambda a, b: wrap(a + b, 32), INTS, rows32, "int")
against_python("A * B", lambda a, b: wrap(a * b, 32), INTS, rows32, "int")
against_python("A - B", lambda a, b: wrap(a - b, 32), INTS, rows32, "int")
against_python("A MOD B", lambda a, b: None if b == 0 else wrap(a - tdiv(a, b) * b, 32) if b != -1 else 0,
               INTS, rows32, "int")
BIGS = [("X", "LARGEINT"), ("Y", "LARGEINT")]
edge64 = [9223372036854775807, -9223372036854775808, 4294967296, -1, 0, 3]
rows64 = [(a, b) for a in edge64 for b in edge64]
against_python("X + Y", lambda a, b: wrap(a + b, 64), BIGS, rows64, "int")
against_python("X * Y", lambda a, b: wrap(a * b, 64), BIGS, rows64, "int")
against_python("X MOD Y", lambda a, b: None if b == 0 else (0 if b == -1 else a - tdiv(a, b) * b), BIGS, rows64,
               "int")
against_python("-X", lambda a, b: wrap(-a, 64), BIGS, rows64, "int")

# --- Floats -----------------------------------------------------------------

FLOATS = [("F", "FLOAT"), ("G", "FLOAT"), ("H", "FLOAT")]
float_rows = [(rng.uniform(0.001, 1000), rng.uniform(-20, 20), rng.uniform(-1, 1)) for _ in range(120)]
float_rows += [(None, None, None), (2.0, 0.0, 0.0)]
for e, s in [
    ("F + G", "F + G"), ("F * G", "F * G"), ("F - G", "F - G"), ("F / G", "F / G"), ("SQRT(F)", "sqrt(F)"),
    ("EXP(G)", "exp(G)"), ("LOG(F)", "ln(F)"), ("LOG10(F)", "log10(F)"), ("SIN(G)", "sin(G)"),
    ("COS(G)", "cos(G)"), ("TAN(G)", "tan(G)"), ("ATAN(G)", "atan(G)"), ("ATAN2(F, G)", "atan2(F, G)"),
    ("POWER(F TO 2)", "pow(F, 2)"), ("POWER(F TO G)", "pow(F, G)"), ("DEGREES(G)", "degrees(G)"),
    ("RADIANS(G)", "radians(G)"), ("ACOS(H)", "acos(H)"), ("ASIN(H)", "asin(H)"), ("PI * F", "pi() * F"),
    ("ABS(G)", "abs(G)"),
]:
    against_sqlite(e, s, FLOATS, float_rows, "float")
# A float that is not finite stays as it comes (SQL gives NULL).
against_python("COT(G)", lambda f, g, h: None if g is None else
               (math.cos(g) / math.sin(g) if math.sin(g) != 0 else "INF"), FLOATS, float_rows, "float")
against_sqlite("CEILING(G)", "CAST(ceil(G) AS INTEGER)", FLOATS, float_rows, "int")
against_sqlite("FLOOR(G)", "CAST(floor(G) AS INTEGER)", FLOATS, float_rows, "int")
against_sqlite("SIGN(G)", "sign(G)", FLOATS, float_rows, "int")
against_sqlite("F > G", "coalesce(F > G, 0)", FLOATS, float_rows, "bool")


def round_part(decimals, v, halves):
    """ROUND / TRUNC of the Parts on the exact binary value of v."""
    if v is None:
        return None
    from fractions import Fraction
    scale = Fraction(10) ** decimals
    x = Fraction(v) * scale
    if halves:
        x = x - Fraction(1, 2) if v < 0 else x + Fraction(1, 2)
    return float(Fraction(math.trunc(x)) / scale)


against_python("ROUND(G TO 3)", lambda f, g, h: round_part(3, g, True), FLOATS, float_rows, "float")
against_python("TRUNC(G TO 2)", lambda f, g, h: round_part(2, g, False), FLOATS, float_rows, "float")

# --- Texts --------------------------------------------------------------------

TEXTS = [("S", "VARCHAR(40)"), ("T", "VARCHAR(10)")]
alphabet = "abAB%_*\\ x"


def word(lo, hi):
    return "".join(rng.choice(alphabet) for _ in range(rng.randint(lo, hi)))


text_rows = [(rng.choice([word(1, 8), word(1, 8), None]), rng.choice([word(1, 3), word(1, 2), None]))
             for _ in range(150)]
text_rows += [("abcabc", "bc"), ("aaaa", "aa"), ("a%b", "a\\%b"), ("x", "x\\"), ("100%", "100\\%")]
for e, s, k in [
    ("UPPER(S)", "upper(S)", "text"), ("LOWER(S)", "lower(S)", "text"),
    ("LENGTH(S)", "coalesce(length(S), 0)", "int"), ("POS(T IN S)", "coalesce(instr(S, T), 0)", "int"),
    ("S + T", "coalesce(S, '') || coalesce(T, '')", "text"),
    ("CONCAT(S WITH T)", "coalesce(S, '') || coalesce(T, '')", "text"),
    ("S = T", "S IS T", "bool"), ("S <> T", "S IS NOT T", "bool"),
    ("S < T", "coalesce(S, '') < coalesce(T, '')", "bool"), ("S >= T", "coalesce(S, '') >= coalesce(T, '')", "bool"),
    ("S LIKE T", "coalesce(S LIKE T, 0)", "bool"), ("S NOT LIKE T", "NOT coalesce(S LIKE T, 0)", "bool"),
    ("S LIKE 'a%'", "coalesce(S LIKE 'a%', 0)", "bool"), ("S LIKE '%a_'", "coalesce(S LIKE '%a_', 0)", "bool"),
]:
    against_sqlite(e, s, TEXTS, text_rows, k)


def empty_null(s):
    return None if s == "" else s


def like(text, pattern, escape=None):
    """LIKE by the matcher's definition: % any run, _ one, the escape makes
    the next character literal, an escape at the end never matches."""
    import re
    out, i = "", 0
    while i < len(pattern):
        c = pattern[i]
        if escape is not None and c == escape:
            if i + 1 >= len(pattern):
                return False
            out += re.escape(pattern[i + 1])
            i += 2
            continue
        out += ".*" if c == "%" else "." if c == "_" else re.escape(c)
        i += 1
    return re.fullmatch(out, text, re.S) is not None


against_python("S LIKE T ESCAPE '\\'",
               lambda s, t: s is not None and t is not None and like(s, t, "\\"), TEXTS, text_rows, "bool")
against_python("OCCURS(T IN S)", lambda s, t: 0 if s is None or not t else s.count(t), TEXTS, text_rows, "int")
against_python("REPLACE(T WITH 'x' IN S)",
               lambda s, t: empty_null((s or "").replace(t, "x") if t else (s or "")), TEXTS, text_rows, "text")
against_python("SUBSTRING(S FROM 2 FOR 3)", lambda s, t: empty_null((s or "")[1:4]), TEXTS, text_rows, "text")
against_python("LEFT(S FOR 3)", lambda s, t: empty_null((s or "")[:3]), TEXTS, text_rows, "text")
against_python("RIGHT(S FOR 2)", lambda s, t: empty_null((s or "")[-2:] if len(s or "") >= 2 else ""),
               TEXTS, text_rows, "text")
against_python("REPEAT(S FOR 3)", lambda s, t: empty_null((s or "") * 3), TEXTS, text_rows, "text")
against_sqlite("TRIM(BOTH 'a' FROM S)", "nullif(trim(S, 'a'), '')", TEXTS, text_rows, "text")
against_sqlite("TRIM(LEADING 'a' FROM S)", "nullif(ltrim(S, 'a'), '')", TEXTS, text_rows, "text")
against_python("S IN ('ab', T)", lambda s, t: s == "ab" or s == t, TEXTS, text_rows, "bool")

# --- Dates and times --------------------------------------------------------------

DATES = [("D", "DATE")]
first, last = datetime.date(1600, 1, 1), datetime.date(2400, 12, 31)
days = [(first + datetime.timedelta(n),) for n in range((last - first).days + 1)]
parts = " + ' ' + ".join("CAST(EXTRACT(%s FROM D) AS VARCHAR(8))" % p
                         for p in ("YEAR", "MONTH", "WEEK", "DAY", "DAYOFWEEK", "DAYOFYEAR"))
parts += " + ' ' + CAST(D - CAST('0001-01-01' AS DATE) + 1 AS VARCHAR(8))"
against_python(parts, lambda d: "%d %d %d %d %d %d %d" % (d.year, d.month, d.isocalendar()[1], d.day,
                                                          d.isoweekday(), d.timetuple().tm_yday, d.toordinal()),
               DATES, days, "text")
sample = days[::97]
against_sqlite("D - CAST('0001-01-01' AS DATE) + 1", "CAST(julianday(D) - 1721424.5 AS INTEGER)", DATES, sample, "int")
against_python("D + 45", lambda d: (d + datetime.timedelta(45)).isoformat(), DATES, sample, "text")
against_python("D - CAST('2000-01-01' AS DATE)", lambda d: (d - datetime.date(2000, 1, 1)).days, DATES, sample, "int")

TIMES = [("Tm", "TIME"), ("Ts", "TIMESTAMP")]
time_rows = []
for _ in range(80):
    ms = rng.randrange(86400000)
    stamp = datetime.datetime(2024, 3, 10) + datetime.timedelta(days=rng.randint(-50000, 50000), milliseconds=ms)
    tm = "%02d:%02d:%02d.%03d" % (ms // 3600000, ms // 60000 % 60, ms // 1000 % 60, ms % 1000)
    time_rows.append((tm, stamp.strftime("%Y-%m-%d %H:%M:%S.") + "%03d" % (stamp.microsecond // 1000)))


def clock(text):
    h, m, rest = text.split(":")
    s, ms = rest.split(".")
    return ((int(h) * 60 + int(m)) * 60 + int(s)) * 1000 + int(ms)


against_python("EXTRACT(HOUR FROM Tm) * 10000000 + EXTRACT(MINUTE FROM Tm) * 100000 + EXTRACT(SECOND FROM Tm) * 1000 + "
               "EXTRACT(MSECOND FROM Tm)",
               lambda tm, ts: (lambda c: c // 3600000 * 10000000 + c // 60000 % 60 * 100000 + c // 1000 % 60 * 1000 +
                               c % 1000)(clock(tm)), TIMES, time_rows, "int")
against_python("Tm", lambda tm, ts: tm, TIMES, time_rows, "text")
against_python("Ts", lambda tm, ts: ts, TIMES, time_rows, "text")
against_python("EXTRACT(WEEK FROM Ts)",
               lambda tm, ts: datetime.date.fromisoformat(ts[:10]).isocalendar()[1], TIMES, time_rows, "int")
against_python("Ts - CAST(Ts AS DATE)", lambda tm, ts: clock(ts[11:]), TIMES, time_rows, "float")

MS = [("M", "LARGEINT")]
ms_rows = [(rng.randint(-10 ** 13, 10 ** 13),) for _ in range(60)] + [(0,), (31536000000,), (-1,), (None,)]
year = 365 * 86400000
for name, f in [
    ("YEARSFROMMSECS", lambda m: tdiv(m, year)),
    ("DAYSFROMMSECS", lambda m: tdiv(m - tdiv(m, year) * year, 86400000)),
    ("HOURSFROMMSECS", lambda m: tdiv(m - tdiv(m, 86400000) * 86400000, 3600000)),
    ("MINSFROMMSECS", lambda m: tdiv(m - tdiv(m, 3600000) * 3600000, 60000)),
    ("SECSFROMMSECS", lambda m: tdiv(m - tdiv(m, 60000) * 60000, 1000)),
    ("MSECSFROMMSECS", lambda m: m - tdiv(m, 1000) * 1000),
]:
    against_python("%s(M)" % name, lambda m, f=f: None if m is None else f(m), MS, ms_rows, "int")

# --- BCD through currency -----------------------------------------------------------------

D = decimal.Decimal
decimal.getcontext().prec = 50
BCD = [("X", "DECIMAL(10,4)"), ("Y", "DECIMAL(10,4)"), ("Z", "DECIMAL(10,2)")]


def bcd_text(v, places):
    if v is None:
        return None
    q = v.quantize(D(1).scaleb(-places), rounding=decimal.ROUND_HALF_UP)
    text = "%.*f" % (places, q)
    return text[1:] if text.startswith("-") and q == 0 else text


def ten_thousandths(v):
    return v.quantize(D("0.0001"), rounding=decimal.ROUND_HALF_EVEN)


bcd_rows = [(D(rng.randint(-10 ** 7, 10 ** 7)) / 10000, D(rng.randint(-10 ** 7, 10 ** 7)) / 10000,
             D(rng.randint(-10 ** 5, 10 ** 5)) / 100) for _ in range(120)]
bcd_rows += [(D("1.2345"), D("0"), D("0.05")), (None, D("1"), None), (D("0.0005"), D("0.5"), D("-0.05"))]
against_python("X + Y", lambda x, y, z: None if None in (x, y) else bcd_text(x + y, 4), BCD, bcd_rows, "text")
against_python("X - Y", lambda x, y, z: None if None in (x, y) else bcd_text(x - y, 4), BCD, bcd_rows, "text")
against_python("X * Y", lambda x, y, z: None if None in (x, y) else bcd_text(ten_thousandths(x * y), 4),
               BCD, bcd_rows, "text")
against_python("X / Y", lambda x, y, z: None if None in (x, y) or y == 0 else bcd_text(ten_thousandths(x / y), 4),
               BCD, bcd_rows, "text")
against_python("Z + X", lambda x, y, z: None if None in (x, z) else bcd_text(z + x, 2), BCD, bcd_rows, "text")
against_python("Z * 3", lambda x, y, z: None if z is None else bcd_text(z * 3, 2), BCD, bcd_rows, "text")
against_python("ROUND(X TO 2)", lambda x, y, z: None if x is None else
               bcd_text(x.quantize(D("0.01"), rounding=decimal.ROUND_HALF_UP), 4), BCD, bcd_rows, "text")
against_python("TRUNC(X TO 1)", lambda x, y, z: None if x is None else
               bcd_text(x.quantize(D("0.1"), rounding=decimal.ROUND_DOWN), 4), BCD, bcd_rows, "text")
against_python("X > Y", lambda x, y, z: x is not None and y is not None and x > y, BCD, bcd_rows, "bool")

# --- Intended differences from SQL: the engine's own rules ---------------------------------

NULLS = [("N", "INTEGER"), ("Txt", "VARCHAR(10)")]
INTENDED = [
    ("NULL = NULL", "TRUE"),                      # two nulls are equal
    ("N > 1", "FALSE"),                           # an ordering with a null is false
    ("Txt < 'a'", "TRUE"),                        # ... but a null text reads as ''
    ("NOT (N = 1)", "TRUE"),                      # NOT of a null comparison: false made true
    ("NOT (N > 1)", "TRUE"),
    ("N IN (1, NULL)", "TRUE"),                   # a null is IN a list holding NULL
    ("CASE N WHEN NULL THEN 'n' ELSE 'v' END", "n"),
    ("'' IS NULL", "TRUE"),                       # the literal '' is NULL
    ("1 || 2", "3"),                              # "+" and "||" are one operator
    ("Txt + 'x'", "x"),                           # a null text concatenates as empty
    ("7 / 2", "3.5"),                             # integer "/" is float
    ("2147483647 + 1", "-2147483648"),            # integers wrap
    ("TRUE = 2", "TRUE"),                         # truth values compared
    ("CAST('x' AS INTEGER)", "\\N"),              # a failed CAST is null
    ("CAST(70000 AS SMALLINT)", "4464"),          # SMALLINT casts keep 16 bits
    ("CAST('70000' AS SMALLINT)", "4464"),
    ("'ABC' LIKE 'abc'", "FALSE"),                # LIKE is case-sensitive
    ("'a%' LIKE 'a!%' ESCAPE '!?'", "TRUE"),      # a longer ESCAPE uses its first byte
    ("ROUND(-1.005 TO 2)", "-1"),                 # the Parts' rounding of the binary value
    ("ROUND(1.5 TO N)", "2"),                     # a null count of decimals is 0
    ("CEILING(2.5) + 9223372036854775806", "-9223372036854775807"),  # CEILING is a LARGEINT; it wraps
    ("SUBSTRING('abc' FROM 5)", "\\N"),           # empty text results are null
    ("TRIM(BOTH 'a' FROM 'aa')", "\\N"),
    ("LENGTH(Txt)", "0"), ("POS('a' IN Txt)", "0"), ("OCCURS('' IN 'aaa')", "0"),
    ("REPLACE(Txt WITH 'x' IN 'abc')", "abc"),
    ("UPPER('\xe9')", "\xc9"),                    # the code page's case mapping
]
for expression, value in INTENDED:
    compare(expression, NULLS, [(None, None)], [value], "text")

report()
