// Index benchmark: builds one index over 100,000 clustered vectors of dim 128 (M 16,
// ef_construction 128), then measures queries/s and recall@10 over 1,000 queries for several ef,
// on one thread and on two, and the search thread's CPU time per query. Prints a markdown table
// and writes it to the given file.
//
//   index_bench [OUT.md] [--work DIR] [--reuse]
// --work keeps the vectors and index files in DIR (default: a temporary directory, removed);
// --reuse skips the build when DIR already holds the index (to compare search changes alone).
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/ann_data.h"
#include "index/graph_builder.h"
#include "index/index.h"

namespace {

constexpr uint64_t kBase = 100000, kQueries = 1000, kDim = 128;
constexpr uint32_t kK = 10, kClusters = 100;
constexpr uint64_t kSeed = 42;
constexpr float kSpread = 2.0f;
constexpr int kPasses = 3;  // each timing is the best of this many passes over all queries

// The first field of /proc/loadavg: how busy the shared machine was.
std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one_minute;
  in >> one_minute;
  return one_minute.empty() ? "unknown" : one_minute;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void write_file(const std::string& path, const std::vector<float>& rows) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(rows.data()),
            static_cast<std::streamsize>(rows.size() * sizeof(float)));
}

double build(const std::string& vectors_path, const std::string& index_path,
             const std::string& spill) {
  std::vector<std::string> ids;
  for (uint64_t i = 0; i < kBase; ++i) ids.push_back(std::to_string(i));
  ghnsw::Params params;
  params.M = 16;
  params.ef_construction = 128;
  const auto start = std::chrono::steady_clock::now();
  {
    ghnsw::GraphBuilder builder(vectors_path, ids, kDim, params, spill);
    for (uint64_t i = 0; i < kBase; ++i) builder.insert(i);
    builder.save(index_path);
  }
  const double took = seconds_since(start);
  return took;
}

// CPU time of the calling thread: unlike the wall clock, it leaves out the time the thread waited
// for a core, so it still compares on the shared machine (cache contention remains).
double thread_cpu_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// Best-of-kPasses thread CPU time per query, on this thread.
double cpu_per_query(const ghnsw::Index& index, const std::vector<float>& queries, uint32_t ef) {
  double best = 1e30;
  for (int pass = 0; pass < kPasses; ++pass) {
    const double start = thread_cpu_seconds();
    for (uint64_t q = 0; q < kQueries; ++q) {
      if (index.search(&queries[q * kDim], kK, ef).empty()) std::abort();
    }
    best = std::min(best, thread_cpu_seconds() - start);
  }
  return best / kQueries;
}

// Best-of-kPasses wall time to answer every query, split evenly over `threads` threads.
double time_queries(const ghnsw::Index& index, const std::vector<float>& queries, uint32_t ef,
                    unsigned threads) {
  double best = 1e30;
  for (int pass = 0; pass < kPasses; ++pass) {
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t) {
      pool.emplace_back([&, t] {
        for (uint64_t q = t; q < kQueries; q += threads) {
          const auto r = index.search(&queries[q * kDim], kK, ef);
          if (r.empty()) std::abort();
        }
      });
    }
    for (auto& th : pool) th.join();
    best = std::min(best, seconds_since(start));
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  std::string out_path = "bench/results/index_bench.md";
  std::string work;
  bool reuse = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--work" && i + 1 < argc) {
      work = argv[++i];
    } else if (arg == "--reuse") {
      reuse = true;
    } else {
      out_path = arg;
    }
  }
  const bool temporary = work.empty();
  if (temporary) {
    char tmpl[] = "/tmp/quorvane_bench_XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return 1;
    work = tmpl;
  }
  std::filesystem::create_directories(work);
  const std::string vectors_path = work + "/vectors.f32";
  const std::string index_path = work + "/index.ghnsw";

  const std::string load_before = load_average();
  std::fprintf(stderr, "generating %llu + %llu vectors of dim %llu\n",
               static_cast<unsigned long long>(kBase), static_cast<unsigned long long>(kQueries),
               static_cast<unsigned long long>(kDim));
  std::vector<float> all =
      ann_data::clustered_vectors(kBase + kQueries, kDim, kClusters, kSeed, kSpread);
  const std::vector<float> queries(all.begin() + kBase * kDim, all.end());
  all.resize(kBase * kDim);

  double build_seconds = -1;
  if (!(reuse && std::filesystem::exists(index_path))) {
    write_file(vectors_path, all);
    std::fprintf(stderr, "building\n");
    build_seconds = build(vectors_path, index_path, work + "/spill");
  }
  const uint64_t file_bytes = std::filesystem::file_size(index_path);

  std::fprintf(stderr, "exact neighbours\n");
  std::vector<std::vector<uint32_t>> truth(kQueries);
  {
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < 2; ++t) {
      pool.emplace_back([&, t] {
        for (uint64_t q = t; q < kQueries; q += 2) {
          truth[q] = ann_data::exact_knn(all, kDim, &queries[q * kDim], kK);
        }
      });
    }
    for (auto& th : pool) th.join();
  }

  const ghnsw::Index index(index_path, 0);
  std::ostringstream table;
  table << "| ef | recall@10 | QPS 1 thread | QPS 2 threads | CPU us/query 1 thread |\n"
        << "|---:|---:|---:|---:|---:|\n";
  for (const uint32_t ef : {16u, 32u, 64u, 128u, 256u}) {
    double recall = 0;
    for (uint64_t q = 0; q < kQueries; ++q) {
      const auto found = ann_data::top_k(index.search(&queries[q * kDim], kK, ef), kK);
      recall += ann_data::recall(found, truth[q]);
    }
    recall /= kQueries;
    const double qps1 = kQueries / time_queries(index, queries, ef, 1);
    const double qps2 = kQueries / time_queries(index, queries, ef, 2);
    const double cpu_us = 1e6 * cpu_per_query(index, queries, ef);
    char row[160];
    std::snprintf(row, sizeof(row), "| %u | %.4f | %.0f | %.0f | %.1f |\n", ef, recall, qps1, qps2,
                  cpu_us);
    table << row;
    std::fprintf(stderr, "%s", row);
  }

  std::ostringstream report;
  report << "# Index benchmark\n\n"
         << kBase << " clustered vectors (" << kClusters << " clusters, spread " << kSpread
         << ", seed " << kSeed << "), dim " << kDim << ", M 16, ef_construction 128; " << kQueries
         << " queries from the same distribution, k " << kK
         << ", exact neighbours by brute force with ghnsw::l2_sqr. QPS is the best of " << kPasses
         << " passes over all queries; two threads split the queries. CPU us/query is the best of "
         << kPasses << " passes of the search thread's CPU time, which leaves out waits for a core."
         << " Machine: "
         << std::thread::hardware_concurrency()
         << " cores, shared with other work while this ran (1-minute load average " << load_before
         << " at the start, " << load_average() << " at the end), so figures carry noise.\n\n";
  if (build_seconds >= 0) {
    char line[128];
    std::snprintf(line, sizeof(line), "Build (fit + insert + save, one thread): %.1f s\n\n",
                  build_seconds);
    report << line;
  } else {
    report << "Build: reused an index built earlier\n\n";
  }
  report << "Index file size: " << file_bytes << " bytes (" << file_bytes / (1024 * 1024)
         << " MiB)\n\n"
         << table.str();
  std::printf("%s", report.str().c_str());
  std::ofstream(out_path, std::ios::trunc) << report.str();
  if (temporary) std::filesystem::remove_all(work);
  return 0;
}
