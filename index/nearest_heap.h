// NearestRows: the kk nearest of the rows an exact scan offers it, as (distance, row) pairs.
//
// An equal distance never displaces the farthest pair held, so when rows are offered in
// increasing order, ties keep the earlier row (and NaN distances never enter a full heap), which
// is the answer of the plain scan that every exact k-NN answer of the system is defined by.
#pragma once

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

namespace ghnsw {

template <typename Row>
class NearestRows {
 public:
  explicit NearestRows(std::size_t kk) : kk_(kk) { heap_.reserve(kk); }

  std::size_t size() const { return heap_.size(); }
  bool full() const { return heap_.size() == kk_; }
  float top() const { return heap_.front().first; }

  void offer(float d, std::size_t row) {
    if (heap_.size() < kk_) {
      heap_.emplace_back(d, static_cast<Row>(row));
      std::push_heap(heap_.begin(), heap_.end());
    } else if (d < heap_.front().first) {
      std::pop_heap(heap_.begin(), heap_.end());
      heap_.back() = Pair(d, static_cast<Row>(row));
      std::push_heap(heap_.begin(), heap_.end());
    }
  }

  // Writes the size() pairs ascending and empties the heap.
  void drain(Row* out_rows, float* out_dist) {
    for (std::size_t pos = heap_.size(); pos-- > 0;) {
      std::pop_heap(heap_.begin(), heap_.end());
      out_rows[pos] = heap_.back().second;
      out_dist[pos] = heap_.back().first;
      heap_.pop_back();
    }
  }

 private:
  using Pair = std::pair<float, Row>;  // ordered lexicographically
  std::size_t kk_;
  std::vector<Pair> heap_;
};

}  // namespace ghnsw
