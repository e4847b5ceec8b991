#!/usr/bin/env python3
"""Largest and rms difference of two fitted-value columns, relative to the range of y.

usage: compare.py data.csv a.csv b.csv   (columns P_y; data gives y)
"""
import csv
import sys

y = [float(r["y"]) for r in csv.DictReader(open(sys.argv[1]))]
a = [float(r["P_y"]) for r in csv.DictReader(open(sys.argv[2]))]
b = [float(r["P_y"]) for r in csv.DictReader(open(sys.argv[3]))]
rng = max(y) - min(y)
diff = [abs(u - v) for u, v in zip(a, b)]
rms = (sum(t * t for t in diff) / len(diff)) ** 0.5
print(f"max |diff| / range(y) = {max(diff) / rng:.3e}, rms diff = {rms:.3e}")
