// AllowedIds: a set of ids made once, that VectorEngine.search_batch may be limited to any number
// of times, from any thread, while the collection changes (engine/allowed_ids.h). Held through a
// shared_ptr, so a search keeps the set alive while it runs without the GIL.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bindings/conversions.h"
#include "bindings/registrations.h"
#include "engine/allowed_ids.h"

namespace quorvane_py {

void register_allowed_ids(py::module_& m) {
  py::class_<ghnsw_mgr::AllowedIds, std::shared_ptr<ghnsw_mgr::AllowedIds>>(m, "AllowedIds")
      .def(py::init([](std::vector<std::string> ids) {
             return std::make_shared<ghnsw_mgr::AllowedIds>(std::move(ids));
           }),
           py::arg("ids"), "A set of ids that searches may be limited to, made once")
      .def("changed", &ghnsw_mgr::AllowedIds::changed, py::arg("added"), py::arg("removed"),
           "This set with the ids `added` in it and `removed` out of it (lists that share no\n"
           "id), or None when that is this set; it takes over the lookups of this set's ids in\n"
           "each segment file it met, with those ids changed");
}

}  // namespace quorvane_py
