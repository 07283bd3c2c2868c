"""unpack_ccsds(..., derive=...): polynomials and labels derived as the packets
are decoded, against the raw columns of the same call derived afterwards by
_polynomial_column and _label_column and by a Python model, over every raw
element type, every coefficient count from 1 to 5, labels with gaps and
windows past the raw values, both ways of framing and one or two threads."""

from __future__ import annotations

import contextlib
import gc
import os
import random
import sys

import numpy as np
import pytest

from bitloom_bulk import Definitions, PacketType, _native, field, split_ccsds
from bitloom_bulk._definitions_decode import _polynomial_numpy
from bitloom_bulk.ccsds import primary_header
from tests.support import streams

TWO = 2 if len(os.sched_getaffinity(0)) >= 2 else 1

# (encoding, bits, item keys): every raw element type unpack_ccsds makes.
FIELDS = [
    ("unsigned", 1, {}),
    ("unsigned", 8, {}),
    ("unsigned", 12, {}),
    ("unsigned", 16, {"byte_order": "little"}),
    ("unsigned", 27, {}),
    ("unsigned", 32, {}),
    ("unsigned", 45, {}),
    ("unsigned", 64, {}),
    ("twos_complement", 3, {}),
    ("twos_complement", 8, {}),
    ("twos_complement", 13, {"reverse_bits": True}),
    ("twos_complement", 16, {}),
    ("twos_complement", 32, {}),
    ("twos_complement", 50, {}),
    ("twos_complement", 64, {}),
    ("sign_magnitude", 20, {}),
    ("ieee754_f32", 32, {}),
    ("ieee754_f32", 32, {"dtype": "float32"}),
    ("ieee754_f64", 64, {}),
]


@pytest.fixture(params=[True, False], ids=["unfilled", "none-filled"])
def object_columns(request):
    """Object columns made with null elements (numpy's ABI known), or as
    numpy.empty makes them, None in each, which the fill replaces."""
    before = _native._unfilled_object_columns(request.param)
    yield
    _native._unfilled_object_columns(before)


def _raw_span(encoding, bits):
    if encoding == "unsigned":
        return 0, (1 << bits) - 1
    if encoding == "twos_complement":
        return -(1 << (bits - 1)), (1 << (bits - 1)) - 1
    return -((1 << (bits - 1)) - 1), (1 << (bits - 1)) - 1


def _labels_for(rng, encoding, bits, place):
    """(low, labels): a window of labels with gaps (None), from below the
    lowest raw value the field holds (place 0), to past its highest (1), or
    among its raw values (2)."""
    lowest, highest = _raw_span(encoding, bits)
    size = rng.choice([3, 7, 40])
    if place == 0:
        low = lowest - rng.randint(0, 3)
    elif place == 1:
        low = highest - size + rng.randint(1, 4)
    else:
        low = rng.randint(max(lowest, -20), min(highest, 20))
    low = min(max(low, -(1 << 63)), (1 << 63) - 1)  # an int64
    labels = tuple(
        None if rng.random() < 0.25 else "".join(["label", str(low + k)]) for k in range(size)
    )
    return low, labels


def _case(seed):
    """A recipe (the primary header and random fields), and what derive asks
    of each field: every field type, coefficient counts from 1 to 5 and the
    places of label windows in turn, some fields left raw."""
    rng = random.Random(seed)
    items = list(primary_header())
    specs = {}
    for k, (encoding, bits, keys) in enumerate(FIELDS):
        name = f"f{k}"
        items.append(field(name, encoding, bits, **keys))
        turn = (seed + k) % 4
        if encoding.startswith("ieee") or turn == 0:
            count = 1 + (seed + k) % 5
            specs[name] = ("polynomial", tuple(rng.uniform(-3, 3) for _ in range(count)))
        elif turn < 3 or bits <= 8:
            specs[name] = ("labels", *_labels_for(rng, encoding, bits, (seed + k) % 3))
    return items, specs


