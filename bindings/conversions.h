// Argument kinds shared by every binding of the module.
//
// - Float32Array: anything NumPy can turn into an array, cast to C-contiguous float32 (a
//   C-contiguous float32 ndarray passes through without a copy). A refused object makes the whole
//   call fail with pybind11's incompatible-arguments TypeError. Loaded by the caster at the end
//   of this file.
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
#include <utility>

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

namespace pybind11::detail {

// Float32Array arguments, loaded as pybind11's own array_t caster loads them (the array itself
// when it is a C-contiguous float32 ndarray, else NumPy's conversion; a refusal fails the
// overload), but starting from a null handle: pybind11's caster default-constructs its array_t,
// which makes and drops an empty NumPy array on every call, about a third of what passing one
// query to a search costs besides the search.
template <>
class type_caster<quorvane_py::Float32Array> {
  using Array = quorvane_py::Float32Array;

 public:
  static constexpr auto name = handle_type_name<Array>::name;

  bool load(handle src, bool convert) {
    if (!convert && !Array::check_(src)) return false;
    value_ = Array::ensure(src);
    return static_cast<bool>(value_);
  }
  static handle cast(const handle& src, return_value_policy /*policy*/, handle /*parent*/) {
    return src.inc_ref();
  }

  operator Array*() { return &value_; }
  operator Array&() { return value_; }
  operator Array&&() && { return std::move(value_); }
  template <typename T>
  using cast_op_type = movable_cast_op_type<T>;

 private:
  Array value_ = reinterpret_steal<Array>(handle());
};

}  // namespace pybind11::detail
