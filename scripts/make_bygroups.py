#!/usr/bin/env python3
"""Writes a CSV of many small BY groups for timing whole steps.

  make_bygroups.py OUT.csv [ROWS] [GROUPS]

Defaults: 200,000 rows in 4,000 groups of equal size, sorted by g, with two
smoothing variables and one dependent. The values come from a fixed seed, so
every run writes the same file.
"""
import math
import random
import sys


def main():
    out = sys.argv[1]
    rows = int(sys.argv[2]) if len(sys.argv) > 2 else 200_000
    groups = int(sys.argv[3]) if len(sys.argv) > 3 else 4_000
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