def _stream(seed, count, mixed):
    """CCSDS packets of APID 5 (room for every field), alone or among packets
    of APIDs 6 (longer, decoded too) and 9 (no recipe)."""
    rng = np.random.default_rng(seed)
    packet = 6 + (sum(bits for _, bits, _ in FIELDS) + 7) // 8
    if not mixed:
        data = bytearray(streams.fixed_stream(count, 5, packet, seed))
    else:
        apids = rng.choice([5, 5, 6, 9], count)
        data = bytearray(streams.stream(apids, np.where(apids == 5, packet, packet + 9), rng))
    # Small floats, so that the polynomials stay finite (NaN payloads aside,
    # every bit pattern still occurs in the integers).
    view = np.frombuffer(data, np.uint8)
    at = 0
    while at < len(data):
        view[at] &= 0x1F
        at += int.from_bytes(data[at + 4 : at + 6], "big") + 7
    return bytes(data)


def _expected_labels(raw, low, labels):
    out = []
    for v in raw.tolist():
        k = v - low
        out.append(labels[k] if 0 <= k < len(labels) else None)
    return out


@pytest.mark.parametrize("mixed", [False, True], ids=["one-apid", "mixed"])
@pytest.mark.parametrize(
    ("seed", "threads", "count"),
    [(1, 1, 3000), (2, 1, 20000), (3, 1, 5000), (4, TWO, 40000), (5, TWO, 50001), (6, 1, 4000)],
)
def test_derived_in_decode_match_the_raw_columns_derived_after(
    seed, threads, count, mixed, object_columns
):
    items, specs = _case(seed)
    data = _stream(seed, count, mixed)
    recipes = {5: items, 6: items}
    derive = {5: specs, 6: dict(list(specs.items())[::2])}
    raw, skipped = _native.unpack_ccsds(data, recipes, threads=threads)
    got, got_skipped, unlabelled = _native.unpack_ccsds(
        data, recipes, threads=threads, derive=derive
    )
    assert got_skipped == skipped
    missing = 0
    for apid, asked in derive.items():
        assert list(got[apid]) == list(raw[apid])
        for name, column in got[apid].items():
            values = raw[apid][name]
            spec = asked.get(name)
            if spec is None:
                assert column.dtype == values.dtype
                np.testing.assert_array_equal(column, values)
            elif spec[0] == "polynomial":
                with np.errstate(all="ignore"):
                    want = _polynomial_numpy(list(spec[1]), values)
                assert column.dtype == np.float64
                np.testing.assert_array_equal(column.view(np.uint64), want.view(np.uint64))
                alone = _native._polynomial_column(values, spec[1])
                np.testing.assert_array_equal(column.view(np.uint64), alone.view(np.uint64))
            else:
                _, low, labels = spec
                want = _expected_labels(values, low, labels)
                assert column.dtype == object and len(column) == len(want)
                # The very label objects, or None.
                assert all(a is b for a, b in zip(column.tolist(), want, strict=True))
                alone, _ = _native._label_column(values, low, labels)
                assert column.tolist() == alone.tolist()
                missing += want.count(None)
    assert unlabelled == missing


@contextlib.contextmanager
def _no_collection():
    """No garbage collection meanwhile: what it frees would move None's count."""
    enabled = gc.isenabled()
    gc.disable()
    try:
        yield
    finally:
        if enabled:
            gc.enable()


def _counts(labels):
    return [sys.getrefcount(label) for label in labels if label is not None]


