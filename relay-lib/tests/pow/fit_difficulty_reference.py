#!/usr/bin/python3
"""Independent transcription of the normal-mode difficulty fit, in Python
floats (IEEE doubles). Reads one multiplier per line (as a hex float) on stdin
and prints "t_cost m_cost p_cost n_bits" for each, fitted against the unit
template (work 16)."""
import math
import sys


def round_half_away(x):
    r = math.floor(x)
    return r + 1 if x - r >= 0.5 else r


def clamp(x, lo, hi):
    return max(lo, min(hi, x))


def as_u32(x):
    if x != x or x <= 0:
        return 0
    return min(int(x), 2**32 - 1)


def fit(m):
    m = max(m, 1.0)
    n = 16.0 * m
    h = clamp(max(math.log2(m), 0.0) * 0.25 + 1.0, 1.0, 16.0)
    j0 = int(round_half_away(h))
    best = (1, 8, 1, 1)
    best_cost = math.inf
    for i in range(-2, 3):
        bits = clamp(j0 + i, 1, 16)
        p = n / 2.0**bits
        if p < 8:
            continue
        q = clamp(math.sqrt(64 * p), 8.0, 32768.0)
        r = max(p / q, 1.0)
        rq = round_half_away(q)
        want = 4 if rq >= 24576 else 2 if rq >= 12288 else 1
        t0 = clamp(int(round_half_away(r)), 1, 10000)
        for j in range(-4, 5):
            t = clamp(t0 + j, 1, 10000)
            e = as_u32(round_half_away(p / t))
            mc = max(e, 8)
            lanes = 1 if e < 12288 else 2 if e < 24576 else 4
            if mc < 8 * lanes:
                continue
            mc = min(mc, 32768)
            work = float(t) * mc * 2.0**bits
            cost = (abs(lanes - want) * 0.002
                    + (abs(math.log(t / r)) + abs(math.log(mc / q))) * 0.01
                    + (abs(work - n) / n * 10000 if n > 0 else 0.0)
                    + (abs(bits - h) * 0.0625) ** 2)
            if cost < best_cost:
                best, best_cost = (t, mc, lanes, bits), cost
    return best


for line in sys.stdin:
    line = line.strip()
    if line:
        print(*fit(float.fromhex(line)))
