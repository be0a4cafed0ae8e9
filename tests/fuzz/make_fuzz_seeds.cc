// Writes a seed corpus of small valid index files for the load fuzzer: a few sizes, dimensions
// and degrees, with and without upper levels, deleted flags and empty ids, in every row form and
// metric (version 1 and version 2 headers).
//   make_fuzz_seeds OUTPUT_DIR
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "index/graph_builder.h"
#include "index/index.h"

namespace {

struct Seed {
  int n;
  int dim;
  int M;
  int deleted;  // delete the first `deleted` ids after saving
  ghnsw::RowKind kind;
};

void make_seed(const std::string& dir, const Seed& s, int number) {
  const std::string vectors = dir + "/vectors.tmp";
  std::mt19937 rng(number);
  std::normal_distribution<float> normal;
  {
    FILE* f = std::fopen(vectors.c_str(), "wb");
    for (int i = 0; i < s.n * s.dim; ++i) {
      const float x = normal(rng);
      std::fwrite(&x, sizeof x, 1, f);
    }
    std::fclose(f);
  }
  std::vector<std::string> ids;
  for (int i = 0; i < s.n; ++i) ids.push_back(i == 1 ? "" : "id" + std::to_string(i));
  ghnsw::Params params;
  params.M = s.M;
  params.ef_construction = 16;
  const std::string out = dir + "/seed" + std::to_string(number) + ".ghnsw";
  const std::string spill = dir + "/spill";
  {
    ghnsw::GraphBuilder built(vectors, ids, s.dim, params, spill, nullptr, s.kind);
    for (int i = 0; i < s.n; ++i) built.insert(i);
    built.save(out);
  }
  std::filesystem::remove(vectors);
  if (s.deleted > 0) {
    ghnsw::Index loaded(out, 0);
    loaded.persist(std::vector<std::string>(ids.begin(), ids.begin() + s.deleted), nullptr);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT_DIR\n", argv[0]);
    return 2;
  }
  std::filesystem::create_directories(argv[1]);
  using ghnsw::Metric;
  using ghnsw::RowForm;
  const Seed seeds[] = {{1, 1, 2, 0, {}},
                        {2, 3, 2, 1, {}},
                        {7, 4, 2, 0, {}},
                        {20, 2, 3, 5, {}},
                        {40, 8, 4, 3, {}},
                        {60, 3, 2, 60, {}},
                        {1, 2, 2, 0, {RowForm::kInt8, Metric::kL2}},
                        {9, 5, 2, 2, {RowForm::kInt8, Metric::kIp}},
                        {7, 4, 3, 0, {RowForm::kFloat16, Metric::kL2}},
                        {12, 3, 2, 1, {RowForm::kFloat16, Metric::kIp}},
                        {8, 6, 2, 0, {RowForm::kFloat32, Metric::kIp}}};
  int number = 0;
  for (const Seed& s : seeds) make_seed(argv[1], s, number++);
  return 0;
}
