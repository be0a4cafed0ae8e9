// Argument kinds shared by every binding of the module.
//
// - Float32Array: anything NumPy can turn into an array, cast to C-contiguous float32 (a
//   C-contiguous float32 ndarray passes through without a copy). A refused object makes the whole
//   call fail with pybind11's incompatible-arguments TypeError.
// - py::array (the "ndarray" kind): numpy.ndarray instances only, passed as they are; the binding
//   then applies require_1d_float32(), whose NumPy conversion errors propagate unchanged.
// - int32_t, uint64_t, float, bool, std::string, std::vector<std::string>: pybind11's own casters
//   with implicit conversion allowed.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>  // std::vector<std::string>: the string-list kind and list results

#include <stdexcept>
#include <string>

namespace quorvane_py {

namespace py = pybind11;

using Float32Array = py::array_t<float, py::array::c_style | py::array::forcecast>;

// The 1-D ndarray check followed by the float32 conversion, for `ingest`'s vec and `search`'s q.
// Throws std::runtime_error("<name> must be ndarray" / "<name> must be 1-D float32"); a failure of
// NumPy's conversion propagates as NumPy's own Python exception. Needs the GIL.
inline Float32Array require_1d_float32(const py::array& arr, const char* name) {
  if (!arr || !py::isinstance<py::array>(arr)) {
    throw std::runtime_error(std::string(name) + " must be ndarray");
  }
  if (arr.ndim() != 1) throw std::runtime_error(std::string(name) + " must be 1-D float32");
  return Float32Array(arr);  // throws error_already_set with NumPy's exception on failure
}

}  // namespace quorvane_py