@pytest.mark.parametrize(
    ("threads", "count", "short_at"),
    [(1, 5000, None), (TWO, 40000, None), (TWO, 40000, 30001), (1, 9000, 8500)],
)
def test_labels_hold_one_reference_per_element(threads, count, short_at, object_columns):
    # Labels made at run time, so that their counts are theirs alone; a gap
    # (None) and raw values past the labels (None too).
    labels = tuple(None if k == 2 else "".join(["state", str(k)]) for k in range(6))
    items = [*primary_header(), field("mode", "unsigned", 4), field("x", "unsigned", 20)]
    rng = np.random.default_rng(count)
    sizes = np.full(count, 10)
    if short_at is not None:
        sizes[short_at] = 7  # no room for the fields: the decode fails there
    data = streams.stream(np.full(count, 3), sizes, rng)
    derive = {3: {"mode": ("labels", 0, labels)}}
    before = _counts(labels)
    if short_at is not None:
        with pytest.raises(ValueError):
            _native.unpack_ccsds(data, {3: items}, threads=threads, derive=derive)
        # The rows written before the fault gave their references back.
        assert _counts(labels) == before
        return
    uses = np.bincount(_native.unpack_ccsds(data, {3: items})[0][3]["mode"], minlength=16)
    with _no_collection():
        none_before = sys.getrefcount(None)
        got = _native.unpack_ccsds(data, {3: items}, threads=threads, derive=derive)
        none_held = sys.getrefcount(None) - none_before
        gained = [a - b for a, b in zip(_counts(labels), before, strict=True)]
        del got
        none_after = sys.getrefcount(None)
    assert gained == [int(uses[k]) for k, label in enumerate(labels) if label is not None]
    assert _counts(labels) == before
    if sys.version_info < (3, 12):  # None is immortal from 3.12
        assert none_held == int(uses[2] + uses[6:].sum())
        assert none_after == none_before


@pytest.mark.parametrize(
    ("dtype", "low"), [("uint8", 0), ("int16", -3), ("uint64", 1), ("int8", -200)]
)
def test_label_column_references(dtype, low, object_columns):
    labels = tuple(None if k == 1 else "".join(["name", str(k)]) for k in range(5))
    values = np.arange(-8, 40, dtype=np.int64).astype(dtype)
    want = _expected_labels(values, low, labels)
    column, unknown = _native._label_column(values, low, labels)
    assert all(a is b for a, b in zip(column.tolist(), want, strict=True))
    np.testing.assert_array_equal(unknown, [w is None for w in want])
    del column, unknown
    before = _counts(labels)
    with _no_collection():
        none_before = sys.getrefcount(None)
        column, unknown = _native._label_column(values, low, labels)
        none_held = sys.getrefcount(None) - none_before
        gained = [a - b for a, b in zip(_counts(labels), before, strict=True)]
        del column, unknown
        none_after = sys.getrefcount(None)
    assert gained == [want.count(label) for label in labels if label is not None]
    assert _counts(labels) == before
    if sys.version_info < (3, 12):  # None is immortal from 3.12
        assert none_held == want.count(None)
        assert none_after == none_before


@pytest.mark.parametrize(
    ("derive", "error", "words"),
    [
        ([("x", "y")], TypeError, "derive must be a dict"),
        ({5: {"a": ("polynomial", (1.0,))}}, ValueError, "APID 5, which has no recipe"),
        ({3: {"zz": ("polynomial", (1.0,))}}, ValueError, "item 'zz'"),
        ({3: ["a"]}, TypeError, "derive must be a dict"),
        ({3: {"a": ("polynomial", ())}}, ValueError, "at least one"),
        ({3: {"a": ("polynomial", [1.0])}}, TypeError, "must be ('polynomial'"),
        ({3: {"a": ("labels", 0, ["on"])}}, TypeError, "must be ('polynomial'"),
        ({3: {"a": ("labels", "0", ("on",))}}, TypeError, "must be ('polynomial'"),
        ({3: {"a": ("spline", (1.0,))}}, TypeError, "must be ('polynomial'"),
        ({3: {"a": "polynomial"}}, TypeError, "must be ('polynomial'"),
        ({3: {"f": ("labels", 0, ("on",))}}, TypeError, "raw values of float64"),
        ({3: {"a": ("labels", 2**63, ("on",))}}, OverflowError, "int"),
        ({3: {"a": ("polynomial", ("x",))}}, TypeError, "real number"),
    ],
)
def test_derive_refuses_what_it_cannot_derive(derive, error, words):
    items = [field("a", "unsigned", 8), field("f", "ieee754_f64", 64)]
    data = streams.fixed_stream(4, 3, 20)
    with pytest.raises(error) as info:
        _native.unpack_ccsds(data, {3: items}, derive=derive)
    assert words in str(info.value)


