// HNSWParams: the four tunable fields of ghnsw::Params as read-write properties. The other two
// fields (extra_param, index_file) keep their defaults and are not reachable from Python.
#include "bindings/registrations.h"
#include "index/index.h"

namespace quorvane_py {

namespace py = pybind11;

void register_params(py::module_& m) {
  py::class_<ghnsw::Params>(m, "HNSWParams")
      .def(py::init<>())
      .def_readwrite("M", &ghnsw::Params::M)
      .def_readwrite("ef_construction", &ghnsw::Params::ef_construction)
      .def_readwrite("ef_search", &ghnsw::Params::ef_search)
      .def_readwrite("rng_seed", &ghnsw::Params::rng_seed);
}

}  // namespace quorvane_py
