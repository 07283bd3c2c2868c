// Derived values of raw columns, each in one pass over the raw values: an
// enumeration's labels as an object column, a polynomial as float64. The
// same passes serve the column builder, which derives each run of packets'
// raw values as it decodes them (on the decoding threads, without the GIL).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "binding/ref.hpp"
#include "binding/shims.hpp"
#include "core/columns/column_kernel.hpp"

namespace bitloom::bulk {

// What a numeric field's column becomes: its raw values, a polynomial of
// them (float64), or their labels (an object column).
struct Derivation {
    enum class Kind : std::uint8_t { Raw, Polynomial, Labels };
    Kind kind = Kind::Raw;
    // Polynomial: c[0] + c[1] x + ..., at least one coefficient.
    std::vector<double> coefficients;
    // Labels: raw value v has label labels[v - low] where that lies inside
    // the tuple and is not None; every other raw value has none (None).
    std::int64_t low = 0;
    py::Ref labels;  // the tuple, held for as long as the derivation
    // The labels of the raw values the field's kind holds, as derive_values
    // reads them: raw value `first` + k (its bits as a 64-bit integer) has
    // table[k] for k below table.size() - 1; every other one the last
    // element, None.
    std::uint64_t first = 0;
    std::vector<PyObject*> table;
};

// The derivation `spec` asks for, for a field whose raw values are of
// `kind`: ("polynomial", (c0, c1, ...)) or ("labels", low, (label, ...)).
// False with TypeError or ValueError set naming `function` and the field
// `name` where it is neither or does not fit the field.
bool read_derivation(PyObject* spec, ColumnKind kind, const char* function, PyObject* name,
                     Derivation& out);

// The counters a derivation of labels counts its references in (kLanes per
// label and per None): derive_values takes that many, zeroed, per caller.
std::size_t label_counters(const Derivation& d) noexcept;

// The derived values of `count` raw values of `kind` (a numeric kind, an
// integer one for labels) from `raw` into `out`: float64 elements, or the
// slots of an object column, each written once with its label or None. The
// references those slots take are counted in `uses` (label_counters(d) of
// them), not taken: add_label_references takes them, with the GIL. Touches no
// Python object, so the GIL need not be held. Each raw value is read once: a
// value that another thread changes meanwhile still indexes inside labels.
void derive_values(const Derivation& d, ColumnKind kind, const std::uint8_t* raw, std::size_t count,
                   std::uint8_t* out, std::size_t* uses) noexcept;

// With the GIL: the references that the slots written gained, from `sets`
// sets of counters of derive_values, `stride` counters apart, taken on the
// labels and None; where the column was filled with None beforehand
// (none_filled), the reference of None that each slot written held is
// dropped. Returns the number of slots written with None (raw values without
// a label).
std::size_t add_label_references(const Derivation& d, const std::size_t* uses, std::size_t sets,
                                 std::size_t stride, bool none_filled);

// _label_column(values, low, labels): for C-contiguous integer raw values
// (any shape, read flat), the object column (one-dimensional) whose element i
// is labels[values[i] - low], or None where that lies outside labels; and
// None when every element has a label (is not None), else a bool column of
// the elements without one.
PyObject* label_column(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// _polynomial_column(values, coefficients): for C-contiguous numeric raw
// values (read flat), the float64 column of the polynomial by Horner's rule
// from the raw value as float64: c[n] * x + c[n-1], times x, plus c[n-2], ...
// (each step rounded, no fused multiply-add), or c[0] everywhere for one
// coefficient.
PyObject* polynomial_column(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames);

}  // namespace bitloom::bulk
