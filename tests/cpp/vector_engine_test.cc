// The engine's file-changing paths on tiny collections: which segment each finalize path and
// maintenance call writes, what the files hold afterwards, what a reader sees of files replaced
// underneath it, and how install markers left by a killed writer are read and finished.
#include "engine/vector_engine.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/install_marker.h"
#include "fs/io.h"
#include "tests/cpp/test_util.h"

namespace ghnsw_mgr {
namespace {

using qvtest::TempDir;

constexpr uint64_t kDim = 4;
constexpr float kDeltaRatio = 0.1f;
// Build parameters with M = 0 select the engine's own.
const ghnsw::Params kEngineOwn{.M = 0};

ghnsw::Params small_params() {
  ghnsw::Params params;
  params.M = 8;
  params.ef_construction = 32;
  params.ef_search = 32;
  params.rng_seed = 3;
  return params;
}

// The row of id "<n>" in its version `version`: each version of a row is told apart by column 1.
std::vector<float> row_of(int n, int version) {
  return {static_cast<float>(n), static_cast<float>(version), 0.25f * static_cast<float>(n),
          -static_cast<float>(n % 7)};
}

std::vector<std::string> ids_of(const std::vector<int>& numbers) {
  std::vector<std::string> ids;
  for (const int n : numbers) ids.push_back(std::to_string(n));
  return ids;
}

std::vector<int> range(int first, int end) {
  std::vector<int> numbers;
  for (int n = first; n < end; ++n) numbers.push_back(n);
  return numbers;
}

// init(mode), the rows of `numbers` in `version`, finalize with the engine's parameters.
void ingest(VectorEngine& engine, const char* mode, const std::vector<int>& numbers, int version,
            bool optimize = false) {
  std::vector<float> rows;
  for (const int n : numbers) {
    const std::vector<float> row = row_of(n, version);
    rows.insert(rows.end(), row.begin(), row.end());
  }
  engine.init(mode);
  engine.ingest_rows(ids_of(numbers), rows.data());
  engine.finalize(kEngineOwn, optimize);
}

// The version of each id's alive row (-1 for an id without one).
std::vector<int> versions(VectorEngine& engine, const std::vector<int>& numbers) {
  std::vector<int> found;
  for (const std::string& id : ids_of(numbers)) {
    std::vector<float> row(kDim);
    found.push_back(engine.rows_of({id}, row.data()) == 1 ? static_cast<int>(row[1]) : -1);
  }
  return found;
}

std::set<std::string> file_names(const TempDir& dir) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    names.insert(entry.path().filename());
  }
  return names;
}

