// Derived values of raw columns in one pass: the loops numpy would make in
// several (an index array, an object take, a mask; a cast and two passes per
// coefficient). This file is compiled without floating-point contraction, so
// that each multiplication and addition is rounded on its own, as numpy's are.
#include "ext/bitloom_bulk/derive_columns.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <new>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "binding/args.hpp"
#include "binding/buffer.hpp"
#include "ext/bitloom_bulk/messages.hpp"
#include "ext/bitloom_bulk/unpack_columns.hpp"

namespace bitloom::bulk {
namespace {

using py::Ref;

// Fewest values for which the polynomial is computed with the GIL released:
// below this, releasing and taking it back costs more than it frees.
constexpr std::size_t kReleaseAt = 1 << 14;

enum class NumberKind : std::uint8_t { Signed, Unsigned, Float };

// A C-contiguous buffer of numbers in native byte order (read flat, whatever
// its shape): its kind and width from the buffer's format.
class Numbers {
public:
    // False with TypeError set naming `function`'s argument `what`.
    bool open(PyObject* obj, const char* function, const char* what) {
        if (!buffer_.acquire(obj, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT)) return false;
        const Py_buffer& v = buffer_.view();
        std::string_view format = v.format != nullptr ? v.format : "B";
        if (!format.empty() && (format[0] == '@' || format[0] == '=' ||
                                (format[0] == '<' && std::endian::native == std::endian::little) ||
                                (format[0] == '>' && std::endian::native == std::endian::big))) {
            format.remove_prefix(1);
        }
        const auto size = static_cast<std::size_t>(v.itemsize);
        bool known = format.size() == 1 && (size == 1 || size == 2 || size == 4 || size == 8);
        if (known) {
            if (std::string_view("bhilqn").find(format[0]) != std::string_view::npos) {
                kind_ = NumberKind::Signed;
            } else if (std::string_view("BHILQN").find(format[0]) != std::string_view::npos) {
                kind_ = NumberKind::Unsigned;
            } else if (format[0] == 'f' || format[0] == 'd') {
                kind_ = NumberKind::Float;
                known = size == sizeof(float) || size == sizeof(double);
            } else {
                known = false;
            }
        }
        if (!known) {
            PyErr_Format(PyExc_TypeError, msg::kDeriveValues, function, what,
                         v.format != nullptr ? v.format : "B");
            return false;
        }
        width_ = size;
        count_ = static_cast<std::size_t>(v.len) / size;
        return true;
    }
    NumberKind kind() const noexcept { return kind_; }
    std::size_t width() const noexcept { return width_; }
    std::size_t count() const noexcept { return count_; }
    const void* data() const noexcept { return buffer_.view().buf; }

private:
    py::BufferView buffer_;
    NumberKind kind_ = NumberKind::Unsigned;
    std::size_t width_ = 1;
    std::size_t count_ = 0;
};

// Element i counts its reference in lane i % kLanes of its slot's counters,
// so that neighbouring elements of the same label do not wait on one counter.
constexpr std::size_t kLanes = 4;

// A raw value's bits as a 64-bit integer (signed values sign-extended).
template <typename T>
std::uint64_t bits64(T v) noexcept {
    if constexpr (std::is_signed_v<T>) {
        return static_cast<std::uint64_t>(static_cast<std::int64_t>(v));
    } else {
        return static_cast<std::uint64_t>(v);
    }
}

// Each raw value's label (or None) into its slot, from the table of
// Derivation (n labels from raw value `first`, then None), its reference
// counted in uses[lane * (n + 1) + k] for table[k]. The table lies within
// the raw values of T, so that the difference from `first`, in 64-bit
// arithmetic that wraps, is below n exactly for the values it holds.
template <typename T>
void fill_labels(const T* values, std::size_t count, std::uint64_t first, PyObject* const* table,
                 std::size_t n, PyObject** slots, std::size_t* uses) noexcept {
    const std::size_t stride = n + 1;
    auto one = [&](std::size_t i, std::size_t* lane) {
        const std::uint64_t d = bits64(values[i]) - first;
        const std::size_t at = d < n ? static_cast<std::size_t>(d) : n;
        slots[i] = table[at];
        ++lane[at];
    };
    std::size_t i = 0;
    static_assert(kLanes == 4);
    for (; i + kLanes <= count; i += kLanes) {
        one(i, uses);
        one(i + 1, uses + stride);
        one(i + 2, uses + 2 * stride);
        one(i + 3, uses + 3 * stride);
    }
    for (; i < count; ++i) one(i, uses + (i % kLanes) * stride);
}

// The smallest and largest raw values of an integer kind, as bits64 gives
// them (signed kinds sign-extended).
std::pair<std::uint64_t, std::uint64_t> raw_span(ColumnKind kind) noexcept {
    auto sign = [](unsigned bits) {
        const std::uint64_t top = (std::uint64_t{1} << (bits - 1)) - 1;
        return std::pair{~top, top};  // -2^(bits-1) and 2^(bits-1) - 1
    };
    switch (kind) {
        case ColumnKind::U8: return {0, 0xFFU};
        case ColumnKind::U16: return {0, 0xFFFFU};
        case ColumnKind::U32: return {0, 0xFFFF'FFFFU};
        case ColumnKind::I8: return sign(8);
        case ColumnKind::I16: return sign(16);
        case ColumnKind::I32: return sign(32);
        case ColumnKind::I64: return sign(64);
        default: return {0, ~std::uint64_t{0}};
    }
}

bool signed_kind(ColumnKind kind) noexcept {
    return kind == ColumnKind::I8 || kind == ColumnKind::I16 || kind == ColumnKind::I32 ||
           kind == ColumnKind::I64;
}

// The table of a Labels derivation for raw values of `kind`: the labels of
// the raw values from `low` on that the kind holds. False with MemoryError set.
bool prepare_labels(Derivation& d, ColumnKind kind) {
    PyObject* tuple = d.labels.get();
    const auto n = static_cast<std::uint64_t>(PyTuple_GET_SIZE(tuple));
    const auto [lowest, highest] = raw_span(kind);
    const bool sign = signed_kind(kind);
    // Compare as the kind's raw values compare: signed ones with their sign
    // bit flipped, which orders them as unsigned numbers.
    const std::uint64_t flip = sign ? std::uint64_t{1} << 63 : 0;
    const auto low = static_cast<std::uint64_t>(d.low);
    std::uint64_t begin = 0;  // of the tuple's labels, the first and the count kept
    std::uint64_t kept = 0;
    std::uint64_t first = 0;
    if (n != 0) {
        // The labels' raw values run from low to low + n - 1 (exact integers);
        // those below the kind's lowest and above its highest are dropped.
        // Unsigned kinds: a negative low drops -low labels first.
        if (!sign && d.low < 0) {
            const std::uint64_t below = 0 - low;
            begin = below < n ? below : n;
            first = 0;
        } else {
            // low within the kind's order (a signed low is at least the
            // smallest int64, an unsigned one at least 0)?
            if ((low ^ flip) < (lowest ^ flip)) {
                const std::uint64_t below = lowest - low;  // exact: both in the same order
                begin = below < n ? below : n;
                first = lowest;
            } else {
                first = low;
            }
        }
        if (begin < n && (first ^ flip) <= (highest ^ flip)) {
            const std::uint64_t room = highest - first;  // raw values above `first`
            kept = std::min<std::uint64_t>(n - begin, room == ~std::uint64_t{0} ? room : room + 1);
        }
    }
    try {
        d.table.assign(static_cast<std::size_t>(kept) + 1, Py_None);
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return false;
    }
    for (std::uint64_t k = 0; k < kept; ++k) {
        d.table[static_cast<std::size_t>(k)] = PyTuple_GET_ITEM(tuple,
                                                                static_cast<Py_ssize_t>(begin + k));
    }
    d.first = first;
    return true;
}

// The polynomial of `coefficients` (lowest power first, at least two) of
// every value, by Horner's rule, each step rounded to float64.
template <typename T>
void horner(const T* values, std::size_t count, const std::vector<double>& c, double* out) {
    const std::size_t k = c.size();
    const double top = c[k - 1];
    const double next = c[k - 2];
    for (std::size_t i = 0; i < count; ++i) {
        const double x = static_cast<double>(values[i]);
        double r = x * top;
        r += next;
        for (std::size_t j = k - 2; j-- > 0;) {
            r *= x;
            r += c[j];
        }
        out[i] = r;
    }
}

// horner for K coefficients known when compiled.
template <std::size_t K, typename T>
void horner_fixed(const T* values, std::size_t count, const double* c, double* out) {
    static_assert(K >= 2);
    for (std::size_t i = 0; i < count; ++i) {
        const double x = static_cast<double>(values[i]);
        double r = x * c[K - 1];
        r += c[K - 2];
        for (std::size_t j = K - 2; j-- > 0;) {
            r *= x;
            r += c[j];
        }
        out[i] = r;
    }
}

// The polynomial of every value into out: a constant for one coefficient;
// two and three (the usual calibrations) with a loop the compiler unrolls and
// vectorises; the same steps in order.
template <typename T>
void polynomial(const T* values, std::size_t count, const std::vector<double>& c, double* out) {
    if (c.size() == 1) {
        for (std::size_t i = 0; i < count; ++i) out[i] = c[0];
    } else if (c.size() == 2) {
        horner_fixed<2>(values, count, c.data(), out);
    } else if (c.size() == 3) {
        horner_fixed<3>(values, count, c.data(), out);
    } else {
        horner(values, count, c, out);
    }
}

// fn(const T* values) for the element type T of a numeric kind.
template <typename Fn>
void visit_raw(ColumnKind kind, const std::uint8_t* raw, Fn&& fn) {
    switch (kind) {
        case ColumnKind::U8: fn(reinterpret_cast<const std::uint8_t*>(raw)); break;
        case ColumnKind::U16: fn(reinterpret_cast<const std::uint16_t*>(raw)); break;
        case ColumnKind::U32: fn(reinterpret_cast<const std::uint32_t*>(raw)); break;
        case ColumnKind::U64: fn(reinterpret_cast<const std::uint64_t*>(raw)); break;
        case ColumnKind::I8: fn(reinterpret_cast<const std::int8_t*>(raw)); break;
        case ColumnKind::I16: fn(reinterpret_cast<const std::int16_t*>(raw)); break;
        case ColumnKind::I32: fn(reinterpret_cast<const std::int32_t*>(raw)); break;
        case ColumnKind::I64: fn(reinterpret_cast<const std::int64_t*>(raw)); break;
        case ColumnKind::F64: fn(reinterpret_cast<const double*>(raw)); break;
        case ColumnKind::F32: fn(reinterpret_cast<const float*>(raw)); break;
        case ColumnKind::Text: break;
    }
}

bool integer_kind(ColumnKind kind) noexcept {
    return kind != ColumnKind::F64 && kind != ColumnKind::F32 && kind != ColumnKind::Text;
}

// The coefficients of a tuple of floats into c (at least one). False with
// the error set, naming `function`'s argument or field `what`.
bool read_coefficients(PyObject* given, const char* function, PyObject* name,
                       std::vector<double>& c) {
    const Py_ssize_t k = PyTuple_GET_SIZE(given);
    if (k == 0) {
        if (name == nullptr) {
            PyErr_SetString(PyExc_ValueError, msg::kDeriveEmptyCoefficients);
        } else {
            PyErr_Format(PyExc_ValueError, msg::kDeriveSpec, function, name);
        }
        return false;
    }
    c.resize(static_cast<std::size_t>(k));
    for (Py_ssize_t j = 0; j < k; ++j) {
        c[static_cast<std::size_t>(j)] = PyFloat_AsDouble(PyTuple_GET_ITEM(given, j));
        if (c[static_cast<std::size_t>(j)] == -1.0 && PyErr_Occurred() != nullptr) return false;
    }
    return true;
}

// The element kind of a Numbers buffer.
ColumnKind kind_of(const Numbers& values) noexcept {
    const std::size_t w = values.width();
    switch (values.kind()) {
        case NumberKind::Signed:
            return w == 1   ? ColumnKind::I8
                   : w == 2 ? ColumnKind::I16
                   : w == 4 ? ColumnKind::I32
                            : ColumnKind::I64;
        case NumberKind::Unsigned:
            return w == 1   ? ColumnKind::U8
                   : w == 2 ? ColumnKind::U16
                   : w == 4 ? ColumnKind::U32
                            : ColumnKind::U64;
        case NumberKind::Float: return w == sizeof(float) ? ColumnKind::F32 : ColumnKind::F64;
    }
    return ColumnKind::U8;
}

// Add `gained` references to `obj` at once. With the GIL nothing else runs
// meanwhile, so the count is set in one step (an increment per element of a
// few shared counts makes each element wait for the one before); an immortal
// object's count is left as it is, as Py_INCREF would. Without a GIL, counts
// are shared between threads: one Py_INCREF each.
void add_references(PyObject* obj, std::size_t gained) {
    if (gained == 0) return;
#if defined(Py_GIL_DISABLED)
    for (std::size_t k = 0; k < gained; ++k) Py_INCREF(obj);
#else
    Py_SET_REFCNT(obj, Py_REFCNT(obj) + static_cast<Py_ssize_t>(gained));
#endif
}

// Drop `lost` references to `obj`, which holds more than that many besides.
void drop_references(PyObject* obj, std::size_t lost) {
    if (lost == 0) return;
#if defined(Py_GIL_DISABLED)
    for (std::size_t k = 0; k < lost; ++k) Py_DECREF(obj);
#else
    Py_SET_REFCNT(obj, Py_REFCNT(obj) - static_cast<Py_ssize_t>(lost));
#endif
}

}  // namespace

bool read_derivation(PyObject* spec, ColumnKind kind, const char* function, PyObject* name,
                     Derivation& out) {
    out = Derivation{};
    const Py_ssize_t size = PyTuple_Check(spec) ? PyTuple_GET_SIZE(spec) : 0;
    PyObject* what = size != 0 ? PyTuple_GET_ITEM(spec, 0) : nullptr;
    const bool poly = what != nullptr && PyUnicode_Check(what) &&
                      PyUnicode_CompareWithASCIIString(what, "polynomial") == 0 && size == 2 &&
                      PyTuple_Check(PyTuple_GET_ITEM(spec, 1));
    const bool labels = what != nullptr && PyUnicode_Check(what) &&
                        PyUnicode_CompareWithASCIIString(what, "labels") == 0 && size == 3 &&
                        PyLong_Check(PyTuple_GET_ITEM(spec, 1)) &&
                        PyTuple_Check(PyTuple_GET_ITEM(spec, 2));
    if (!poly && !labels) {
        PyErr_Format(PyExc_TypeError, msg::kDeriveSpec, function, name);
        return false;
    }
    if (kind == ColumnKind::Text || (labels && !integer_kind(kind))) {
        PyErr_Format(PyExc_TypeError, msg::kDeriveKind, function, name,
                     kind == ColumnKind::Text ? "text" : column_dtype(kind));
        return false;
    }
    if (poly) {
        out.kind = Derivation::Kind::Polynomial;
        return read_coefficients(PyTuple_GET_ITEM(spec, 1), function, name, out.coefficients);
    }
    const long long low = PyLong_AsLongLong(PyTuple_GET_ITEM(spec, 1));
    if (low == -1 && PyErr_Occurred() != nullptr) return false;
    out.kind = Derivation::Kind::Labels;
    out.low = low;
    out.labels = py::Ref::borrow(PyTuple_GET_ITEM(spec, 2));
    return prepare_labels(out, kind);
}

std::size_t label_counters(const Derivation& d) noexcept {
    if (d.kind != Derivation::Kind::Labels) return 0;
    return kLanes * d.table.size();
}

void derive_values(const Derivation& d, ColumnKind kind, const std::uint8_t* raw, std::size_t count,
                   std::uint8_t* out, std::size_t* uses) noexcept {
    if (count == 0) return;
    if (d.kind == Derivation::Kind::Polynomial) {
        visit_raw(kind, raw, [&](const auto* values) {
            polynomial(values, count, d.coefficients, reinterpret_cast<double*>(out));
        });
        return;
    }
    if (d.kind != Derivation::Kind::Labels) return;
    // The table's labels are the tuple's, which never changes: they stay put
    // while the column is filled.
    visit_raw(kind, raw, [&](const auto* values) {
        using T = std::remove_cv_t<std::remove_pointer_t<decltype(values)>>;
        if constexpr (std::is_integral_v<T>) {
            fill_labels(values, count, d.first, d.table.data(), d.table.size() - 1,
                        reinterpret_cast<PyObject**>(out), uses);
        }
    });
}

std::size_t add_label_references(const Derivation& d, const std::size_t* uses, std::size_t sets,
                                 std::size_t set_stride, bool none_filled) {
    if (d.kind != Derivation::Kind::Labels) return 0;
    const std::size_t stride = d.table.size();
    std::size_t written = 0;
    std::size_t unknown = 0;
    for (std::size_t j = 0; j < stride; ++j) {
        std::size_t gained = 0;
        for (std::size_t set = 0; set < sets; ++set) {
            const std::size_t* lanes = uses + set * set_stride;
            for (std::size_t lane = 0; lane < kLanes; ++lane) gained += lanes[lane * stride + j];
        }
        written += gained;
        if (d.table[j] == Py_None) {
            unknown += gained;
        } else {
            add_references(d.table[j], gained);
        }
    }
    // None: a reference for each slot written with it, less the one each
    // slot written held before where numpy filled the column with None.
    if (!none_filled) {
        add_references(Py_None, unknown);
    } else if (written > unknown) {
        drop_references(Py_None, written - unknown);
    } else {
        add_references(Py_None, unknown - written);
    }
    return unknown;
}

PyObject* label_column(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr py::Signature sig{"_label_column", {"values", "low", "labels"}, 3, 3, 3};
    PyObject* argv[3] = {};
    if (!py::match_arguments(sig, args, nargs, kwnames, argv)) return nullptr;
    Numbers values;
    if (!values.open(argv[0], "_label_column", "values")) return nullptr;
    if (values.kind() == NumberKind::Float) {
        PyErr_Format(PyExc_TypeError, msg::kDeriveValues, "_label_column", "values",
                     values.width() == sizeof(float) ? "f" : "d");
        return nullptr;
    }
    Derivation d;
    d.kind = Derivation::Kind::Labels;
    d.low = PyLong_AsLongLong(argv[1]);
    if (d.low == -1 && PyErr_Occurred() != nullptr) return nullptr;
    PyObject* labels = argv[2];
    if (!PyTuple_Check(labels)) {
        PyErr_Format(PyExc_TypeError, msg::kDeriveTuple, "_label_column", "labels",
                     Py_TYPE(labels)->tp_name);
        return nullptr;
    }
    d.labels = py::Ref::borrow(labels);
    if (!prepare_labels(d, kind_of(values))) return nullptr;
    const std::size_t count = values.count();
    PyObject** slots = nullptr;
    bool none_filled = true;
    Ref column = new_unfilled_object_column(count, slots, none_filled);
    if (!column) return nullptr;
    std::vector<std::size_t> uses(label_counters(d));
    derive_values(d, kind_of(values), static_cast<const std::uint8_t*>(values.data()), count,
                  reinterpret_cast<std::uint8_t*>(slots), uses.data());
    const std::size_t unknown = add_label_references(d, uses.data(), 1, 0, none_filled);
    Ref missing = Ref::borrow(Py_None);
    if (unknown != 0) {
        std::uint8_t* flags = nullptr;
        missing = new_column(count, "bool", flags, false);
        if (!missing) return nullptr;
        for (std::size_t i = 0; i < count; ++i) flags[i] = slots[i] == Py_None ? 1 : 0;
    }
    return PyTuple_Pack(2, column.get(), missing.get());
}

PyObject* polynomial_column(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr py::Signature sig{"_polynomial_column", {"values", "coefficients"}, 2, 2, 2};
    PyObject* argv[2] = {};
    if (!py::match_arguments(sig, args, nargs, kwnames, argv)) return nullptr;
    Numbers values;
    if (!values.open(argv[0], "_polynomial_column", "values")) return nullptr;
    PyObject* given = argv[1];
    if (!PyTuple_Check(given)) {
        PyErr_Format(PyExc_TypeError, msg::kDeriveTuple, "_polynomial_column", "coefficients",
                     Py_TYPE(given)->tp_name);
        return nullptr;
    }
    Derivation d;
    d.kind = Derivation::Kind::Polynomial;
    if (!read_coefficients(given, "_polynomial_column", nullptr, d.coefficients)) return nullptr;
    const std::size_t count = values.count();
    std::uint8_t* bytes = nullptr;
    Ref column = new_column(count, "float64", bytes, false);
    if (!column) return nullptr;
    // The column is ours alone; the values are read once each, so a caller
    // changing them meanwhile changes results, never where they are written.
    auto run = [&] {
        derive_values(d, kind_of(values), static_cast<const std::uint8_t*>(values.data()), count,
                      bytes, nullptr);
    };
    if (count >= kReleaseAt) {
        py::ReleasedGil released;
        run();
    } else {
        run();
    }
    return column.release();
}

}  // namespace bitloom::bulk