@pytest.mark.parametrize("op", ["!=", "<", "=="])
@pytest.mark.parametrize("unlabelled", [False, True])
def test_fields_conditions_read_stay_raw(op, unlabelled):
    # The root's `kind` has labels and a condition reads it: the APID route
    # derives the rest as it decodes, and the condition reads raw values
    # (labels would hold for != whatever the raw value).
    root = PacketType(
        "root",
        [*primary_header(), field("kind", "unsigned", 8, enumeration={1: "one", 2: "two"})],
        abstract=True,
    )
    tm = PacketType("tm", [], parent="root", where=[("kind", op, 2)], abstract=True)
    hk = PacketType(
        "hk",
        [
            field("mode", "unsigned", 8, enumeration={0: "off", 2: "safe", 3: "boot"}),
            field("t", "unsigned", 12, polynomial=[-40.0, 0.05, 1e-6]),
        ],
        parent="tm",
        where={"apid": 7},
    )
    defs = Definitions([root, tm, hk])
    count = 3000
    data = bytearray(streams.fixed_stream(count, 7, 12, seed=4))
    view = np.frombuffer(data, np.uint8).reshape(count, 12)
    view[:, 6] = 2 if op == "==" else 1
    view[::7, 6] = 3 - view[0, 6]  # some packets of the other kind
    view[:, 7] = np.array([0, 2, 3], np.uint8)[view[:, 7] % 3]
    if unlabelled:
        view[5, 7] = 1  # a raw value without a label: listed as a fault
    offsets, lengths, *_ = split_ccsds(bytes(data))
    keyed = defs.decode(bytes(data), errors="skip")
    general = defs.decode(bytes(data), offsets=offsets, lengths=lengths, errors="skip")
    assert keyed.faults == general.faults and len(keyed.faults) == int(unlabelled)
    assert sum(keyed.unmatched.values()) == sum(general.unmatched.values())
    assert list(keyed["hk"]) == list(general["hk"])
    for name, column in general["hk"].items():
        assert keyed["hk"][name].dtype == column.dtype
        assert keyed["hk"][name].tolist() == column.tolist()
    kinds = view[:, 6].tolist()
    want_kind = [k for k in kinds if {"!=": k != 2, "<": k < 2, "==": k == 2}[op]]
    assert keyed["hk"]["kind"].tolist() == [{1: "one", 2: "two"}[k] for k in want_kind]


@pytest.mark.parametrize(
    ("encoding", "bits", "table"),
    [
        ("unsigned", 64, {2**64 - 1: "top", 2**64 - 3: "near"}),  # past an int64's low
        ("twos_complement", 64, {-(2**63): "bottom", -(2**63) + 2: "near"}),
        ("unsigned", 16, {0: "zero", 65535: "top"}),  # a span too wide to go in whole
        ("twos_complement", 8, {-128: "low", 127: "high", 0: "zero"}),
    ],
)
def test_enumerations_at_the_ends_of_the_raw_values(encoding, bits, table):
    types = [
        PacketType("root", primary_header(), abstract=True),
        PacketType(
            "hk", [field("v", encoding, bits, enumeration=table)], where={"apid": 3}, parent="root"
        ),
    ]
    defs = Definitions(types)
    count = 50
    data = bytearray(streams.fixed_stream(count, 3, 6 + bits // 8, seed=bits))
    view = np.frombuffer(data, np.uint8).reshape(count, -1)
    # Every packet holds one of the table's raw values (as `bits` bits).
    keys = list(table)
    for row in range(count):
        raw = keys[row % len(keys)] % (1 << bits)
        view[row, 6:] = list(raw.to_bytes(bits // 8, "big"))
    keyed = defs.decode(bytes(data))
    want = [table[keys[row % len(keys)]] for row in range(count)]
    assert keyed["hk"]["v"].tolist() == want