ino_t inode_of(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// (main alive, main deleted, delta alive) as an engine reads them.
struct Rows {
  uint64_t main_alive;
  uint64_t main_deleted;
  uint64_t delta_alive;
  bool operator==(const Rows&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Rows& rows) {
  return out << "{main " << rows.main_alive << " alive, " << rows.main_deleted
             << " deleted; delta " << rows.delta_alive << " alive}";
}

Rows rows_in(VectorEngine& engine) {
  const VectorEngine::Counts counts = engine.counts();
  return {counts.main.alive, counts.main.deleted, counts.delta.alive};
}

// A collection in a fresh directory, and an engine on it.
struct Collection {
  TempDir dir;
  std::string path = dir.file("col");
  VectorEngine engine{path, kDim, kDeltaRatio, small_params()};

  // A second engine on the same files, as another process would open them.
  VectorEngine other() const { return VectorEngine(path, kDim, kDeltaRatio, small_params()); }
  std::string main() const { return path + ".main"; }
  std::string delta() const { return path + ".delta"; }
};

// Each path writes the segment it should, and leaves exactly the collection's files: no
// temporary, spill, ingest or marker file. `main_kept`: the main file is the one the setup left.
TEST(VectorEngineTest, EachWritePathLeavesTheSegmentsItShould) {
  using Step = std::function<void(VectorEngine&)>;
  const Step build20 = [](VectorEngine& e) { ingest(e, "build", range(0, 20), 0); };
  struct Case {
    const char* name;
    Step setup;
    Step run;
    Rows rows;
    bool main_kept;
    std::vector<std::pair<int, int>> id_versions;  // (id, version of its alive row or -1)
  };
  const std::vector<Case> cases = {
      {"build replaces main and delta",
       [](VectorEngine& e) {
         ingest(e, "build", range(0, 20), 0);
         ingest(e, "insert", {20, 21}, 0);
       },
       [](VectorEngine& e) { ingest(e, "build", range(100, 105), 1); },
       {5, 0, 0}, false, {{0, -1}, {20, -1}, {104, 1}}},
      {"insert goes to a new delta", build20,
       [](VectorEngine& e) { ingest(e, "insert", {20, 21, 22}, 1); },
       {20, 0, 3}, true, {{0, 0}, {22, 1}}},
      {"insert merges into the delta",
       [](VectorEngine& e) {
         ingest(e, "build", range(0, 20), 0);
         ingest(e, "insert", {20}, 0);
       },
       [](VectorEngine& e) { ingest(e, "insert", {21}, 1); },
       {20, 0, 2}, true, {{20, 0}, {21, 1}}},
      {"insert past the ratio without optimize stays in the delta", build20,
       [](VectorEngine& e) { ingest(e, "insert", {20, 21, 22}, 1, false); },
       {20, 0, 3}, true, {{22, 1}}},
      {"insert past the ratio with optimize rebuilds the main", build20,
       [](VectorEngine& e) { ingest(e, "insert", {20, 21, 22}, 1, true); },
       {23, 0, 0}, false, {{0, 0}, {22, 1}}},
      {"insert within the ratio with optimize stays in the delta", build20,
       [](VectorEngine& e) { ingest(e, "insert", {20, 21}, 1, true); },
       {20, 0, 2}, true, {{21, 1}}},
      {"upsert flags the replaced main rows", build20,
       [](VectorEngine& e) { ingest(e, "upsert", {3, 4, 30}, 1); },
       {18, 2, 3}, true, {{2, 0}, {3, 1}, {4, 1}, {30, 1}}},
      {"upsert replaces a row of the delta",
       [](VectorEngine& e) {
         ingest(e, "build", range(0, 20), 0);
         ingest(e, "insert", {20, 21}, 0);
       },
       [](VectorEngine& e) { ingest(e, "upsert", {20}, 1); },
       {20, 0, 2}, true, {{20, 1}, {21, 0}}},
      {"upsert of every main row rebuilds",
       [](VectorEngine& e) { ingest(e, "build", range(0, 4), 0); },
       [](VectorEngine& e) { ingest(e, "upsert", range(0, 4), 1); },
       {4, 0, 0}, false, {{0, 1}, {3, 1}}},
      {"upsert of half the main rows rebuilds",
       [](VectorEngine& e) { ingest(e, "build", range(0, 4), 0); },
       [](VectorEngine& e) { ingest(e, "upsert", {0, 1}, 1); },
       {4, 0, 0}, false, {{0, 1}, {1, 1}, {2, 0}}},
      {"upsert past the ratio with optimize rebuilds", build20,
       [](VectorEngine& e) { ingest(e, "upsert", {0, 1, 2, 30}, 1, true); },
       {21, 0, 0}, false, {{0, 1}, {2, 1}, {3, 0}, {30, 1}}},
      {"optimize_graph rebuilds a delta past the ratio",
       [](VectorEngine& e) {
         ingest(e, "build", range(0, 20), 0);
         ingest(e, "insert", {20, 21, 22}, 1);
       },
       [](VectorEngine& e) { e.optimize_graph(); }, {23, 0, 0}, false, {{0, 0}, {22, 1}}},
      {"optimize_graph leaves a small delta",
       [](VectorEngine& e) {
         ingest(e, "build", range(0, 20), 0);
         ingest(e, "insert", {20}, 1);
       },
       [](VectorEngine& e) { e.optimize_graph(); }, {20, 0, 1}, true, {{20, 1}}},
      {"optimize_graph drops deleted rows",
       [](VectorEngine& e) {
         ingest(e, "build", range(0, 20), 0);
         e.delete_items(ids_of({1, 2}));
       },
       [](VectorEngine& e) { e.optimize_graph(); }, {18, 0, 0}, false, {{1, -1}, {3, 0}}},
      {"rebuild_compact keeps the delta's row of an id both hold",
       [](VectorEngine& e) {
         ingest(e, "build", range(0, 20), 0);
         ingest(e, "insert", {5, 20}, 1);
         e.delete_items(ids_of({6}));
       },
       [](VectorEngine& e) { e.rebuild_compact(kEngineOwn, kSpillBase); },
       {20, 0, 0}, false, {{5, 1}, {6, -1}, {20, 1}}},
      {"build_from_file replaces main and delta",
       [](VectorEngine& e) {
         ingest(e, "build", range(0, 20), 0);
         ingest(e, "insert", {20}, 0);
       },
       [](VectorEngine& e) {
         std::vector<float> rows;
         for (const int n : {50, 51, 52}) {
           const std::vector<float> row = row_of(n, 2);
           rows.insert(rows.end(), row.begin(), row.end());
         }
         const std::string vectors = e.spill_base() + ".vectors";
         qvtest::write_vectors(vectors, rows);
         e.build_from_file(vectors, ids_of({50, 51, 52}), kEngineOwn, kSpillBase);
       },
       {3, 0, 0}, false, {{0, -1}, {51, 2}}},
      {"delete_items promotes the delta over an emptied main",
       [](VectorEngine& e) {
         ingest(e, "build", range(0, 2), 0);
         ingest(e, "insert", {5, 6}, 1);
         e.delete_items(ids_of({0, 1}));
       },
       [](VectorEngine& e) { e.delete_items(ids_of({5})); }, {1, 1, 0}, false, {{6, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Collection col;
    c.setup(col.engine);
    const ino_t main_before = inode_of(col.main());
    c.run(col.engine);

    EXPECT_EQ(rows_in(col.engine), c.rows);
    VectorEngine reopened = col.other();
    EXPECT_EQ(rows_in(reopened), c.rows);
    EXPECT_EQ(inode_of(col.main()) == main_before, c.main_kept);
    std::set<std::string> expected = {"col.main", "col.lock"};
    if (c.rows.delta_alive > 0) expected.insert("col.delta");
    EXPECT_EQ(file_names(col.dir), expected);
    for (const auto& [id, version] : c.id_versions) {
      EXPECT_EQ(versions(reopened, {id}), std::vector<int>{version}) << "id " << id;
    }
  }
}

// A finalize whose build fails changes no segment file, flags nothing (an upsert's replaced rows
// stay alive), leaves no file of its own behind and discards the ingest.
TEST(VectorEngineTest, FailedFinalizeLeavesTheCollectionAsItWas) {
  struct Case {
    const char* name;
    const char* mode;
    std::vector<int> rows;
    bool optimize;
  };
  const std::vector<Case> cases = {
      {"build", "build", {1, 2, 1}, false},
      {"merge into the delta", "insert", {20}, false},
      {"upsert into the delta", "upsert", {3, 4, 3}, false},
      {"full rebuild", "insert", {21, 22, 21}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Collection col;
    ingest(col.engine, "build", range(0, 20), 0);
    ingest(col.engine, "insert", {20}, 0);
    const std::set<std::string> files = file_names(col.dir);
    const std::pair<ino_t, ino_t> segments = {inode_of(col.main()), inode_of(col.delta())};

    EXPECT_EQ(qvtest::error_of([&] { ingest(col.engine, c.mode, c.rows, 1, c.optimize); }),
              "duplicate external id: " + std::to_string(c.rows[0]));
    EXPECT_EQ(file_names(col.dir), files);
    EXPECT_EQ(std::make_pair(inode_of(col.main()), inode_of(col.delta())), segments);
    VectorEngine reopened = col.other();
    EXPECT_EQ(rows_in(reopened), (Rows{20, 0, 1}));
    EXPECT_EQ(versions(col.engine, {3, 20}), (std::vector<int>{0, 0}));
    const std::vector<float> row = row_of(1, 1);
    EXPECT_EQ(qvtest::error_of([&] { col.engine.ingest("1", row.data()); }),
              "ingest: call init() first");
  }
}

// A reader engine notices every file a writer engine replaces or flags, on its next call.
TEST(VectorEngineTest, ReaderFollowsFilesReplacedUnderneath) {
  Collection col;
  ingest(col.engine, "build", range(0, 20), 0);
  VectorEngine reader = col.other();
  ASSERT_EQ(rows_in(reader), (Rows{20, 0, 0}));
  struct Step {
    const char* name;
    std::function<void(VectorEngine&)> write;
    Rows rows;
  };
  const std::vector<Step> steps = {
      {"insert", [](VectorEngine& e) { ingest(e, "insert", {20, 21}, 1); }, {20, 0, 2}},
      {"delete", [](VectorEngine& e) { e.delete_items(ids_of({0, 20})); }, {19, 1, 1}},
      {"upsert", [](VectorEngine& e) { ingest(e, "upsert", {1}, 1); }, {18, 2, 2}},
      {"build", [](VectorEngine& e) { ingest(e, "build", range(0, 5), 2); }, {5, 0, 0}},
      {"destroy", [](VectorEngine& e) { e.destroy(); }, {0, 0, 0}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.write(col.engine);
    EXPECT_EQ(rows_in(reader), step.rows);
  }
  EXPECT_FALSE(reader.has_index());
  const std::vector<float> query = row_of(3, 2);
  EXPECT_TRUE(reader.search(query.data(), 5, 16).empty());
}

// A writer that replaces files, and a reader that follows, release the old ones off their own
// threads; they must still be closed (a file left open keeps its blocks on disk), and a closed
// engine holds none at once.
TEST(VectorEngineTest, SnapshotsReplacedByWritesAndReloadsCloseTheirFiles) {
  Collection col;
  // Descriptors on the collection's files once the releases in flight are done (at most 5 s).
  const auto settled = [&col](int expected) {
    int open = qvtest::open_fds_in(col.dir.path());
    for (int wait = 0; wait < 500 && open != expected; ++wait) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      open = qvtest::open_fds_in(col.dir.path());
    }
    return open;
  };
  ingest(col.engine, "build", range(0, 20), 0);
  ingest(col.engine, "insert", {99}, 0);
  EXPECT_EQ(settled(2), 2);  // the writer's engine maps main and delta
  {
    VectorEngine reader = col.other();
    for (int write = 0; write < 30; ++write) {
      ingest(col.engine, "insert", {100 + write}, 0);  // a new delta file each time
      ASSERT_EQ(rows_in(reader), (Rows{20, 0, static_cast<uint64_t>(write + 2)}));
    }
    // The reader maps main and delta too; every replaced delta is closed.
    EXPECT_EQ(settled(4), 4);
    reader.close();
    EXPECT_EQ(qvtest::open_fds_in(col.dir.path()), 2);  // at once
  }
}

// The state a writer killed between the two steps of an install leaves: the first step's file in
// place, its marker beside it. Readers read it as if the second step had happened; the next
// writer, under the lock, does that step and removes the marker. A marker naming a file that is
// not in place means nothing and is removed.
TEST(VectorEngineTest, LeftoverMarkersAreReadAsDoneAndFinishedByTheNextWriter) {
  enum class Marker { kStaleDelta, kUpsert, kHeldDelta, kDestroying };
  struct Case {
    const char* name;
    Marker marker;
    bool names_installed_file;
    Rows read;       // what a reader sees before any writer ran
    Rows finished;   // what the files hold once a writer ran
    std::vector<std::pair<int, int>> id_versions;  // read by the reader, before the writer
  };
  const std::vector<Case> cases = {
      {"new main installed, delta not yet removed", Marker::kStaleDelta, true, {20, 0, 0},
       {20, 0, 0}, {{3, 0}, {20, -1}}},
      {"stale-delta marker of another main", Marker::kStaleDelta, false, {20, 0, 3}, {20, 0, 3},
       {{3, 1}, {20, 1}}},
      {"upsert delta installed, main rows not yet flagged", Marker::kUpsert, true, {18, 2, 3},
       {18, 2, 3}, {{3, 1}, {4, 1}, {5, 0}}},
      {"upsert marker of another delta", Marker::kUpsert, false, {20, 0, 3}, {20, 0, 3},
       {{3, 1}, {4, 1}, {5, 0}}},
      {"compacted main installed, delta rows it holds not yet flagged", Marker::kHeldDelta, true,
       {20, 0, 1}, {20, 0, 1}, {{3, 0}, {4, 0}, {20, 1}}},
      {"held-delta marker of another main", Marker::kHeldDelta, false, {20, 0, 3}, {20, 0, 3},
       {{3, 1}, {4, 1}, {20, 1}}},
      {"destroy begun", Marker::kDestroying, true, {0, 0, 0}, {0, 0, 0}, {{3, -1}, {20, -1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Collection col;
    // Main rows 0..19; the delta holds 20 and newer rows of 3 and 4 (as an upsert would write).
    ingest(col.engine, "build", range(0, 20), 0);
    ingest(col.engine, "insert", {3, 4, 20}, 1);
    const std::string other_file = col.dir.file("other");
    qvtest::write_file(other_file, "x", 1);
    std::string marker_path;
    switch (c.marker) {
      case Marker::kStaleDelta:
        marker_path = col.path + ".delta.stale";
        write_install_marker(marker_path, c.names_installed_file ? col.main() : other_file, {});
        break;
      case Marker::kUpsert:
        marker_path = col.path + ".upsert.pending";
        write_install_marker(marker_path, c.names_installed_file ? col.delta() : other_file,
                             ids_of({3, 4}));
        break;
      case Marker::kHeldDelta:
        marker_path = col.path + ".delta.held";
        write_install_marker(marker_path, c.names_installed_file ? col.main() : other_file,
                             ids_of({3, 4}));
        break;
      case Marker::kDestroying:
        marker_path = col.path + ".destroying";
        qvtest::write_file(marker_path, "", 0);
        break;
    }
    ::unlink(other_file.c_str());

    VectorEngine reader = col.other();  // loads with the marker in place
    EXPECT_EQ(rows_in(reader), c.read);
    for (const auto& [id, version] : c.id_versions) {
      EXPECT_EQ(versions(reader, {id}), std::vector<int>{version}) << "id " << id;
    }
    // A search over every row answers from the same state: no row the marker hides comes back.
    const std::vector<float> query = row_of(20, 1);
    EXPECT_EQ(reader.search(query.data(), 30, 64).size(), c.read.main_alive + c.read.delta_alive);

    // The next writer finishes (or drops) what the marker records before its own work.
    if (c.read.main_alive == 0) {
      EXPECT_EQ(qvtest::error_of([&] { col.engine.delete_items({}); }),
                "No index loaded. Build first.");
    } else {
      col.engine.delete_items({});
    }
    EXPECT_FALSE(qvtest::exists(marker_path));
    VectorEngine reopened(col.path, kDim, kDeltaRatio, small_params());
    EXPECT_EQ(rows_in(reopened), c.finished);
    std::set<std::string> expected = {"col.lock"};
    if (c.finished.main_alive > 0) expected.insert("col.main");
    if (c.finished.delta_alive > 0) expected.insert("col.delta");
    EXPECT_EQ(file_names(col.dir), expected);
  }
}

// The flags set in a segment file and the count its header gives; both 0 without the file.
struct FlagCounts {
  uint64_t flagged = 0;
  uint64_t header = 0;
};

FlagCounts flag_counts(const std::string& path) {
  if (!qvtest::exists(path)) return {};
  const qvtest::FileView f(path);
  FlagCounts counts{0, f.h.deleted_count};
  for (uint64_t v = 0; v < f.h.n; ++v) counts.flagged += f.at<uint8_t>(f.layout().deleted(v));
  return counts;
}

// A delete that fails at any file call (the opening of the delta, a flag write, a sync, the
// promotion's rename) raises with every row alive as before, and the header counts agree with
// the flags; its retry then flags and counts every row, as a clean run does.
TEST(VectorEngineTest, FailedDeleteLeavesEveryRowAliveAndItsRetryCountsThem) {
  using Step = std::function<void(VectorEngine&)>;
  struct Case {
    const char* name;
    Step setup;
    std::vector<int> deleted;
    std::vector<int> checked;  // ids whose rows are compared
  };
  const std::vector<Case> cases = {
      {"main and delta",
       [](VectorEngine& e) {
         ingest(e, "build", range(0, 20), 0);
         ingest(e, "insert", {5, 20, 21}, 1);
       },
       {3, 5, 20, 7}, {3, 5, 7, 20, 21}},
      {"promotion of the delta",
       [](VectorEngine& e) {
         ingest(e, "build", range(0, 2), 0);
         ingest(e, "insert", {5, 6}, 1);
         e.delete_items(ids_of({0, 1}));
       },
       {5}, {0, 1, 5, 6}},
  };
  const auto check_counts = [](Collection& col, const std::string& name) {
    const VectorEngine::Counts counts = col.engine.counts();
    const FlagCounts main = flag_counts(col.main());
    const FlagCounts delta = flag_counts(col.delta());
    EXPECT_EQ(main.header, main.flagged) << name;
    EXPECT_EQ(delta.header, delta.flagged) << name;
    EXPECT_EQ(counts.main.deleted, main.flagged) << name;
    EXPECT_EQ(counts.delta.deleted, delta.flagged) << name;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Collection original;
    c.setup(original.engine);
    // Each run on a copy of the segment files, by an engine that has loaded nothing yet.
    const auto copy = [&original](Collection& col) {
      for (const char* suffix : {".main", ".delta"}) {
        if (qvtest::exists(original.path + suffix)) {
          std::filesystem::copy_file(original.path + suffix, col.path + suffix);
        }
      }
    };
    const std::vector<int> before = versions(original.engine, c.checked);
    std::vector<int> after;
    DeleteResult clean;
    std::map<ghnsw::fs::FaultKind, uint64_t> calls;
    for (const ghnsw::fs::FaultKind kind :
         {ghnsw::fs::FaultKind::kNoSpace, ghnsw::fs::FaultKind::kShortCount}) {
      Collection col;
      copy(col);
      ghnsw::fs::arm_fault(0, kind);
      clean = col.engine.delete_items(ids_of(c.deleted));
      calls[kind] = ghnsw::fs::disarm_fault().calls;
      after = versions(col.engine, c.checked);
    }
    for (const auto& [kind, count] : calls) {
      for (uint64_t n = 1; n <= count; ++n) {
        Collection col;
        copy(col);
        ghnsw::fs::arm_fault(n, kind);
        const std::string error =
            qvtest::error_of([&] { col.engine.delete_items(ids_of(c.deleted)); });
        const ghnsw::fs::FaultReport report = ghnsw::fs::disarm_fault();
        const std::string name = std::to_string(static_cast<int>(kind)) + "/" +
                                 std::to_string(n) + " " + report.call + " " + report.path;
        ASSERT_TRUE(report.fired) << name;
        if (error == "<no exception>") {
          EXPECT_EQ(versions(col.engine, c.checked), after) << name;
          continue;
        }
        EXPECT_EQ(versions(col.engine, c.checked), before) << name << ": " << error;
        VectorEngine fresh = col.other();
        EXPECT_EQ(versions(fresh, c.checked), before) << name;
        check_counts(col, name);
        const DeleteResult retry = col.engine.delete_items(ids_of(c.deleted));
        EXPECT_EQ(retry.count, clean.count) << name;
        EXPECT_EQ(versions(col.engine, c.checked), after) << name;
        check_counts(col, name);
      }
    }
  }
}

// needs_rebuild answers from one state: after a delete (of this engine or of another), the
// deleted rows are set against the rows alive after it, not against an earlier alive count.
TEST(VectorEngineTest, NeedsRebuildWeighsDeletionsAgainstTheRowsAliveAfterThem) {
  // 19 of 200: below a tenth of the rows alive before, above a tenth of the 181 alive after.
  for (const bool same_engine : {true, false}) {
    SCOPED_TRACE(same_engine ? "the deleting engine" : "another engine");
    Collection col;
    ingest(col.engine, "build", range(0, 200), 0);
    VectorEngine reader = col.other();
    VectorEngine& asked = same_engine ? col.engine : reader;
    EXPECT_FALSE(asked.needs_rebuild());
    col.engine.delete_items(ids_of(range(0, 19)));
    EXPECT_TRUE(asked.needs_rebuild());
    EXPECT_TRUE(asked.needs_rebuild());
  }
}

// A segment file rewritten in place (the same inode: a backup copied back with cp) is not read
// through the mapping of the file it replaced: one of another size, or of the same size with
// another header, is loaded afresh by a reader and by the writer's reload.
TEST(VectorEngineTest, SegmentRewrittenInPlaceIsLoadedAfresh) {
  struct Case {
    const char* name;
    int rows;  // rows of the collection before its main is overwritten (with 20 other rows)
  };
  for (const Case& c : {Case{"smaller file", 200}, Case{"same size, other header", 20}}) {
    for (const bool writer : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (writer ? ", writer" : ", reader"));
      Collection backup;
      ingest(backup.engine, "build", range(1000, 1020), 3);
      Collection col;
      ingest(col.engine, "build", range(0, c.rows), 0);
      VectorEngine reader = col.other();
      ASSERT_EQ(versions(reader, {0, 1000}), (std::vector<int>{0, -1}));
      const std::vector<uint8_t> bytes = qvtest::read_file(backup.main());
      const uint64_t size = std::filesystem::file_size(col.main());
      ASSERT_TRUE(c.rows > 20 ? bytes.size() < size : bytes.size() == size);
      const ino_t inode = inode_of(col.main());
      qvtest::write_file(col.main(), bytes);  // truncates and writes the same file
      ASSERT_EQ(inode_of(col.main()), inode);

      VectorEngine& engine = writer ? col.engine : reader;
      if (writer) engine.delete_items(ids_of({1001}));
      EXPECT_EQ(rows_in(engine), (Rows{writer ? 19u : 20u, writer ? 1u : 0u, 0}));
      EXPECT_EQ(versions(engine, {0, 1000, 1001, 1019}), (std::vector<int>{-1, 3, writer ? -1 : 3, 3}));
    }
  }
}

// A segment the engine serves has external ids and deleted flags: a file without either block
// (which the index itself loads) is refused when the engine loads it.
TEST(VectorEngineTest, SegmentWithoutIdsOrFlagsIsRefused) {
  struct Case {
    const char* name;
    std::function<void(qvtest::FileView&)> strip;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"no ids",
       [](qvtest::FileView& f) { f.h.extid_offsets_off = f.h.extid_data_off = 0; },
       "segment load: <path>: no external-id block"},
      {"no flags", [](qvtest::FileView& f) { f.h.deleted_off = 0; },
       "segment load: <path>: no deleted-flag block"},
  };
  for (const Case& c : cases) {
    for (const char* segment : {"main", "delta"}) {
      SCOPED_TRACE(std::string(c.name) + " in the " + segment);
      Collection col;
      ingest(col.engine, "build", range(0, 20), 0);
      const std::string path = col.path + "." + segment;
      if (std::string(segment) == "delta") ingest(col.engine, "insert", {20, 21}, 0);
      qvtest::mutated_copy(path, path + ".stripped", c.strip);
      ASSERT_NO_THROW(ghnsw::Index(path + ".stripped", 0));
      ASSERT_EQ(::rename((path + ".stripped").c_str(), path.c_str()), 0);
      EXPECT_EQ(qvtest::error_of([&] { col.other(); }), qvtest::at_path(c.message, path));
      const std::vector<float> query = row_of(20, 0);
      EXPECT_EQ(qvtest::error_of([&] { col.engine.search_rows(query.data(), 1, 5, 16, 1); }),
                qvtest::at_path(c.message, path));
    }
  }
}

// Every build spills beside the collection, under one base derived from the path.
TEST(VectorEngineTest, SpillFilesGoBesideTheCollection) {
  const TempDir dir;
  struct Case {
    std::string index_path;
    std::string spill_base;
  };
  for (const Case& c : {Case{dir.file("col"), dir.file("quorvanetmp")},
                        Case{"col-without-directory", "quorvanetmp"}}) {
    const VectorEngine engine(c.index_path, kDim, kDeltaRatio, small_params());
    EXPECT_EQ(engine.spill_base(), c.spill_base);
  }
  VectorEngine engine(dir.file("col"), kDim, kDeltaRatio, small_params());
  EXPECT_EQ(qvtest::error_of([&] { engine.rebuild_compact(small_params(), "elsewhere"); }),
            "rebuild_compact: spill base must be \"quorvanetmp\", not \"elsewhere\"");
}

}  // namespace
}  // namespace ghnsw_mgr

namespace ghnsw_mgr {
namespace {

// Every alive id, and whether one came twice (an id with two alive rows reads wrong).
std::pair<std::set<std::string>, bool> alive_ids(VectorEngine& engine) {
  const std::vector<std::string> ids = engine.alive_rows(false).ids;
  const std::set<std::string> unique(ids.begin(), ids.end());
  return {unique, unique.size() != ids.size()};
}

// compact() while other writers go on: `meanwhile` runs (through another engine, as another
// process would) after the new main is built from the snapshot and before it is installed.
// The collection must then read as `meanwhile` left it, with the rows it held carried over at
// their cost: rows it added or replaced stay in the delta, the delta rows the new main holds are
// flagged there, and the new main's rows that were deleted or replaced meanwhile are flagged.
TEST(VectorEngineTest, CompactCarriesOverTheWritesMadeWhileItBuilt) {
  using Step = std::function<void(VectorEngine&)>;
  struct Case {
    const char* name;
    Step meanwhile;
    bool installed;
    VectorEngine::Counts counts;  // alive and deleted rows per segment (bytes not compared)
    std::vector<std::pair<int, int>> id_versions;
  };
  const auto counts = [](uint64_t main_alive, uint64_t main_deleted, uint64_t delta_alive,
                         uint64_t delta_deleted) {
    VectorEngine::Counts c;
    c.main = {main_alive, main_deleted, 0};
    c.delta = {delta_alive, delta_deleted, 0};
    return c;
  };
  // Before: main 0..19 (1 deleted), delta 20..24 (22 deleted) and a newer row of 5.
  const std::vector<Case> cases = {
      {"nothing changed", [](VectorEngine&) {}, true, counts(23, 0, 0, 0),
       {{1, -1}, {5, 1}, {22, -1}, {24, 0}}},
      // The insert continues the delta, flagged row 22 and all; the new main holds the 5 alive.
      {"rows added", [](VectorEngine& e) { ingest(e, "insert", {30, 31}, 2); }, true,
       counts(23, 0, 2, 6), {{5, 1}, {24, 0}, {30, 2}, {31, 2}}},
      {"rows of the main and of the delta upserted",
       [](VectorEngine& e) { ingest(e, "upsert", {3, 21}, 2); }, true, counts(21, 2, 2, 4),
       {{3, 2}, {4, 0}, {21, 2}, {23, 0}}},
      {"upserted with the same vector", [](VectorEngine& e) { ingest(e, "upsert", {6}, 0); },
       true, counts(23, 0, 0, 0), {{6, 0}, {7, 0}}},
      {"rows of the main and of the delta deleted",
       [](VectorEngine& e) { e.delete_items(ids_of({7, 23})); }, true, counts(21, 2, 0, 0),
       {{7, -1}, {23, -1}, {8, 0}, {24, 0}}},
      {"deleted, then added again",
       [](VectorEngine& e) {
         e.delete_items(ids_of({9, 20}));
         ingest(e, "insert", {9, 20}, 3);
       },
       true, counts(21, 2, 2, 4), {{9, 3}, {20, 3}, {10, 0}}},
      {"main replaced by a build",
       [](VectorEngine& e) { ingest(e, "build", range(100, 103), 4); }, false,
       counts(3, 0, 0, 0), {{0, -1}, {101, 4}}},
      {"main replaced by a rebuild",
       [](VectorEngine& e) {
         ingest(e, "insert", {40}, 2);
         e.rebuild_compact(kEngineOwn, kSpillBase);
       },
       false, counts(24, 0, 0, 0), {{5, 1}, {40, 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Collection col;
    ingest(col.engine, "build", range(0, 20), 0);
    ingest(col.engine, "insert", {20, 21, 22, 23, 24}, 0);
    ingest(col.engine, "upsert", {5}, 1);
    col.engine.delete_items(ids_of({1, 22}));
    VectorEngine other = col.other();
    bool guarded = false;
    const bool installed = col.engine.compact([&]() -> std::shared_ptr<void> {
      c.meanwhile(other);
      guarded = true;
      return nullptr;
    });
    EXPECT_TRUE(guarded);
    EXPECT_EQ(installed, c.installed);
    VectorEngine reopened = col.other();
    for (VectorEngine* engine : {&col.engine, &reopened}) {
      const VectorEngine::Counts got = engine->counts();
      EXPECT_EQ((Rows{got.main.alive, got.main.deleted, got.delta.alive}),
                (Rows{c.counts.main.alive, c.counts.main.deleted, c.counts.delta.alive}));
      EXPECT_EQ(got.delta.deleted, c.counts.delta.deleted);
      const auto [ids, twice] = alive_ids(*engine);
      EXPECT_FALSE(twice);
      EXPECT_EQ(ids.size(), c.counts.main.alive + c.counts.delta.alive);
      for (const auto& [id, version] : c.id_versions) {
        EXPECT_EQ(versions(*engine, {id}), std::vector<int>{version}) << "id " << id;
      }
    }
    std::set<std::string> expected = {"col.main", "col.lock"};
    if (c.counts.delta.alive + c.counts.delta.deleted > 0) expected.insert("col.delta");
    EXPECT_EQ(file_names(col.dir), expected);
    // The compacting engine writes on: it flags rows in the files now in place.
    const int alive = std::find_if(c.id_versions.begin(), c.id_versions.end(), [](auto pair) {
                        return pair.second >= 0;
                      })->first;
    EXPECT_EQ(col.engine.delete_items(ids_of({alive})).count, 1u);
    EXPECT_EQ(versions(reopened, {alive}), std::vector<int>{-1});
  }
}

// A snapshot without an alive row gives nothing to build (the package destroys such a collection).
TEST(VectorEngineTest, CompactionWithAnEmptySnapshotInstallsNothing) {
  Collection col;
  ingest(col.engine, "build", range(0, 3), 0);
  col.engine.delete_items(ids_of({0, 1, 2}));
  EXPECT_FALSE(col.engine.compact());
  EXPECT_EQ(rows_in(col.engine), (Rows{0, 3, 0}));
}

}  // namespace
}  // namespace ghnsw_mgr
