#!/usr/bin/env python3
"""Writes dbengine/os/CollationTables.cpp: the frozen sort and case tables of
the engine's named locales over the Windows-1252 character set.

Run once, by hand, when a locale is added. Never at build or run time: index
order on disk depends on these bytes, so a shipped table must never change
(the engine-os tests pin a checksum of each one).

Model, per byte 1..255 of Windows-1252:
  - a sequence of at most two primary weights (two for the expansions
    ae, oe, ss and the phone-book umlauts); accents share their base
    letter's weight, so accented and plain letters compare equal, unless
    the locale makes the accented letter a letter of its own (Spanish n
    with tilde, the Nordic letters);
  - a case weight (0 lower or caseless, 1 upper), compared only after all
    primary weights are equal and only in case-sensitive comparisons;
  - upper- and lower-case maps.
Primary order: control bytes, then every other non-alphanumeric byte (byte
order), then the digits, then the letters a..z with the locale's own letters
inserted, then thorn, then micro sign.
A table is written once per tailoring; locales that sort alike share it.
"""
import os
import sys

# The tables, in the order shipped: a table is named by the locale it was made
# for, and an entry is only ever appended (the tests pin each table's bytes).
TABLES = [
    (1033, "English (United States)", "base"),
    (2057, "English (United Kingdom)", "base"),
    (1040, "Italian (Italy)", "base"),
    (1031, "German (Germany), dictionary order", "base"),
    (66567, "German (Germany), phone book order", "phonebook"),
    (1036, "French (France)", "base"),
    (3082, "Spanish (Spain), modern order", "spanish"),
    (1053, "Swedish and Finnish: a..z, then a-ring, a-umlaut, o-umlaut", "swedish"),
    (1030, "Danish and Norwegian: a..z, then ae, o-slash, a-ring", "danish"),
    (1039, "Icelandic: acute vowels after theirs, eth after d; thorn ae o-umlaut a-ring last",
     "icelandic"),
]

