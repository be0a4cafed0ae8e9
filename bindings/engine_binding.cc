// VectorEngine: the Python handle of one ghnsw_mgr::VectorEngine, owned through a unique_ptr
// holder (deallocating the Python object runs the engine destructor, which discards a pending
// ingest). Arguments are converted with the GIL held; long engine work runs with it released;
// needs_rebuild, optimize_graph, close, destroy and the properties keep it. Builds go through
// run_build (build_progress.h), which runs them on a worker thread inside run_with_progress.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "bindings/build_progress.h"
#include "bindings/conversions.h"
#include "bindings/registrations.h"
#include "engine/allowed_ids.h"
#include "engine/segment_build.h"
#include "engine/vector_engine.h"

namespace quorvane_py {

namespace {

using ghnsw_mgr::VectorEngine;

// Params from the separate integers of the constructor, finalize and rebuild_compact: the low
// 32 bits of M and both ef values, all 64 bits of the seed; the hidden fields keep their
// defaults.
ghnsw::Params params_from(uint64_t M, uint64_t ef_construction, uint64_t ef_search, uint64_t seed) {
  ghnsw::Params params;
  params.M = static_cast<int32_t>(static_cast<uint32_t>(M));
  params.ef_construction = static_cast<int32_t>(static_cast<uint32_t>(ef_construction));
  params.ef_search = static_cast<int32_t>(static_cast<uint32_t>(ef_search));
  params.rng_seed = seed;
  return params;
}

// The row kinds by the names the package uses for them.
constexpr std::pair<const char*, ghnsw::RowForm> kStorages[] = {
    {"float32", ghnsw::RowForm::kFloat32},
    {"float16", ghnsw::RowForm::kFloat16},
    {"int8", ghnsw::RowForm::kInt8}};
constexpr std::pair<const char*, ghnsw::Metric> kMetrics[] = {{"l2", ghnsw::Metric::kL2},
                                                              {"ip", ghnsw::Metric::kIp}};

template <typename Value, std::size_t N>
Value named(const std::pair<const char*, Value> (&names)[N], const std::string& name,
            const char* what) {
  std::string known;
  for (const auto& [text, value] : names) {
    if (name == text) return value;
    known += std::string(known.empty() ? "" : ", ") + "'" + text + "'";
  }
  throw py::value_error(std::string(what) + " must be one of " + known + ", not '" + name + "'");
}
template <typename Value, std::size_t N>
const char* name_of(const std::pair<const char*, Value> (&names)[N], Value value) {
  for (const auto& [text, v] : names) {
    if (v == value) return text;
  }
  return "?";
}

std::unique_ptr<VectorEngine> make_engine(const std::string& index_path, uint64_t dim,
                                          float delta_ratio, uint64_t M, uint64_t ef_construction,
                                          uint64_t ef_search, uint64_t seed,
                                          const std::string& metric, const std::string& storage) {
  const ghnsw::Params params = params_from(M, ef_construction, ef_search, seed);
  const ghnsw::RowKind rows{named(kStorages, storage, "storage"),
                            named(kMetrics, metric, "metric")};
  py::gil_scoped_release release;
  return std::make_unique<VectorEngine>(index_path, dim, delta_ratio, params, rows);
}

void ingest(VectorEngine& engine, const std::string& external_id, const py::array& vec) {
  const Float32Array row = require_1d_float32(vec, "vec");
  if (static_cast<uint64_t>(row.shape(0)) != engine.dim()) {
    throw std::runtime_error("ingest: dimension mismatch");
  }
  py::gil_scoped_release release;
  engine.ingest(external_id, row.data());
}

void finalize(VectorEngine& engine, bool optimize, uint64_t M, uint64_t ef_construction,
              uint64_t ef_search, uint64_t seed) {
  const ghnsw::Params params = params_from(M, ef_construction, ef_search, seed);
  run_build([&] { engine.finalize(params, optimize); }, true);
}

// A None build_params reaches here as a null pointer and fails with an empty RuntimeError,
// as a None given for a class reference always has (pybind11 3 would make it a TypeError).
void build_from_file(VectorEngine& engine, const std::string& vectors_path,
                     const std::vector<std::string>& external_ids,
                     const ghnsw::Params* build_params) {
  if (build_params == nullptr) throw std::runtime_error("");
  const ghnsw::Params params = *build_params;  // a copy: the default object is shared
  run_build(
      [&] { engine.build_from_file(vectors_path, external_ids, params, ghnsw_mgr::kSpillBase); },
      true);
}

py::tuple delete_items(VectorEngine& engine, const std::vector<std::string>& external_ids,
                       bool return_not_found) {
  ghnsw_mgr::DeleteResult result;
  {
    py::gil_scoped_release release;
    result = engine.delete_items(external_ids);
  }
  if (!return_not_found) return py::make_tuple(result.count, py::none());
  return py::make_tuple(result.count, py::cast(result.not_found));
}

void rebuild_compact(VectorEngine& engine, uint64_t M, uint64_t ef_construction, uint64_t ef_search,
                     uint64_t seed) {
  const ghnsw::Params params = params_from(M, ef_construction, ef_search, seed);
  run_build([&] { engine.rebuild_compact(params, ghnsw_mgr::kSpillBase); }, true);
}

// The guard compact() holds while it installs: `factory()`, a context manager, entered and then
// exited once the install is done; none when `factory` is None. Called on the thread that runs
// the build, which takes the GIL for it.
VectorEngine::InstallGuard install_guard_of(const py::object& factory) {
  if (factory.is_none()) return {};
  return [factory]() -> std::shared_ptr<void> {
    const py::gil_scoped_acquire gil;
    auto entered = std::make_unique<py::object>(factory());
    entered->attr("__enter__")();
    return std::shared_ptr<void>(entered.release(), [](void* held) {
      const py::gil_scoped_acquire gil;
      const std::unique_ptr<py::object> manager(static_cast<py::object*>(held));
      try {
        manager->attr("__exit__")(py::none(), py::none(), py::none());
      } catch (py::error_already_set& error) {
        error.discard_as_unraisable("compact: leaving the install guard");
      }
    });
  };
}

bool compact(VectorEngine& engine, const py::object& install_guard) {
  const VectorEngine::InstallGuard guard = install_guard_of(install_guard);
  bool installed = false;
  run_build([&] { installed = engine.compact(guard); }, true);
  return installed;
}

// Keeps the GIL, as it always has, unless it runs with progress.
void optimize_graph(VectorEngine& engine) {
  run_build([&] { engine.optimize_graph(); }, false);
}

std::vector<std::string> search(VectorEngine& engine, const py::array& q, int32_t k, int32_t efs) {
  const Float32Array query = require_1d_float32(q, "q");
  if (static_cast<uint64_t>(query.shape(0)) != engine.dim()) {
    throw std::runtime_error("search: dimension mismatch");
  }
  py::gil_scoped_release release;
  return engine.search(query.data(), k, efs);
}

// The additions below work on whole arrays; each takes the GIL only to convert.

// A C-contiguous float32 copy (or view) of a 2-D array whose rows have the engine's dim.
Float32Array require_rows(const Float32Array& arr, const VectorEngine& engine, const char* what,
                          const char* mismatch) {
  if (arr.ndim() != 2) throw std::runtime_error(std::string(what) + " must be 2-D float32");
  if (static_cast<uint64_t>(arr.shape(1)) != engine.dim()) throw std::runtime_error(mismatch);
  return arr;
}

void ingest_batch(VectorEngine& engine, const std::vector<std::string>& external_ids,
                  const Float32Array& vecs) {
  const Float32Array rows =
      require_rows(vecs, engine, "ingest_batch: vecs", "ingest: dimension mismatch");
  if (static_cast<uint64_t>(rows.shape(0)) != external_ids.size()) {
    throw std::runtime_error("ingest_batch: " + std::to_string(external_ids.size()) + " ids for " +
                             std::to_string(rows.shape(0)) + " rows");
  }
  py::gil_scoped_release release;
  engine.ingest_rows(external_ids, rows.data());
}

// (ids, distances): an object array of str, None where a query found fewer than k rows, and a
// float32 array, +inf there; both of shape (number of queries, k), or (k,) for the one query of
// a 1-D array. Every slot of the new object array is written here (numpy leaves them null),
// which costs less than numpy.full's call.
py::tuple neighbors_to_arrays(const ghnsw_mgr::BatchNeighbors& found, py::ssize_t count,
                              bool one_query) {
  const py::ssize_t k = static_cast<py::ssize_t>(found.k);
  std::vector<py::ssize_t> shape{count, k};
  if (one_query) shape.erase(shape.begin());
  static const py::dtype object_dtype("O");
  py::array ids(object_dtype, shape);
  py::array_t<float> distances(shape);
  std::copy(found.distances.begin(), found.distances.end(), distances.mutable_data());
  auto** slots = static_cast<PyObject**>(ids.mutable_data());
  for (py::ssize_t q = 0; q < count; ++q) {
    for (py::ssize_t j = 0; j < k; ++j) {
      PyObject*& slot = slots[q * k + j];
      Py_XDECREF(slot);
      slot = j < static_cast<py::ssize_t>(found.found[q])
                 ? py::str(found.ids[q * k + j]).release().ptr()
                 : py::none().release().ptr();
    }
  }
  return py::make_tuple(std::move(ids), std::move(distances));
}

// Refuses a query holding NaN, an infinity or a value beyond +-1e16, as the package refuses such
// a row, with a ValueError naming the query's row.
void require_bounded_queries(const float* queries, uint64_t count, uint64_t dim) {
  for (uint64_t r = 0; r < count; ++r) {
    if (!ghnsw_mgr::all_bounded(queries + r * dim, dim)) {
      throw py::value_error("search: row " + std::to_string(r) +
                            " holds NaN, an infinity or a value beyond \u00b11e+16");
    }
  }
}

// The allow-list of search_batch: a prepared AllowedIds, or ids made into one for this call.
using Allowed = std::variant<std::shared_ptr<ghnsw_mgr::AllowedIds>, std::vector<std::string>>;

// The number of queries of search_batch: the rows of a 2-D array, or one for a 1-D array.
uint64_t query_count(const Float32Array& queries, const VectorEngine& engine) {
  if (queries.ndim() != 1 && queries.ndim() != 2) {
    throw std::runtime_error("search_batch: queries must be 1-D or 2-D float32");
  }
  if (static_cast<uint64_t>(queries.shape(queries.ndim() - 1)) != engine.dim()) {
    throw std::runtime_error("search: dimension mismatch");
  }
  return queries.ndim() == 1 ? 1 : static_cast<uint64_t>(queries.shape(0));
}

py::tuple search_batch(VectorEngine& engine, const Float32Array& queries, int32_t k, int32_t efs,
                       int32_t n_jobs, std::optional<Allowed> allowed) {
  const uint64_t count = query_count(queries, engine);
  if (efs < 1) throw std::invalid_argument("search_batch: efs must be at least 1");
  require_bounded_queries(queries.data(), count, engine.dim());
  ghnsw_mgr::BatchNeighbors found;
  {
    py::gil_scoped_release release;
    if (!allowed) {
      found = engine.search_rows(queries.data(), count, k, efs, n_jobs);
    } else {
      std::shared_ptr<ghnsw_mgr::AllowedIds>* prepared =
          std::get_if<std::shared_ptr<ghnsw_mgr::AllowedIds>>(&*allowed);
      const std::shared_ptr<ghnsw_mgr::AllowedIds> among =
          prepared != nullptr ? *prepared
                              : std::make_shared<ghnsw_mgr::AllowedIds>(
                                    std::get<std::vector<std::string>>(std::move(*allowed)));
      found = engine.search_rows_among(queries.data(), count, k, efs, n_jobs, *among);
    }
  }
  return neighbors_to_arrays(found, static_cast<py::ssize_t>(count), queries.ndim() == 1);
}

py::array_t<float> get_rows(VectorEngine& engine, const std::vector<std::string>& external_ids) {
  py::array_t<float> out({static_cast<py::ssize_t>(external_ids.size()),
                          static_cast<py::ssize_t>(engine.dim())});
  float* data = out.mutable_data();
  uint64_t missing = 0;
  {
    py::gil_scoped_release release;
    missing = engine.rows_of(external_ids, data);
  }
  if (missing < external_ids.size()) throw py::key_error(external_ids[missing]);
  return out;
}

py::dict counts(VectorEngine& engine) {
  ghnsw_mgr::VectorEngine::Counts counts;
  {
    py::gil_scoped_release release;
    counts = engine.counts();
  }
  const auto as_dict = [](const ghnsw_mgr::SegmentCounts& segment) {
    return py::dict(py::arg("alive") = segment.alive, py::arg("deleted") = segment.deleted,
                    py::arg("bytes") = segment.bytes);
  };
  return py::dict(py::arg("main") = as_dict(counts.main), py::arg("delta") = as_dict(counts.delta));
}

py::dict rerank_bytes(VectorEngine& engine) {
  ghnsw_mgr::VectorEngine::Counts counts;
  {
    py::gil_scoped_release release;
    counts = engine.counts();
  }
  return py::dict(py::arg("main") = counts.main.rerank_bytes,
                  py::arg("delta") = counts.delta.rerank_bytes);
}

// The alive ids of one snapshot, and with export_rows their rows as a float32 array.
py::tuple export_rows(VectorEngine& engine) {
  ghnsw_mgr::AliveRows alive;
  {
    py::gil_scoped_release release;
    alive = engine.alive_rows(true);
  }
  py::array_t<float> rows({static_cast<py::ssize_t>(alive.ids.size()),
                           static_cast<py::ssize_t>(engine.dim())});
  if (!alive.rows.empty()) {
    std::memcpy(rows.mutable_data(), alive.rows.data(), alive.rows.size() * sizeof(float));
  }
  return py::make_tuple(py::cast(alive.ids), rows);
}

std::vector<std::string> alive_ids(VectorEngine& engine) {
  py::gil_scoped_release release;
  return engine.alive_rows(false).ids;
}

}  // namespace

// The build parameters of the Python signatures: the engine's own (used by every build that
// passes M = 0), and rebuild_compact's, whose beam is narrower. HNSWParams() takes its defaults
// from ghnsw::Params itself.
constexpr uint64_t kEngineM = 16;
constexpr uint64_t kEngineEfConstruction = 200;
constexpr uint64_t kEfSearch = 64;
constexpr uint64_t kCompactEfConstruction = 16;

void register_engine(py::module_& m) {
  py::class_<VectorEngine, std::unique_ptr<VectorEngine>>(m, "VectorEngine")
      .def(py::init(&make_engine), py::arg("index_path"), py::arg("dim") = 0,
           py::arg("delta_ratio") = 0.1, py::arg("M") = kEngineM,
           py::arg("ef_construction") = kEngineEfConstruction, py::arg("ef_search") = kEfSearch,
           py::arg("seed") = 0, py::arg("metric") = "l2", py::arg("storage") = "float32")
      .def("init", &VectorEngine::init, py::arg("mode"), py::call_guard<py::gil_scoped_release>(),
           "Start incremental ingest. mode in ['build', 'insert', 'upsert']")
      .def("ingest", &ingest, py::arg("external_id"), py::arg("vec"),
           "Append one vector to the current ingest file")
      .def("finalize", &finalize, py::arg("optimize") = false, py::arg("M") = 0,
           py::arg("ef_construction") = 0, py::arg("ef_search") = 0, py::arg("seed") = 0,
           "Finalize ingest and build/insert/upsert depending on init(mode).")
      .def("build_from_file", &build_from_file, py::arg("vectors_path"), py::arg("external_ids"),
           py::arg_v("build_params", ghnsw::Params(), "HNSWParams()"),
           "Build from a vector file path.")
      .def("delete_items", &delete_items, py::arg("external_ids"),
           py::arg("return_not_found") = false, "Delete items by id.")
      .def("rebuild_compact", &rebuild_compact, py::arg("M") = kEngineM,
           py::arg("ef_construction") = kCompactEfConstruction, py::arg("ef_search") = kEfSearch,
           py::arg("seed") = 0,
           "Rebuild the index and clean up segments.")
      .def("compact", &compact, py::arg("install_guard") = py::none(),
           "Merge the delta and drop deleted rows while other writers go on; the writer lock is "
           "held only briefly, and install_guard() (a context manager) is held while the new "
           "main is installed. True when it was installed, False when the collection had no "
           "alive row or another writer replaced the main meanwhile")
      .def("search", &search, py::arg("q"), py::arg("k") = 10, py::arg("efs") = 64,
           "Search, and return external IDs")
      .def("needs_rebuild", &VectorEngine::needs_rebuild)
      .def("optimize_graph", &optimize_graph)
      .def("close", &VectorEngine::close)
      .def("destroy", &VectorEngine::destroy)
      .def_property_readonly("dim", &VectorEngine::dim)
      .def_property_readonly(
          "metric", [](const VectorEngine& e) { return name_of(kMetrics, e.rows().metric); },
          "The metric of every segment: 'l2' (squared L2) or 'ip' (1 - dot)")
      .def_property_readonly(
          "storage", [](const VectorEngine& e) { return name_of(kStorages, e.rows().form); },
          "The row form of every segment this engine builds: 'float32', 'float16' or 'int8'")
      .def_property_readonly("has_index", &VectorEngine::has_index)
      .def_property("build_jobs", &VectorEngine::build_jobs, &VectorEngine::set_build_jobs,
                    "Threads of every build (1: the sequential build; more: the batched build, "
                    "whose file is the same for any number above 1)")
      .def("run_with_progress", &run_with_progress, py::arg("op"), py::arg("callback"),
           "Run the build operation op(*args, **kwargs) with callback(done, total) every 100 ms; "
           "Ctrl-C cancels it and leaves the collection as it was")
      .def("ingest_batch", &ingest_batch, py::arg("external_ids"), py::arg("vecs"),
           "Append the rows of a 2-D array to the current ingest file, with one id per row")
      .def("search_batch", &search_batch, py::arg("queries"), py::arg("k") = 10,
           py::arg("efs") = 64, py::arg("n_jobs") = 1, py::arg("allowed") = py::none(),
           "Search every row of a 2-D array, or the one query of a 1-D array; return (ids, "
           "distances), each of shape (n, k), or (k,) for a 1-D array")
      .def("get_rows", &get_rows, py::arg("external_ids"),
           "The rows of these ids as a 2-D float32 array")
      .def("contains", &VectorEngine::contains, py::arg("external_ids"),
           py::call_guard<py::gil_scoped_release>(), "Whether each id has an alive row")
      .def("counts", &counts, "Rows alive and deleted, and bytes on disk, per segment")
      .def("rerank_bytes", &rerank_bytes,
           "Per segment, the bytes of its file that hold the float32 rows kept for re-ranking "
           "(0 for float32 rows): the part a search reads only to re-rank")
      .def("alive_ids", &alive_ids,
           "The ids of the alive rows of one snapshot, main then delta, each in row order")
      .def("export_rows", &export_rows,
           "(ids, rows): alive_ids() and their rows as a 2-D float32 array, from one snapshot")
      .def_property("auto_merge", &VectorEngine::auto_merge, &VectorEngine::set_auto_merge,
                    "Whether finalize may merge the delta into a new main (True, the default); "
                    "False keeps every finalize to the delta")
      .def("verify", &VectorEngine::verify, py::call_guard<py::gil_scoped_release>(),
           "One line per broken structural invariant of each loaded segment; empty when sound")
      .def_property("unit_rows", &VectorEngine::unit_rows, &VectorEngine::set_unit_rows,
                    "Whether rows and queries are scaled to unit length before they are stored "
                    "or searched (False, the default); a zero row or query is a ValueError");
}

}  // namespace quorvane_py
