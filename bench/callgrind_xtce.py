"""Instructions of one Definitions.decode of the shared XTCE sets, from callgrind.

Run: python -m bench.callgrind_xtce [--megabytes N] [--cases CTIM IDEX ...]
(from the repository's root; needs valgrind and the shared real data).
Each case tiles a set's packet file to about --megabytes MB, as
bench/bench_xtce.py does, and runs in a child under `valgrind
--tool=callgrind` twice, once decoding once and once three times after the
same set-up (load_xtce and a first decode); half the difference of the two
totals is the cost of one decode, with import and set-up cancelled out.
Counts are repeatable on a noisy machine, unlike times; they do not show
time spent waiting on memory.
"""

from __future__ import annotations

import argparse
import sys

from bench.callgrind_bulk import instructions_of

CHILD = r"""
import sys
import bitloom_bulk
from bench.bench_xtce import SETS
from tests.support.realdata import REALDATA

megabytes, case, calls = float(sys.argv[1]), sys.argv[2], int(sys.argv[3])
label, binary = (case.split(":") + ["bytes"])[:2]
_, xml, packets, _ = next(s for s in SETS if s[0] == label)
raw = (REALDATA / "spp" / packets).read_bytes()
data = raw * max(1, round(megabytes * 1e6 / len(raw)))
defs = bitloom_bulk.load_xtce(REALDATA / "spp" / xml)
defs.decode(data, binary=binary)
for _ in range(calls):
    defs.decode(data, binary=binary)
"""


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--megabytes", type=float, default=50)
    ap.add_argument("--cases", nargs="*", help="some of the cases only")
    args = ap.parse_args()
    print(f"Python {sys.version.split()[0]}, {args.megabytes:g} MB per decode")
    for case in ("JPSS", "CTIM", "IDEX", "IDEX:view"):
        if args.cases and case not in args.cases:
            continue
        one = instructions_of(CHILD, [str(args.megabytes), case, "1"])
        three = instructions_of(CHILD, [str(args.megabytes), case, "3"])
        print(f"  {case:10s} {(three - one) / 2:16,.0f} instructions a decode")


if __name__ == "__main__":
    main()
