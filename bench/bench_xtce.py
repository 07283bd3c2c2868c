"""XTCE definitions loaded by load_xtce against space_packet_parser, on the same bytes.

Run: python -m bench.bench_xtce [--megabytes N] [--sets CTIM IDEX ...] [--no-load | --load-only]
(from the repository's root)

For each XTCE set of the shared real data (JPSS, CTIM, IDEX with its
waveforms, also with binary="arrow" and binary="view"), the packet file is
tiled to about --megabytes MB and decoded by Definitions.decode; space_packet_parser parses every packet of one copy of
the file (its parse_bytes over ccsds_generator, as its README shows; a copy
parsed in under half a second is timed at its best of five) and its time is
scaled to the tiled size per byte. Both count the same packets
first. Then loading the CTIM XTCE (1.7 MB, 9,493 parameters): load_xtce
against space_packet_parser.load_xtce, target 2x (the line names the XML
parser load_xtce used: lxml where installed). Needs the shared real data.
"""

from __future__ import annotations

import argparse
import io
import os
import sys
import warnings

import space_packet_parser as spp

import bitloom_bulk
import bitloom_bulk._xtce_xml as xtce_xml
from bench.bench_bulk import best
from tests.support.realdata import REALDATA

SPP = REALDATA / "spp"
SETS = [
    (
        "JPSS",
        "jpss/jpss1_geolocation_xtce_v1.xml",
        "jpss/J01_G011_LZ_2021-04-09T00-00-00Z_V01.DAT1",
        None,
    ),
    ("CTIM", "ctim/ctim_xtce_v1.xml", "ctim/ccsds_2021_155_14_39_51", "CCSDSTelemetryPacket"),
    ("IDEX", "idex/idex_combined_science_definition.xml", "idex/sciData_2023_052_14_45_05", None),
]


def _peer_parse(definition, data, root):
    kwargs = {"root_container_name": root} if root else {}
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)  # definitions shorter than packets
        return [definition.parse_bytes(p, **kwargs) for p in spp.ccsds_generator(io.BytesIO(data))]


def _one_set(label, xml, packets, root, megabytes):
    raw = (SPP / packets).read_bytes()
    copies = max(1, round(megabytes * 1e6 / len(raw)))
    data = raw * copies
    defs = bitloom_bulk.load_xtce(SPP / xml)
    theirs = spp.load_xtce(str(SPP / xml))
    decoded = defs.decode(data)
    ours_count = sum(len(next(iter(t.values()))) for k, t in decoded.items() if "/" not in k and t)
    peer_count = len(_peer_parse(theirs, raw, root))
    assert ours_count == peer_count * copies and not decoded.faults, (label, ours_count)
    t_ours = best(lambda: defs.decode(data), 3)
    t_peer = best(lambda: _peer_parse(theirs, raw, root), 1)
    if t_peer < 0.5:
        # A copy this short (IDEX's) is timed at its best of several: one
        # run, scaled by the copies, swings with the machine's load.
        t_peer = min(t_peer, best(lambda: _peer_parse(theirs, raw, root), 4))
    t_peer *= copies
    print(
        f"{label}: {len(data) / 1e6:.0f} MB, {ours_count} packets: ours {t_ours * 1e3:.0f} ms"
        f" ({len(data) / t_ours / 1e9:.2f} GB/s), space_packet_parser {t_peer:.0f} s"
        f" (one copy x {copies}): {t_peer / t_ours:.0f}x"
    )
    if label == "IDEX":
        # The waveforms (nearly all of the bytes) as Arrow binary columns
        # (copied), and as binary_view columns over the input itself (bytes:
        # read-only), no copy.
        for binary, rounds in (("arrow", 3), ("view", 10)):
            t_column = best(lambda b=binary: defs.decode(data, binary=b), rounds)
            ratio = t_peer / t_column
            print(
                f'{label} binary="{binary}": ours {t_column * 1e3:.1f} ms'
                f" ({len(data) / t_column / 1e9:.2f} GB/s): {ratio:.0f}x space_packet_parser"
                f" (target 500x: {ratio / 500:.2f}x of it)"
            )


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--megabytes", type=float, default=50)
    parser.add_argument("--sets", nargs="*", help="some of the sets only (JPSS, CTIM, IDEX)")
    parser.add_argument("--no-load", action="store_true", help="leave out the XTCE load")
    parser.add_argument("--load-only", action="store_true", help="time only the CTIM XTCE load")
    args = parser.parse_args()
    print(f"CPython {sys.version.split()[0]}, load {os.getloadavg()[0]:.2f}")
    for label, xml, packets, root in [] if args.load_only else SETS:
        if not args.sets or label in args.sets:
            _one_set(label, xml, packets, root, args.megabytes)
    if args.no_load:
        print(f"load after: {os.getloadavg()[0]:.2f}")
        return
    xml = SPP / "ctim" / "ctim_xtce_v1.xml"
    t_ours = best(lambda: bitloom_bulk.load_xtce(xml), 5)
    t_peer = best(lambda: spp.load_xtce(str(xml)), 5)
    ratio = t_peer / t_ours
    parser = "lxml" if xtce_xml._lxml is not None else "ElementTree"
    print(
        f"CTIM XTCE load ({parser}): ours {t_ours * 1e3:.0f} ms, space_packet_parser"
        f" {t_peer * 1e3:.0f} ms: {ratio:.2f}x ({ratio / 2:.2f}x the target of 2x)"
    )
    print(f"load after: {os.getloadavg()[0]:.2f}")


if __name__ == "__main__":
    main()
