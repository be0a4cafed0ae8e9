// _quorvane.FileError: the RuntimeError the engine raises about a file, with the error number and
// the path as attributes (errno, filename; strerror is the system's text for the number), so that
// the package can raise the OSError subclass that fits (FileNotFoundError, PermissionError, ...)
// while the message stays the engine's own. Every other error keeps pybind11's translation.
#include <Python.h>

#include <cstring>
#include <exception>

#include "bindings/registrations.h"
#include "fs/io.h"

namespace py = pybind11;

namespace quorvane_py {

void register_file_errors(py::module_& m) {
  // Made once per process; the module refuses sub-interpreters, so one type serves every import.
  static PyObject* const type = PyErr_NewExceptionWithDoc(
      "_quorvane.FileError",
      "RuntimeError about a file: errno, strerror and filename say which error and which file",
      PyExc_RuntimeError, nullptr);
  if (type == nullptr) throw py::error_already_set();
  m.add_object("FileError", py::handle(type));
  py::register_exception_translator([](std::exception_ptr thrown) {
    try {
      if (thrown) std::rethrow_exception(thrown);
    } catch (const ghnsw::fs::FileError& e) {
      py::object error = py::reinterpret_borrow<py::object>(type)(e.what());
      error.attr("errno") = e.error_number();
      error.attr("strerror") = std::strerror(e.error_number());
      // File names are bytes to the OS: decoded the way os.fsdecode does, so any name round-trips.
      error.attr("filename") =
          py::reinterpret_steal<py::object>(PyUnicode_DecodeFSDefault(e.path().c_str()));
      PyErr_SetObject(type, error.ptr());
    }
  });
}

}  // namespace quorvane_py
