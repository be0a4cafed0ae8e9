// Each register_* adds one group of entries to the module, in the order module.cc calls them.
#pragma once

#include <pybind11/pybind11.h>

namespace quorvane_py {

void register_distance_functions(pybind11::module_& m);  // l2_sqr, dot
void register_brute_knn(pybind11::module_& m);           // brute_knn_batch
void register_params(pybind11::module_& m);              // HNSWParams
void register_allowed_ids(pybind11::module_& m);         // AllowedIds
void register_engine(pybind11::module_& m);              // VectorEngine (after both above)
void register_fault_injection(pybind11::module_& m);     // _arm_fault, _disarm_fault (test hooks)
void register_file_errors(pybind11::module_& m);         // FileError

}  // namespace quorvane_py
