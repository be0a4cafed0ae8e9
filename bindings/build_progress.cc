#include "bindings/build_progress.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

#include "engine/vector_engine.h"
#include "fs/background_work.h"
#include "index/build_control.h"

namespace py = pybind11;

namespace quorvane_py {

namespace {

struct ProgressRun {
  ghnsw::BuildControl control;
  py::object callback;  // callback(done, total), or None
};

// The run that the next run_build on this thread belongs to.
thread_local ProgressRun* t_run = nullptr;

constexpr auto kPollInterval = std::chrono::milliseconds(100);

// `call` on a worker thread, reported and cancelled from this one (which holds the GIL).
void run_watched(ProgressRun& run, const std::function<void()>& call) {
  std::mutex mutex;
  std::condition_variable finished_cv;
  bool finished = false;
  std::exception_ptr error;
  // The worker (and the build threads it starts, which inherit its mask) takes no signal: a
  // Ctrl-C must reach this thread, which turns it into a cancellation at once, instead of landing
  // on a build thread, where it would only be noticed at the next poll.
  std::thread worker = ghnsw::fs::thread_without_signals([&] {
    try {
      call();
    } catch (...) {
      error = std::current_exception();
    }
    const std::lock_guard<std::mutex> lock(mutex);
    finished = true;
    finished_cv.notify_all();
  });
  const auto report = [&run] {
    if (!run.callback.is_none()) {
      run.callback(run.control.done.load(), run.control.total.load());
    }
  };
  try {
    for (bool done = false; !done;) {
      report();
      if (PyErr_CheckSignals() != 0) throw py::error_already_set();
      const py::gil_scoped_release release;
      std::unique_lock<std::mutex> lock(mutex);
      done = finished_cv.wait_for(lock, kPollInterval, [&] { return finished; });
    }
  } catch (...) {
    run.control.cancel = true;
    {
      const py::gil_scoped_release release;
      worker.join();
    }
    throw;
  }
  worker.join();
  if (error) std::rethrow_exception(error);
  report();
}

}  // namespace

void run_build(const std::function<void()>& call, bool release_gil) {
  ProgressRun* const run = std::exchange(t_run, nullptr);
  if (run != nullptr) {
    run_watched(*run, call);
  } else if (release_gil) {
    const py::gil_scoped_release release;
    call();
  } else {
    call();
  }
}

py::object run_with_progress(const py::object& self, const std::string& op,
                             const py::object& callback, const py::args& args,
                             const py::kwargs& kwargs) {
  if (op != "finalize" && op != "rebuild_compact" && op != "optimize_graph" &&
      op != "build_from_file" && op != "compact") {
    throw py::value_error("run_with_progress: '" + op +
                          "' is not finalize, rebuild_compact, optimize_graph, build_from_file "
                          "or compact");
  }
  if (!callback.is_none() && !PyCallable_Check(callback.ptr())) {
    throw py::type_error("run_with_progress: callback must be callable or None");
  }
  auto& engine = self.cast<ghnsw_mgr::VectorEngine&>();
  ProgressRun run{{}, callback};
  // Both are cleared however the call ends, also when its arguments are refused before it builds.
  struct Reset {
    ghnsw_mgr::VectorEngine& engine;
    ~Reset() {
      engine.set_build_control(nullptr);
      t_run = nullptr;
    }
  } reset{engine};
  engine.set_build_control(&run.control);
  t_run = &run;
  return self.attr(op.c_str())(*args, **kwargs);
}

}  // namespace quorvane_py
