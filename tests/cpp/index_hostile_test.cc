// Corrupted index files: every trial overwrites header fields or block bytes of a valid file with
// seeded random values; the file must either fail to load with an exception of its own or load,
// search, export and persist without reading outside the mapping. Run it under the sanitizer tree
// with more trials: QV_HOSTILE_TRIALS=5000 build/asan/quorvane_cpp_tests --gtest_filter='Hostile*'
#include <cstddef>
#include <cstdlib>
#include <random>

#include "tests/cpp/test_util.h"

namespace {

using ghnsw::IndexFileHeader;
using qvtest::FileView;
using qvtest::TempDir;

struct Field {
  size_t offset, width;
};

#define QV_FIELD(name)                                             \
  Field {                                                          \
    offsetof(IndexFileHeader, name), sizeof(IndexFileHeader::name) \
  }
const Field kFields[] = {
    QV_FIELD(version),
    QV_FIELD(dim),
    QV_FIELD(n),
    QV_FIELD(M),
    QV_FIELD(max_m0),
    QV_FIELD(max_level),
    QV_FIELD(entry_point),
    QV_FIELD(ef_search),
    QV_FIELD(l0_off),
    QV_FIELD(l0_bytes),
    QV_FIELD(l0_stride),
    QV_FIELD(l0_nbr_off),
    QV_FIELD(l0_vec_off),
    QV_FIELD(levels_off),
    QV_FIELD(upper_base_off),
    QV_FIELD(up_deg_off),
    QV_FIELD(up_nbr_off),
    QV_FIELD(upper_total),
    QV_FIELD(deleted_off),
    QV_FIELD(deleted_bytes),
    QV_FIELD(extid_offsets_off),
    QV_FIELD(extid_data_off),
    QV_FIELD(extid_data_bytes),
    QV_FIELD(deleted_count),
};
#undef QV_FIELD

int trials() {
  const char* env = std::getenv("QV_HOSTILE_TRIALS");
  return env != nullptr ? std::atoi(env) : 400;
}

class Mutator {
 public:
  Mutator(FileView& f, std::mt19937_64& rng) : f_(f), rng_(rng) {}

  // A value likely to sit on a boundary of the file being mutated, or plain noise.
  uint64_t interesting(uint64_t old) {
    const uint64_t n = f_.h.n, size = f_.bytes.size();
    const uint64_t picks[] = {0,          1,       2,          n - 1,          n,
                              n + 1,      size,    size - 4,   old + 1,        old - 1,
                              old + 4,    old * 2, 0xFFFFFFFF, 1ull << 31,     1ull << 32,
                              1ull << 63, ~0ull,   rng_(),     rng_() % 65536, rng_() % (size + 1)};
    return picks[rng_() % std::size(picks)];
  }

  void header_fields(int count) {
    for (int i = 0; i < count; ++i) {
      const Field& field = kFields[rng_() % std::size(kFields)];
      uint64_t old = 0;
      std::memcpy(&old, reinterpret_cast<const uint8_t*>(&f_.h) + field.offset, field.width);
      const uint64_t v = interesting(old);
      std::memcpy(reinterpret_cast<uint8_t*>(&f_.h) + field.offset, &v, field.width);
    }
  }

  // 32-bit words inside one block (neighbour counts and ids, levels, slots, degrees, id offsets).
  void block_words(int count) {
    const ghnsw::IndexFileHeader& h = f_.h;
    const uint64_t starts[] = {h.l0_off,     h.levels_off,  h.upper_base_off,   h.up_deg_off,
                               h.up_nbr_off, h.deleted_off, h.extid_offsets_off};
    const uint64_t start = starts[rng_() % std::size(starts)];
    const uint64_t end = f_.bytes.size();
    if (start == 0 || start + 4 > end) return;
    const uint64_t span = std::min<uint64_t>(end - start - 4, 16384);
    for (int i = 0; i < count; ++i) {
      const uint64_t at = (start + rng_() % (span + 1)) & ~uint64_t{3};
      uint32_t old = 0;
      std::memcpy(&old, f_.bytes.data() + at, 4);
      f_.put<uint32_t>(at, static_cast<uint32_t>(interesting(old)));
    }
  }

