#!/usr/bin/env python3
"""Turns the log of bench/snapshot/run.sh into Markdown tables, one row a case, one table a
part (all cores, pinned): the measured Snapshot's median wall / CPU / peak beside the other
columns' medians, and the ratios of the bars (medians of the round-by-round ratios).
Usage: table.py LOG"""
import re
import sys

HEADER = ("case", "ours wall / CPU / peak", "ref wall / CPU / peak", "select wall / peak",
          "-ss wall", "bound wall / CPU", "/ select", "peak / select's", "/ -ss",
          "wall / bound", "CPU / bound", "/ bound spread", "/ ref wall, CPU, peak", "/ with Cues",
          "identical")


def parse(lines):
    """The cases of the log, in order: part, case, columns {name: (wall, cpu, peak)}, ratios
    {what: median}, stills identical [(to, same, of)]."""
    part, cases = None, []
    for line in lines:
        line = line.rstrip("\n")
        if m := re.match(r"== on (.*)", line):
            part = m.group(1)
        elif m := re.match(r"(\S+), \d+ (\S+) points?, \d+ rounds?", line):
            name = m.group(1).rsplit("/", 1)[-1]
            if m.group(1).startswith("http"):
                name = "HTTP " + name
            cases.append({"part": part, "case": f"{name} {m.group(2)}", "columns": {},
                          "ratios": {}, "same": []})
        elif not cases:
            continue
        elif m := re.match(r"    (\S.*?)\s{2,}(\S+) \(", line):
            cases[-1]["ratios"][m.group(1)] = m.group(2)
        elif m := re.match(r"  stills byte-identical to (.*): (\d+) of (\d+)", line):
            cases[-1]["same"].append((m.group(1), m.group(2), m.group(3)))
        elif m := re.match(r"  (\S.*?)\s{2,}(\S+) \(\S+\)\s+(\S+) \(\S+\)\s+(\S+) \(", line):
            cases[-1]["columns"][m.group(1)] = m.groups()[1:]
    return cases


def row(case):
    columns = list(case["columns"].items())
    ours = columns[0][1]

    def column(test):
        return next((v for k, v in columns[1:] if test(k)), None)

    def ratio(pattern):
        return next((v for k, v in case["ratios"].items() if re.fullmatch(pattern, k)), "")

    def figures(values, which):
        return " / ".join(values[i] for i in which) if values else ""

    ref = column(lambda k: k.startswith("Snapshot") and " on " not in k)
    refs = [ratio(f"{f} / Snapshot (?!.* on ).*") for f in ("wall", "CPU", "peak")]
    same = "; ".join(f"{to.split(':')[0]} {n}/{of}" for to, n, of in case["same"])
    return (case["case"], figures(ours, (0, 1, 2)), figures(ref, (0, 1, 2)),
            figures(column(lambda k: "select" in k), (0, 2)),
            figures(column(lambda k: "-ss" in k), (0,)),
            figures(column(lambda k: k.startswith("bound")), (0, 1)),
            ratio("wall / one select run"), ratio("peak / select's peak"),
            ratio(r"wall / (\d+ -ss runs|one -ss run)"), ratio("wall / bound"),
            ratio("CPU / bound"), ratio(r"wall / bound spread over \d+ cores"),
            ", ".join(r for r in refs if r),
            ratio("wall / .* on .*"), same)


def main():
    with open(sys.argv[1]) as log:
        cases = parse(log)
    for part in dict.fromkeys(c["part"] for c in cases):
        print(f"\n{part}:\n")
        print("| " + " | ".join(HEADER) + " |")
        print("|" + "---|" * len(HEADER))
        for case in cases:
            if case["part"] == part:
                print("| " + " | ".join(row(case)) + " |")


if __name__ == "__main__":
    main()
