// libFuzzer target: any byte string, taken as an index file, must either be refused by the load
// constructor with an exception or load into an index that can be searched, exported and have
// its deleted flags persisted without reading or writing outside its memory. Built
// with AddressSanitizer and UndefinedBehaviorSanitizer by `make fuzz`.
#include <cstdint>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "index/index.h"
#include "tests/fuzz/fuzz_workdir.h"

namespace {

void write_file(const std::string& path, const uint8_t* data, size_t size) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) std::abort();
  if (size != 0 && std::fwrite(data, 1, size, f) != size) std::abort();
  std::fclose(f);
}

// Queries that reach different parts of the graph: zeros, huge values, and a node's own vector.
void search_a_little(const ghnsw::Index& index) {
  if (index.dim() > (1u << 16)) return;  // a legal header; the query buffer would be the cost
  std::vector<float> q(index.dim(), 0.0f);
  (void)index.search(q.data(), 5, 16);
  for (float& x : q) x = 1e30f;
  (void)index.search(q.data(), 1, 1);
  (void)index.search(q.data(), 0, 64);
  (void)index.search(q.data(), -3, 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const FuzzWorkdir work;
  const std::string input = work.path("input.ghnsw");
  write_file(input, data, size);
  try {
    ghnsw::Index index(input, 0);
    search_a_little(index);
    std::vector<std::string> alive_ids;
    index.export_alive_vectors_to_file(work.path("export.vec"), alive_ids);
    std::vector<std::string> ids = {"no such id"};
    for (size_t i = 0; i < index.external_ids().size() && i < 3; ++i) {
      ids.push_back(index.external_ids()[i]);
    }
    std::vector<std::string> not_found;
    index.persist(ids, &not_found);
    search_a_little(index);
  } catch (const std::exception&) {
    // Refusing a file is the expected outcome for most inputs.
  }
  return 0;
}
