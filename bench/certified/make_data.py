#!/usr/bin/env python3
"""Uniform points in the unit square with y = sin(3 x1) cos(2 x2) + N(0, 0.3^2).

usage: make_data.py N OUT.csv [SEED]
"""
import sys

import numpy as np

n = int(sys.argv[1])
rng = np.random.default_rng(int(sys.argv[3]) if len(sys.argv) > 3 else 2)
x = rng.uniform(0.0, 1.0, (n, 2))
y = np.sin(3 * x[:, 0]) * np.cos(2 * x[:, 1]) + 0.3 * rng.normal(size=n)
with open(sys.argv[2], "w") as f:
    f.write("x1,x2,y\n")
    for a, b, c in zip(x[:, 0], x[:, 1], y):
        f.write(f"{a!r},{b!r},{c!r}\n")
