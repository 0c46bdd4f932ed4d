#!/usr/bin/env python3
"""Writes dbengine/os/CollationTables.cpp: the frozen sort and case tables of
the engine's named locales over the Windows-1252 character set.

Run once, by hand, when a locale is added. Never at build or run time: index
order on disk depends on these bytes, so a shipped table must never change
(the engine-os tests pin a checksum of each one).

Model, per byte 1..255 of Windows-1252:
  - a sequence of at most two primary weights (two for the expansions
    ae, oe, ss and the phone-book umlauts); accents share their base
    letter's weight, so accented and plain letters compare equal;
  - a case weight (0 lower or caseless, 1 upper), compared only after all
    primary weights are equal and only in case-sensitive comparisons;
  - upper- and lower-case maps.
Primary order: control bytes, then every other non-alphanumeric byte (byte
order), then the digits, then the letters a..z with the locale's own letters
inserted, then thorn, then micro sign.
"""
import os
import sys

# Locale ids of the set and their tailoring.
LOCALES = [
    (1033, "English (United States)", "base"),
    (2057, "English (United Kingdom)", "base"),
    (1040, "Italian (Italy)", "base"),
    (1031, "German (Germany), dictionary order", "base"),
    (66567, "German (Germany), phone book order", "phonebook"),
    (1036, "French (France)", "base"),
    (3082, "Spanish (Spain), modern order", "spanish"),
]

# Letters of Windows-1252 with their base letter(s); upper-case chars are
# listed with their own (upper) base, case is decided separately.
BASE = {}
def letters(base, chars):
    for ch in chars:
        BASE[ch] = base

for c in "abcdefghijklmnopqrstuvwxyz":
    letters(c, c + c.upper())
letters("a", "àáâãäåÀÁÂÃÄÅª")
letters("ae", "æÆ")
letters("c", "çÇ")
letters("d", "ðÐ")
letters("e", "èéêëÈÉÊË")
letters("f", "ƒ")
letters("i", "ìíîïÌÍÎÏ")
letters("n", "ñÑ")
letters("o", "òóôõöøÒÓÔÕÖØº")
letters("oe", "œŒ")
letters("s", "šŠ")
letters("ss", "ß")
letters("u", "ùúûüÙÚÛÜ")
letters("y", "ýÿÝŸ")
letters("z", "žŽ")
letters("þ", "þÞ")
letters("µ", "µ")

UPPER_CASE = set("ABCDEFGHIJKLMNOPQRSTUVWXYZÀÁÂÃÄÅÆÇÈÉÊËÌÍÎÏÐÑÒÓÔÕÖØÙÚÛÜÝÞŠŒŽŸ")


def cp1252_char(b):
    try:
        return bytes([b]).decode("cp1252")
    except UnicodeDecodeError:
        return None  # the five unassigned bytes


def case_maps():
    """The Windows-1252 case map: a-z, 0xE0-0xFE except 0xF7, and the pairs
    0x8A/0x9A, 0x8C/0x9C, 0x8E/0x9E, 0x9F/0xFF; every other byte unchanged."""
    upper = list(range(256))
    lower = list(range(256))
    pairs = [(c, c - 0x20) for c in range(ord("a"), ord("z") + 1)]
    pairs += [(c, c - 0x20) for c in range(0xE0, 0xFF) if c != 0xF7]
    pairs += [(0x9A, 0x8A), (0x9C, 0x8C), (0x9E, 0x8E), (0xFF, 0x9F)]
    for lo, up in pairs:
        upper[lo] = up
        lower[up] = lo
    return upper, lower


def make_table(kind):
    letter_order = list("abcdefghijklmnopqrstuvwxyz") + ["þ", "µ"]
    base = dict(BASE)
    if kind == "spanish":
        letter_order.insert(letter_order.index("n") + 1, "ñ")
        for ch in "ñÑ":
            base[ch] = "ñ"
    if kind == "phonebook":
        for ch, exp in (("ä", "ae"), ("Ä", "ae"), ("ö", "oe"), ("Ö", "oe"),
                        ("ü", "ue"), ("Ü", "ue")):
            base[ch] = exp

    controls, symbols, digits = [], [], []
    for b in range(1, 256):
        ch = cp1252_char(b)
        if ch is None or b < 0x20 or b == 0x7F:
            controls.append(b)
        elif ch.isdigit() and b < 0x80:
            digits.append(b)
        elif ch not in base:
            symbols.append(b)

    weight = 1
    primary = [[0, 0] for _ in range(256)]
    for b in controls + symbols + digits:
        primary[b] = [weight, 0]
        weight += 1
    letter_weight = {}
    for letter in letter_order:
        letter_weight[letter] = weight
        weight += 1
    assert weight <= 256, "weights must fit a byte"

    case_weight = [0] * 256
    for b in range(1, 256):
        ch = cp1252_char(b)
        if ch is None or ch not in base:
            continue
        seq = base[ch]
        # A tailored letter (ñ) is one letter; anything else of two or more
        # characters is an expansion into base letters.
        if seq in letter_weight:
            primary[b] = [letter_weight[seq], 0]
        else:
            assert len(seq) == 2
            primary[b] = [letter_weight[seq[0]], letter_weight[seq[1]]]
        case_weight[b] = 1 if ch in UPPER_CASE else 0

    upper, lower = case_maps()
    return primary, case_weight, upper, lower


def fmt_bytes(values, per_line=16, indent="      "):
    lines = []
    for i in range(0, len(values), per_line):
        lines.append(indent + ", ".join("%d" % v for v in values[i:i + per_line]) + ",")
    return "\n".join(lines)


def main():
    root = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
    out = os.path.join(root, "dbengine", "os", "CollationTables.cpp")
    parts = []
    parts.append("""// Frozen sort and case tables of the engine's named locales over Windows-1252.
// GENERATED ONCE by tools/collation-gen/make_collation_tables.py and checked in;
// never regenerated at build or run time. Index order on disk depends on these
// bytes: a shipped table must never change (the tests pin their checksums).
// Per byte: up to two primary weights (0 = none), a case weight (1 = upper),
// and the upper- and lower-case maps. Byte 0 ends a text and has no weight.
#include "dbengine/os/CollationTables.h"

namespace ostrak {

const CollationTable kCollationTables[kCollationTableCount] = {""")
    for lcid, name, kind in LOCALES:
        primary, case_weight, upper, lower = make_table(kind)
        flat = [w for pair in primary for w in pair]
        parts.append("    // %d %s" % (lcid, name))
        parts.append("    {%d,\n     {\n%s\n     },\n     {\n%s\n     },\n     {\n%s\n     },\n     {\n%s\n     }}," % (
            lcid, fmt_bytes(flat), fmt_bytes(case_weight), fmt_bytes(upper), fmt_bytes(lower)))
    parts.append("""};

}  // namespace ostrak
""")
    with open(out, "w", encoding="ascii") as f:
        f.write("\n".join(parts))
    print("wrote", out)


if __name__ == "__main__":
    sys.exit(main())
