// Shared fixture pieces for the C++ tests: a temporary directory, file helpers, a one-call
// build -> save of a small index, and a read-only view of a saved index file's blocks.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/ann_data.h"
#include "index/graph_builder.h"
#include "index/index.h"
#include "index/index_layout.h"

namespace qvtest {

// A fresh directory under /tmp, removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/quorvane_test_XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline void write_file(const std::string& path, const void* data, size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
  if (!out) throw std::runtime_error("write_file failed: " + path);
}
inline void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
  write_file(path, bytes.data(), bytes.size());
}
inline void write_vectors(const std::string& path, const std::vector<float>& rows) {
  write_file(path, rows.data(), rows.size() * sizeof(float));
}
inline std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("read_file failed: " + path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
inline bool exists(const std::string& path) {
  return std::filesystem::exists(path);
}

inline std::vector<std::string> make_ids(uint64_t n, const std::string& prefix = "id") {
  std::vector<std::string> ids;
  for (uint64_t i = 0; i < n; ++i) ids.push_back(prefix + std::to_string(i));
  return ids;
}

// what() of the std::exception that f throws, or "<no exception>".
inline std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no exception>";
}

// `text` with every "<path>" replaced by `path`: an expected message that names a file.
inline std::string at_path(std::string text, const std::string& path) {
  const std::string mark = "<path>";
  for (size_t at; (at = text.find(mark)) != std::string::npos;) text.replace(at, mark.size(), path);
  return text;
}

// Open descriptors of this process, to show that failures leave none behind.
inline int open_fd_count() {
  int count = 0;
  DIR* dir = ::opendir("/proc/self/fd");
  while (::readdir(dir) != nullptr) ++count;
  ::closedir(dir);
  return count;
}

// Open descriptors of this process that name a file in `dir`: unlike the count above, not moved
// by what other tests' threads still close, or by what a sanitizer's runtime opens.
inline int open_fds_in(const std::string& dir) {
  int count = 0;
  DIR* fds = ::opendir("/proc/self/fd");
  char target[4096];
  while (const dirent* entry = ::readdir(fds)) {
    const std::string link = std::string("/proc/self/fd/") + entry->d_name;
    const ssize_t size = ::readlink(link.c_str(), target, sizeof(target) - 1);
    if (size > 0 && std::string(target, size).rfind(dir + "/", 0) == 0) ++count;
  }
  ::closedir(fds);
  return count;
}

// A small dataset and where its files go inside one temp dir.
struct Dataset {
  uint64_t dim = 0;
  std::vector<float> vectors;
  std::vector<std::string> ids;
  uint64_t n() const { return ids.size(); }
};

inline Dataset clustered_dataset(uint64_t n, uint64_t dim, uint64_t seed = 7) {
  return {dim, ann_data::clustered_vectors(n, dim, 8, seed), make_ids(n)};
}

// A GraphBuilder over `data` writing rows of `kind`, built on `n_jobs` threads (1: insert every
// node in order) and saved to `index_path`; the vectors file and spill files live in `dir`.
inline void build_index_file(const TempDir& dir, const Dataset& data, const ghnsw::Params& params,
                             const std::string& index_path, int n_jobs = 1,
                             ghnsw::BuildControl* control = nullptr, ghnsw::RowKind kind = {}) {
  const std::string vectors_path = dir.file("vectors.bin");
  write_vectors(vectors_path, data.vectors);
  ghnsw::GraphBuilder builder(vectors_path, data.ids, data.dim, params, dir.file("spill"), nullptr,
                              kind);
  if (n_jobs == 1 && control == nullptr) {
    for (uint64_t i = 0; i < data.n(); ++i) builder.insert(i);
  } else {
    builder.build(n_jobs, control);
  }
  builder.save(index_path);
}

// Read-only view of a saved index file's blocks, for checking layout and graph invariants.
struct FileView {
  std::vector<uint8_t> bytes;
  ghnsw::IndexFileHeader h{};

  explicit FileView(const std::string& path) : bytes(read_file(path)) {
    std::memcpy(&h, bytes.data(), sizeof(h));
  }
  // Where the blocks lie, by the header as it stands now.
  ghnsw::IndexLayout layout() const { return ghnsw::IndexLayout(h); }
  template <typename T>
  T at(uint64_t off) const {
    T v;
    std::memcpy(&v, bytes.data() + off, sizeof(T));
    return v;
  }
  uint64_t record(uint64_t i) const { return layout().record(i); }
  uint16_t level(uint64_t i) const { return at<uint16_t>(layout().level(i)); }
  uint32_t upper_base(uint64_t i) const { return at<uint32_t>(layout().upper_base(i)); }
  // Neighbour ids of node i on level l (l >= 1 requires l <= level(i)).
  std::vector<uint32_t> list(uint64_t i, int l) const {
    std::vector<uint32_t> ids;
    if (l == 0) {
      const uint64_t list = layout().neighbors(i);
      const uint32_t count = at<uint32_t>(list);
      for (uint32_t j = 0; j < count; ++j) ids.push_back(at<uint32_t>(list + 4 + 4 * j));
      return ids;
    }
    const uint64_t slot = upper_base(i) + static_cast<uint64_t>(l) - 1;
    const uint16_t count = at<uint16_t>(layout().upper_degree(slot));
    for (uint16_t j = 0; j < count; ++j) {
      ids.push_back(at<uint32_t>(layout().upper_list(slot) + 4 * j));
    }
    return ids;
  }
  // Overwrites bytes of the copy; header fields are changed through `h` instead.
  template <typename T>
  void put(uint64_t off, T v) {
    std::memcpy(bytes.data() + off, &v, sizeof(T));
  }
  // Writes the copy, with `h` as its header (cut short with a truncated copy), to `path`.
  void save(const std::string& path) {
    std::memcpy(bytes.data(), &h, std::min(sizeof(h), bytes.size()));
    write_file(path, bytes);
  }
};

// Writes a copy of the index file `src`, changed by `mutate`, to `dst`; returns `dst`.
inline std::string mutated_copy(const std::string& src, const std::string& dst,
                                const std::function<void(FileView&)>& mutate) {
  FileView f(src);
  mutate(f);
  f.save(dst);
  return dst;
}

// A copy of the index file `src` at `dst` with the given nodes flagged deleted.
inline std::string copy_with_deleted(const std::string& src, const std::string& dst,
                                     const std::vector<uint32_t>& nodes) {
  return mutated_copy(src, dst, [&](FileView& f) {
    for (const uint32_t v : nodes) f.put<uint8_t>(f.layout().deleted(v), 1);
  });
}

}  // namespace qvtest
