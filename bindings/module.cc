// Entry of the _quorvane module: multi-phase initialisation, refused in sub-interpreters.
// PYBIND11_MODULE also guards the interpreter version: importing under anything but 3.12 fails
// with "Python version mismatch: ...".
#include <pybind11/pybind11.h>

#include "bindings/registrations.h"

namespace py = pybind11;

PYBIND11_MODULE(_quorvane, m, py::multiple_interpreters::not_supported()) {
  m.doc() = "HNSW ANN bindings";
  quorvane_py::register_distance_functions(m);
  quorvane_py::register_brute_knn(m);
  quorvane_py::register_params(m);
  quorvane_py::register_allowed_ids(m);
  quorvane_py::register_engine(m);
  quorvane_py::register_fault_injection(m);
  quorvane_py::register_file_errors(m);
}