  void random_bytes(int count) {
    for (int i = 0; i < count; ++i) {
      f_.bytes[rng_() % f_.bytes.size()] = static_cast<uint8_t>(rng_());
    }
    std::memcpy(&f_.h, f_.bytes.data(), sizeof(f_.h));
  }

 private:
  FileView& f_;
  std::mt19937_64& rng_;
};

// Loads, searches, exports and persists; any exception is an acceptable refusal, a crash or a
// sanitizer report is not. Returns whether the file loaded.
bool exercise(const std::string& path, const TempDir& dir, std::mt19937_64& rng) {
  std::unique_ptr<ghnsw::Index> index;
  try {
    index = std::make_unique<ghnsw::Index>(path, 0);
  } catch (const std::exception&) {
    return false;
  }
  std::normal_distribution<float> coord(0.0f, 5.0f);
  std::vector<float> query(index->dim());
  const int32_t ks[] = {-1, 0, 1, 10};
  const uint32_t efs[] = {0, 1, 16, 64};
  for (int q = 0; q < 4; ++q) {
    for (float& x : query) x = coord(rng);
    const int32_t k = ks[rng() % 4];
    const uint32_t ef = efs[rng() % 4];
    const ghnsw::SearchResult r = index->search(query.data(), k, ef);
    // Empty when damaged flags leave no alive node within reach.
    EXPECT_LE(r.size(), std::max<uint32_t>({ef, static_cast<uint32_t>(std::max(k, 0)), 1u}));
    for (const auto& pair : r) {
      EXPECT_TRUE(pair.second < index->n() && !index->is_deleted(pair.second)) << pair.second;
    }
  }
  std::vector<std::string> ids;
  try {
    index->export_alive_vectors_to_file(dir.file("export"), ids);
    index->persist({"id0", "id3", "id9"}, nullptr);
  } catch (const std::exception&) {
  }
  return true;
}

TEST(HostileFileTest, CorruptFilesFailToLoadOrSearchSafely) {
  TempDir dir;
  struct Base {
    uint64_t n, dim;
    int32_t M;
  };
  const Base bases[] = {{300, 8, 4}, {60, 3, 1}, {1, 5, 2}, {120, 17, 16}};
  std::vector<FileView> files;
  for (size_t b = 0; b < std::size(bases); ++b) {
    ghnsw::Params params;
    params.M = bases[b].M;
    params.rng_seed = 3;  // gives the one-node base a level above 0
    const std::string path = dir.file("base" + std::to_string(b));
    qvtest::build_index_file(dir, qvtest::clustered_dataset(bases[b].n, bases[b].dim), params,
                             path);
    files.emplace_back(path);
  }

  std::mt19937_64 rng(20250101);
  int loaded = 0, refused = 0;
  const int count = trials();
  for (int trial = 0; trial < count; ++trial) {
    FileView f = files[rng() % files.size()];
    Mutator mutate(f, rng);
    switch (rng() % 4) {
      case 0:
        mutate.header_fields(1);
        break;
      case 1:
        mutate.header_fields(1 + static_cast<int>(rng() % 4));
        break;
      case 2:
        mutate.block_words(1 + static_cast<int>(rng() % 64));
        break;
      default:
        mutate.random_bytes(1 + static_cast<int>(rng() % 256));
        break;
    }
    const std::string path = dir.file("trial");
    f.save(path);
    SCOPED_TRACE("trial " + std::to_string(trial));
    (exercise(path, dir, rng) ? loaded : refused) += 1;
    if (HasFailure()) break;
  }
  std::printf("hostile files: %d trials, %d loaded and searched, %d refused\n", count, loaded,
              refused);
  // Both outcomes must occur, or the trials test nothing.
  EXPECT_GT(loaded, count / 10);
  EXPECT_GT(refused, count / 10);
}

}  // namespace
