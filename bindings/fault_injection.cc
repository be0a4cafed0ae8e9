// Test-only hooks of the file-system fault injector (fs/io.h), for the fault sweep. They are
// private (underscore names), registered after every public entry, and not part of the API.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <stdexcept>
#include <string>

#include "bindings/registrations.h"
#include "fs/io.h"

namespace py = pybind11;

namespace quorvane_py {

namespace {

ghnsw::fs::FaultKind fault_kind(const std::string& kind) {
  if (kind == "nospace") return ghnsw::fs::FaultKind::kNoSpace;
  if (kind == "eio") return ghnsw::fs::FaultKind::kIoError;
  if (kind == "short") return ghnsw::fs::FaultKind::kShortCount;
  throw std::invalid_argument("_arm_fault: kind must be 'nospace', 'eio' or 'short', not '" +
                              kind + "'");
}

}  // namespace

void register_fault_injection(py::module_& m) {
  m.def(
      "_arm_fault",
      [](uint64_t n, const std::string& kind) { ghnsw::fs::arm_fault(n, fault_kind(kind)); },
      py::arg("n"), py::arg("kind"),
      "Test hook: fail the n-th file-system call from now on (0: count only)");
  m.def(
      "_disarm_fault",
      [] {
        const ghnsw::fs::FaultReport report = ghnsw::fs::disarm_fault();
        py::dict out;
        out["calls"] = report.calls;
        out["fired"] = report.fired;
        out["call"] = report.call;
        out["path"] = report.path;
        out["trace"] = report.trace;
        return out;
      },
      "Test hook: stop injecting; return {calls, fired, call, path, trace}");
}

}  // namespace quorvane_py
