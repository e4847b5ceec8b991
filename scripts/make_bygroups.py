#!/usr/bin/env python3
"""Writes a CSV of many small BY groups for timing whole steps.

  make_bygroups.py OUT.csv [ROWS] [GROUPS]

Defaults: 200,000 rows in 4,000 groups of equal size, sorted by g, with two
smoothing variables and one dependent. The values come from a fixed seed, so
every run writes the same file.
"""
import argparse
import math
import random


def positive(text):
    value = int(text)
    if value < 1:
        raise argparse.ArgumentTypeError(f"{text} is not a positive whole number")
    return value


def main():
    parser = argparse.ArgumentParser(
        description="Writes a CSV of many small BY groups (g, x1, x2, y), sorted by g, "
        "from a fixed seed: every run writes the same file.")
    parser.add_argument("out", metavar="OUT.csv", help="the file to write")
    parser.add_argument("rows", metavar="ROWS", nargs="?", type=positive, default=200_000,
                        help="number of rows (default 200000)")
    parser.add_argument("groups", metavar="GROUPS", nargs="?", type=positive, default=4_000,
                        help="number of BY groups of equal size (default 4000)")
    args = parser.parse_args()
    out, rows, groups = args.out, args.rows, args.groups
    if groups > rows:
        parser.error(f"GROUPS ({groups}) must not exceed ROWS ({rows})")
    rng = random.Random(20261215)
    per = rows // groups
    with open(out, "w") as f:
        f.write("g,x1,x2,y\n")
        for g in range(1, groups + 1):
            n = per if g < groups else rows - per * (groups - 1)
            for _ in range(n):
                x1, x2 = rng.random(), rng.random()
                y = math.sin(3 * x1) + math.cos(2 * x2) + 0.1 * rng.gauss(0, 1)
                f.write(f"{g},{x1:.6f},{x2:.6f},{y:.6f}\n")


if __name__ == "__main__":
    main()
