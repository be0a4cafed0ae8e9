// Synthetic ANN data for tests and benchmarks: clustered float32 vectors, exact k nearest
// neighbours under the squared-L2 kernel, and recall. Header-only; deterministic for a given seed
// with the same standard library.
#pragma once

#include <algorithm>
#include <cstdint>
#include <random>
#include <utility>
#include <vector>

#include "index/distance.h"

namespace ann_data {

// n row-major vectors of `dim` floats around `clusters` centres drawn uniformly in [-10, 10)^dim,
// each coordinate offset by N(0, spread^2).
inline std::vector<float> clustered_vectors(uint64_t n, uint64_t dim, uint32_t clusters,
                                            uint64_t seed, float spread = 1.0f) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<float> centre_coord(-10.0f, 10.0f);
  std::normal_distribution<float> noise(0.0f, spread);
  std::vector<float> centres(static_cast<size_t>(clusters) * dim);
  for (float& c : centres) c = centre_coord(rng);
  std::uniform_int_distribution<uint32_t> pick(0, clusters - 1);
  std::vector<float> out(n * dim);
  for (uint64_t i = 0; i < n; ++i) {
    const float* centre = &centres[static_cast<size_t>(pick(rng)) * dim];
    for (uint64_t j = 0; j < dim; ++j) out[i * dim + j] = centre[j] + noise(rng);
  }
  return out;
}

// Ids of the k nearest rows of `base` to `query` by ghnsw::l2_sqr, ties broken by smaller id.
inline std::vector<uint32_t> exact_knn(const std::vector<float>& base, uint64_t dim,
                                       const float* query, uint32_t k) {
  const uint64_t n = base.size() / dim;
  std::vector<std::pair<float, uint32_t>> all(n);
  for (uint64_t i = 0; i < n; ++i) {
    all[i] = {ghnsw::l2_sqr(query, &base[i * dim], dim), static_cast<uint32_t>(i)};
  }
  const uint64_t take = std::min<uint64_t>(k, n);
  std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(take), all.end());
  std::vector<uint32_t> ids(take);
  for (uint64_t i = 0; i < take; ++i) ids[i] = all[i].second;
  return ids;
}

// |found ∩ truth| / |truth|.
inline double recall(const std::vector<uint32_t>& found, const std::vector<uint32_t>& truth) {
  if (truth.empty()) return 1.0;
  size_t hits = 0;
  for (const uint32_t t : truth) hits += std::count(found.begin(), found.end(), t) > 0 ? 1 : 0;
  return static_cast<double>(hits) / static_cast<double>(truth.size());
}

// The k nearest node ids of a search result (pairs in any order), ties by smaller id.
inline std::vector<uint32_t> top_k(std::vector<std::pair<float, uint32_t>> pairs, uint32_t k) {
  std::sort(pairs.begin(), pairs.end());
  if (pairs.size() > k) pairs.resize(k);
  std::vector<uint32_t> ids;
  for (const auto& p : pairs) ids.push_back(p.second);
  return ids;
}

}  // namespace ann_data
