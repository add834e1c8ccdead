#!/usr/bin/env python3
"""Generates src/common/unicode_case_tables.inc: the case-mapping tables behind
unicode_lowercase / unicode_uppercase.

The tables are taken from this Python's own str.lower() / str.upper(), one code
point at a time, so they carry the full (unconditional) case mappings of the
Unicode version that Python was built with. The two properties that the
final-sigma rule needs (Cased, Case_Ignorable) are not exposed by unicodedata;
they are read back from str.lower() itself, which applies that rule, by lowering
small probe strings around U+03A3.

Usage: scripts/gen-unicode-tables.py [OUTPUT]   (default: src/common/unicode_case_tables.inc)
"""

import os
import platform
import sys
import unicodedata

MAX_CODE_POINT = 0x10FFFF
CAPITAL_SIGMA = "\u03a3"
FINAL_SIGMA = "\u03c2"
MAX_EXPANSION = 3  # longest full mapping of one code point (e.g. U+0390 upper-cased)


def scalar_values():
    for cp in range(MAX_CODE_POINT + 1):
        if 0xD800 <= cp <= 0xDFFF:
            continue
        yield cp


def mappings(convert):
    """Splits the code points that change under convert into one-to-one (cp -> cp)
    and one-to-many (cp -> tuple) mappings."""
    single, multi = {}, {}
    for cp in scalar_values():
        if cp == 0x03A3 and convert is str.lower:
            mapped = "\u03c3"  # the context-free lower case of capital sigma
        else:
            mapped = convert(chr(cp))
        if mapped == chr(cp):
            continue
        if len(mapped) == 1:
            single[cp] = ord(mapped)
        else:
            assert len(mapped) <= MAX_EXPANSION, hex(cp)
            multi[cp] = tuple(ord(c) for c in mapped)
    return single, multi


def runs(single, others):
    """Compresses a one-to-one mapping into runs (first, last, delta, stride): each
    code point first, first + stride, ... last maps to itself + delta. A code point
    inside [first, last] that is off the stride must have no mapping at all, so a
    lookup that lands in a run's span needs no second search. `others` are code
    points with a mapping elsewhere (the one-to-many table)."""
    keys = sorted(single)
    result = []
    i = 0
    while i < len(keys):
        first = keys[i]
        delta = single[first] - first
        best = (first, 1)
        for stride in (1, 2):
            last = first
            while True:
                nxt = last + stride
                if nxt not in single or single[nxt] != nxt + delta:
                    break
                gap = range(last + 1, nxt)
                if any(g in single or g in others for g in gap):
                    break
                last = nxt
            if last > best[0] or (last == best[0] and stride < best[1]):
                best = (last, stride)
        last, stride = best
        result.append((first, last, delta, stride))
        while i < len(keys) and keys[i] <= last:
            i += 1
    return result


def expand(run_list):
    table = {}
    for first, last, delta, stride in run_list:
        for cp in range(first, last + 1, stride):
            table[cp] = cp + delta
    return table


def final_sigma_classes():
    """Reads Case_Ignorable and Cased back from str.lower(). The rule (as Python and
    other standard libraries apply it) skips case-ignorable characters, then looks
    at one character for Cased; so a character that is both is only ever skipped,
    and "cased" below means cased and not case-ignorable."""
    ignorable, cased = set(), set()
    for cp in scalar_values():
        c = chr(cp)
        before = (c + CAPITAL_SIGMA).lower().endswith(FINAL_SIGMA)  # cased, not ignorable
        skipped = ("A" + c + CAPITAL_SIGMA).lower().endswith(FINAL_SIGMA)  # ignorable or cased
        after = ("A" + CAPITAL_SIGMA + c).lower()[1] == FINAL_SIGMA  # ignorable or not cased
        if before:
            assert skipped and not after, hex(cp)
            cased.add(cp)
        elif skipped:
            assert after, hex(cp)
            ignorable.add(cp)
    return ignorable, cased


def ranges(points):
    result = []
    for cp in sorted(points):
        if result and result[-1][1] == cp - 1:
            result[-1][1] = cp
        else:
            result.append([cp, cp])
    return result


def fmt_cp(cp):
    return "0x%04X" % cp


def emit_runs(out, name, run_list):
    out.append("constexpr CaseRun %s[] = {" % name)
    for first, last, delta, stride in run_list:
        out.append("    { %s, %s, %d, %d }," % (fmt_cp(first), fmt_cp(last), delta, stride))
    out.append("};")
    out.append("")


def emit_multi(out, name, multi):
    out.append("constexpr CaseExpansion %s[] = {" % name)
    for cp in sorted(multi):
        seq = list(multi[cp]) + [0] * (MAX_EXPANSION - len(multi[cp]))
        out.append("    { %s, { %s } }," % (fmt_cp(cp), ", ".join(fmt_cp(c) for c in seq)))
    out.append("};")
    out.append("")


def emit_ranges(out, name, range_list):
    out.append("constexpr CodePointRange %s[] = {" % name)
    for first, last in range_list:
        out.append("    { %s, %s }," % (fmt_cp(first), fmt_cp(last)))
    out.append("};")
    out.append("")


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    output = sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "src", "common", "unicode_case_tables.inc")

    lower_single, lower_multi = mappings(str.lower)
    upper_single, upper_multi = mappings(str.upper)
    lower_runs = runs(lower_single, lower_multi)
    upper_runs = runs(upper_single, upper_multi)
    assert expand(lower_runs) == lower_single
    assert expand(upper_runs) == upper_single
    ignorable, cased = final_sigma_classes()

    out = [
        "// Case-mapping tables for unicode.cpp; generated, do not edit.",
        "// Made by scripts/gen-unicode-tables.py with Python %s, Unicode %s: full default"
        % (platform.python_version(), unicodedata.unidata_version),
        "// case mappings (str.lower / str.upper per code point) and the Cased /",
        "// Case_Ignorable classes that the final-sigma rule reads.",
        "",
        "// One-to-one mappings: first, first + stride, ..., last map to themselves + delta.",
    ]
    emit_runs(out, "k_lower_runs", lower_runs)
    emit_runs(out, "k_upper_runs", upper_runs)
    out.append("// One-to-many mappings, zero-padded.")
    emit_multi(out, "k_lower_expansions", lower_multi)
    emit_multi(out, "k_upper_expansions", upper_multi)
    out.append("// Skipped when looking for a cased neighbour of a capital sigma.")
    emit_ranges(out, "k_case_ignorable", ranges(ignorable))
    out.append("// Cased and not case-ignorable.")
    emit_ranges(out, "k_cased", ranges(cased))

    with open(output, "w", encoding="utf-8") as f:
        f.write("\n".join(out).rstrip("\n") + "\n")
    print(
        "%s: %d lower runs, %d upper runs, %d + %d expansions, %d ignorable and %d cased ranges"
        % (output, len(lower_runs), len(upper_runs), len(lower_multi), len(upper_multi),
           len(ranges(ignorable)), len(ranges(cased)))
    )


if __name__ == "__main__":
    main()