# Every locale of the set (Windows-1252 text), by id, with the table it sorts
# by. Locales whose order is the base order share the table of their language, or
# the English one. Multi-letter elements (traditional Spanish ch and ll, the
# Danish and Norwegian aa, the Welsh digraphs) cannot be written per byte, so
# no locale here depends on one: traditional Spanish (1034) and Welsh are
# left out, and aa stays two letters in Danish and Norwegian. Where a
# language's rules differ on whether two letters are one (v and w in older
# Swedish and Finnish), they stay apart: two keys that differ never become
# duplicates of each other.
LOCALES = [
    (1027, 1033, "Catalan (Spain)"),
    (1030, 1030, "Danish (Denmark)"),
    (1031, 1031, "German (Germany)"),
    (1033, 1033, "English (United States)"),
    (1035, 1053, "Finnish (Finland)"),
    (1036, 1036, "French (France)"),
    (1039, 1039, "Icelandic (Iceland)"),
    (1040, 1040, "Italian (Italy)"),
    (1043, 1033, "Dutch (Netherlands)"),
    (1044, 1030, "Norwegian Bokmal (Norway)"),
    (1046, 1033, "Portuguese (Brazil)"),
    (1053, 1053, "Swedish (Sweden)"),
    (1057, 1033, "Indonesian (Indonesia)"),
    (1069, 1033, "Basque (Spain)"),
    (1078, 1033, "Afrikaans (South Africa)"),
    (1086, 1033, "Malay (Malaysia)"),
    (1089, 1033, "Kiswahili (Kenya)"),
    (1110, 3082, "Galician (Spain): n with tilde after n"),
    (2055, 1031, "German (Switzerland)"),
    (2057, 2057, "English (United Kingdom)"),
    (2058, 3082, "Spanish (Mexico)"),
    (2060, 1036, "French (Belgium)"),
    (2064, 1040, "Italian (Switzerland)"),
    (2067, 1033, "Dutch (Belgium)"),
    (2068, 1030, "Norwegian Nynorsk (Norway)"),
    (2070, 1033, "Portuguese (Portugal)"),
    (2077, 1053, "Swedish (Finland)"),
    (2108, 1033, "Irish (Ireland)"),
    (2110, 1033, "Malay (Brunei Darussalam)"),
    (3079, 1031, "German (Austria)"),
    (3081, 1033, "English (Australia)"),
    (3082, 3082, "Spanish (Spain)"),
    (3084, 1036, "French (Canada)"),
    (4103, 1031, "German (Luxembourg)"),
    (4105, 1033, "English (Canada)"),
    (4106, 3082, "Spanish (Guatemala)"),
    (4108, 1036, "French (Switzerland)"),
    (5127, 1031, "German (Liechtenstein)"),
    (5129, 1033, "English (New Zealand)"),
    (5130, 3082, "Spanish (Costa Rica)"),
    (5132, 1036, "French (Luxembourg)"),
    (6153, 1033, "English (Ireland)"),
    (6154, 3082, "Spanish (Panama)"),
    (6156, 1036, "French (Monaco)"),
    (7177, 1033, "English (South Africa)"),
    (7178, 3082, "Spanish (Dominican Republic)"),
    (8201, 1033, "English (Jamaica)"),
    (8202, 3082, "Spanish (Venezuela)"),
    (9225, 1033, "English (Caribbean)"),
    (9226, 3082, "Spanish (Colombia)"),
    (10249, 1033, "English (Belize)"),
    (10250, 3082, "Spanish (Peru)"),
    (11273, 1033, "English (Trinidad and Tobago)"),
    (11274, 3082, "Spanish (Argentina)"),
    (12297, 1033, "English (Zimbabwe)"),
    (12298, 3082, "Spanish (Ecuador)"),
    (13321, 1033, "English (Philippines)"),
    (13322, 3082, "Spanish (Chile)"),
    (14346, 3082, "Spanish (Uruguay)"),
    (15370, 3082, "Spanish (Paraguay)"),
    (16393, 1033, "English (India)"),
    (16394, 3082, "Spanish (Bolivia)"),
    (17417, 1033, "English (Malaysia)"),
    (17418, 3082, "Spanish (El Salvador)"),
    (18441, 1033, "English (Singapore)"),
    (18442, 3082, "Spanish (Honduras)"),
    (19466, 3082, "Spanish (Nicaragua)"),
    (20490, 3082, "Spanish (Puerto Rico)"),
    (21514, 3082, "Spanish (United States)"),
    (66567, 66567, "German (German Phone Book)"),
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


# Each tailoring: the letters it inserts, each after an anchor letter, with
# the chars that are that letter; then chars that become an existing letter.
TAILORINGS = {
    "spanish": ([("n", "ñ", "ñÑ")], {}),
    "swedish": ([("z", "å", "åÅ"), ("å", "ä", "äÄæÆ"), ("ä", "ö", "öÖøØ")], {"y": "üÜ"}),
    "danish": ([("z", "æ", "æÆäÄ"), ("æ", "ø", "øØöÖ"), ("ø", "å", "åÅ")], {"y": "üÜ"}),
    "icelandic": ([("a", "á", "áÁ"), ("d", "ð", "ðÐ"), ("e", "é", "éÉ"), ("i", "í", "íÍ"),
                   ("o", "ó", "óÓ"), ("u", "ú", "úÚ"), ("y", "ý", "ýÝ"),
                   ("þ", "æ", "æÆäÄ"), ("æ", "ö", "öÖøØ"), ("ö", "å", "åÅ")], {}),
}


def insert_after(order, anchor, new_letters):
    at = order.index(anchor) + 1
    order[at:at] = new_letters


def make_table(kind):
    letter_order = list("abcdefghijklmnopqrstuvwxyz") + ["þ", "µ"]
    base = dict(BASE)

    def letter(name, chars):
        # Every char given sorts as that letter (one weight).
        for ch in chars:
            base[ch] = name

    if kind == "phonebook":
        for ch, exp in (("ä", "ae"), ("Ä", "ae"), ("ö", "oe"), ("Ö", "oe"),
                        ("ü", "ue"), ("Ü", "ue")):
            base[ch] = exp
    new_letters, same_letters = TAILORINGS.get(kind, ([], {}))
    for anchor, name, chars in new_letters:
        insert_after(letter_order, anchor, [name])
        letter(name, chars)
    for name, chars in same_letters.items():
        letter(name, chars)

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
    for name in letter_order:
        letter_weight[name] = weight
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
    for lcid, name, kind in TABLES:
        primary, case_weight, upper, lower = make_table(kind)
        flat = [w for pair in primary for w in pair]
        parts.append("    // %d %s" % (lcid, name))
        parts.append("    {%d,\n     {\n%s\n     },\n     {\n%s\n     },\n     {\n%s\n     },\n     {\n%s\n     }}," % (
            lcid, fmt_bytes(flat), fmt_bytes(case_weight), fmt_bytes(upper), fmt_bytes(lower)))
    parts.append("""};
static_assert(kCollationTableCount == %d, "one initializer per table");

const CollationLocale kCollationLocales[kCollationLocaleCount] = {""" % len(TABLES))
    ids = [lcid for lcid, _, _ in LOCALES]
    assert ids == sorted(set(ids)), "the engine looks locales up by id"
    table_index = {lcid: i for i, (lcid, _, _) in enumerate(TABLES)}
    for lcid, table, name in LOCALES:
        parts.append("    {%d, %d},  // %s" % (lcid, table_index[table], name))
    parts.append("""};
static_assert(kCollationLocaleCount == %d, "one initializer per locale");

}  // namespace ostrak
""" % len(LOCALES))
    with open(out, "w", encoding="ascii") as f:
        f.write("\n".join(parts))
    print("wrote", out)


if __name__ == "__main__":
    sys.exit(main())
