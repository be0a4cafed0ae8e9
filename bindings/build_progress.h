// Builds that report progress and stop on Ctrl-C.
//
// VectorEngine.run_with_progress(op, callback, *args, **kwargs) calls the engine method `op` (one
// of the operations that build a segment) with the given arguments, in a progress run: the
// engine's build reports to a BuildControl of the run, and run_build() below executes the engine
// call on a worker thread while the calling thread, holding the GIL between waits of 100 ms,
// calls callback(done, total) and checks for signals. An exception from the callback or a signal
// handler (KeyboardInterrupt on Ctrl-C) cancels the build; once the worker has stopped, the engine
// has undone the operation as after any failure, and the exception propagates. Outside a progress
// run, run_build() simply makes the call.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <string>

namespace quorvane_py {

// Runs `call`, engine work that touches no Python object: in a progress run (set up on this
// thread by run_with_progress, and used by one run_build only) as described above; otherwise
// right here, with the GIL released when `release_gil`.
void run_build(const std::function<void()>& call, bool release_gil);

// The binding of VectorEngine.run_with_progress; `self` is the engine.
pybind11::object run_with_progress(const pybind11::object& self, const std::string& op,
                                   const pybind11::object& callback, const pybind11::args& args,
                                   const pybind11::kwargs& kwargs);

}  // namespace quorvane_py
