/*
 * Exposes two float32 kernels to Python through one shared wrapper that checks both arrays before
 * handing over raw pointers.
 */
#include <stdexcept>

#include "bindings/conversions.h"
#include "bindings/registrations.h"
#include "index/distance.h"

namespace quorvane_py {

namespace {

// The kernel is a template argument, so each instantiation is a plain two-array function that
// def() can bind.
template <float (*Kernel)(const float*, const float*, std::size_t)>
float apply_kernel(const Float32Array& a, const Float32Array& b) {
  if (a.ndim() != 1 || b.ndim() != 1) {
    throw std::runtime_error("a and b must be 1-D float32 arrays");
  }
  // The kernel gets one length, taken from a, so a shorter b would be read past its end.
  if (a.shape(0) != b.shape(0)) throw std::runtime_error("a and b must have the same length");
  return Kernel(a.data(), b.data(), static_cast<std::size_t>(a.shape(0)));
}

}  // namespace

void register_distance_functions(py::module_& m) {
  m.def("l2_sqr", &apply_kernel<ghnsw::l2_sqr>, py::arg("a"), py::arg("b"),
        "Compute squared L2 distance between two vectors");
  m.def("dot", &apply_kernel<ghnsw::inner_product>, py::arg("a"), py::arg("b"),
        "Compute dot product between two vectors");
}

}  // namespace quorvane_py
