#!/usr/bin/python3
"""Initial sequence numbers for a seed, computed apart from the stack: the
published sPCG32 step (state = state * 0xBB2EFCEC3C39611D + 0x7590EF39
modulo 2^64, then the low 32 bits of state >> (29 - (state >> 61))).

Usage: initial_sequence.py SEED COUNT   (one decimal value a line)
"""

import sys


def main():
    state = int(sys.argv[1], 0)
    for _ in range(int(sys.argv[2])):
        state = (state * 0xBB2EFCEC3C39611D + 0x7590EF39) % (1 << 64)
        print((state >> (29 - (state >> 61))) & 0xFFFFFFFF)


if __name__ == "__main__":
    main()
