// The saved file, byte by byte: header fields, block placement, record layout, zero bytes.
#include <cstring>

#include "tests/cpp/test_util.h"

namespace {

using ghnsw::align_up;
using qvtest::Dataset;
using qvtest::error_of;
using qvtest::FileView;
using qvtest::TempDir;

// Every byte in [from, to) is zero.
void expect_zero(const FileView& f, uint64_t from, uint64_t to, const char* what) {
  // Stops at the first non-zero byte, so a damaged range gives one failure. An empty range passes,
  // as when a block ends exactly on a page boundary.
  for (uint64_t i = from; i < to; ++i) {
    if (f.bytes[i] != 0) {
      ADD_FAILURE() << what << ": non-zero byte at " << i;
      return;
    }
  }
}

struct LayoutCase {
  uint64_t n, dim;
  int32_t M;
  std::vector<std::string> ids;  // empty: "id0".."id<n-1>"
};

TEST(IndexFileTest, LayoutMatchesTheFormatByteByByte) {
  const LayoutCase cases[] = {
      {7, 3, 2, {}},    {40, 1, 8, {}},   {40, 17, 7, {}},
      {300, 33, 3, {}}, {1, 2, 16, {""}}, {3, 5, 4, {"", "a", "bytes"}},
  };
  for (const LayoutCase& c : cases) {
    SCOPED_TRACE("n=" + std::to_string(c.n) + " dim=" + std::to_string(c.dim));
    TempDir dir;
    Dataset data = qvtest::clustered_dataset(c.n, c.dim);
    if (!c.ids.empty()) data.ids = c.ids;
    // The explicit length keeps the NUL and the z; built from a plain C string, the id would end
    // after its first byte.
    if (c.ids.size() == 3) data.ids[2] = std::string("\xff\0z", 3);  // any bytes, NUL included
    ghnsw::Params params;
    params.M = c.M;
    params.ef_search = 77;
    params.extra_param = -9;
    qvtest::build_index_file(dir, data, params, dir.file("idx"));
    const FileView f(dir.file("idx"));
    const ghnsw::IndexFileHeader& h = f.h;

    EXPECT_EQ(std::memcmp(h.magic, "GHNSWIDX", 8), 0);
    // Read as one integer, the same eight bytes pin the byte order: G (0x47) is the lowest byte
    // and X (0x58) the highest, which holds on a little-endian machine.
    EXPECT_EQ(f.at<uint64_t>(0), 0x58444957534E4847ull);
    EXPECT_EQ(h.version, 1u);
    EXPECT_EQ(h.dim, c.dim);
    EXPECT_EQ(h.n, c.n);
    EXPECT_EQ(h.M, c.M);
    EXPECT_EQ(h.max_m0, 2u * c.M);
    EXPECT_EQ(h.extra_param, -9);
    EXPECT_EQ(h.ef_search, 77);
    EXPECT_EQ(h.reserved_word, 0u);
    EXPECT_EQ(h.deleted_count, 0u);

    // Placement, computed independently of save.
    const uint64_t vec_off = align_up(4 + 4 * h.max_m0, 64);
    // A record is the count and neighbour slots, then the vector, each part padded to 64 bytes.
    // For M 7 and dim 17: 4 + 4 * 14 = 60 rounds up to 64, 4 * 17 = 68 rounds up to 128, so the
    // stride is 192.
    const uint64_t stride = vec_off + align_up(4 * c.dim, 64);
    EXPECT_EQ(h.l0_off, 4096u);
    EXPECT_EQ(h.l0_nbr_off, 0u);
    EXPECT_EQ(h.l0_vec_off, vec_off);
    EXPECT_EQ(h.l0_stride, stride);
    EXPECT_EQ(h.l0_bytes, stride * c.n);
    // Each later block starts on the first 4096 boundary at or after the end of the one before.
    // With 40 records of 192 bytes, level 0 ends at 4096 + 7680 = 11776, so the levels start at
    // 12288 and, 80 bytes on, the upper base moves to 16384.
    EXPECT_EQ(h.levels_off, align_up(4096 + stride * c.n, 4096));
    EXPECT_EQ(h.upper_base_off, align_up(h.levels_off + 2 * c.n, 4096));
    EXPECT_EQ(h.up_deg_off, align_up(h.upper_base_off + 4 * c.n, 4096));
    // upper_total comes from the file's own header, since the case does not fix the number of
    // upper slots. A slot takes 2 bytes of degree and 4 * M bytes of neighbours.
    EXPECT_EQ(h.up_nbr_off, align_up(h.up_deg_off + 2 * h.upper_total, 4096));
    EXPECT_EQ(h.deleted_off, align_up(h.up_nbr_off + 4 * c.M * h.upper_total, 4096));
    EXPECT_EQ(h.deleted_bytes, c.n);
    EXPECT_EQ(h.extid_offsets_off, align_up(h.deleted_off + c.n, 4096));
    EXPECT_EQ(h.extid_data_off, align_up(h.extid_offsets_off + 8 * (c.n + 1), 4096));
    uint64_t id_bytes = 0;
    for (const auto& id : data.ids) id_bytes += id.size();
    EXPECT_EQ(h.extid_data_bytes, id_bytes);
    EXPECT_EQ(f.bytes.size(), align_up(h.extid_data_off + id_bytes, 4096));

    expect_zero(f, 184, 4096, "header reserved and page 0");
    for (uint64_t i = 0; i < c.n; ++i) {
      const uint64_t rec = f.record(i);
      const uint32_t count = f.at<uint32_t>(rec);
      // Fatal on failure, because count sets where the next zero range starts; a count beyond
      // max_m0 would move that start past the slots.
      ASSERT_LE(count, h.max_m0);
      expect_zero(f, rec + 4 + 4 * count, rec + vec_off, "unused slots and padding");
      EXPECT_EQ(std::memcmp(&f.bytes[rec + vec_off], &data.vectors[i * c.dim], 4 * c.dim), 0);
      expect_zero(f, rec + vec_off + 4 * c.dim, rec + stride, "vector padding");
    }
    expect_zero(f, h.l0_off + h.l0_bytes, h.levels_off, "after level 0");
    expect_zero(f, h.levels_off + 2 * c.n, h.upper_base_off, "after levels");
    expect_zero(f, h.upper_base_off + 4 * c.n, h.up_deg_off, "after upper base");
    for (uint64_t s = 0; s < h.upper_total; ++s) {
      EXPECT_LE(f.at<uint16_t>(h.up_deg_off + 2 * s), c.M);
    }
    expect_zero(f, h.up_deg_off + 2 * h.upper_total, h.up_nbr_off, "after upper degrees");
    expect_zero(f, h.up_nbr_off + 4 * c.M * h.upper_total, h.deleted_off, "after upper lists");
    expect_zero(f, h.deleted_off, h.deleted_off + c.n, "fresh deleted flags");
    expect_zero(f, h.deleted_off + c.n, h.extid_offsets_off, "after deleted flags");
    uint64_t expected_offset = 0;
    for (uint64_t i = 0; i <= c.n; ++i) {
      EXPECT_EQ(f.at<uint64_t>(h.extid_offsets_off + 8 * i), expected_offset);
      // The table has n + 1 offsets, the last being the total id length, so it is checked before
      // leaving; there is no id n to compare.
      if (i == c.n) break;
      EXPECT_EQ(
          std::string(reinterpret_cast<const char*>(&f.bytes[h.extid_data_off]) + expected_offset,
                      data.ids[i].size()),
          data.ids[i]);
      expected_offset += data.ids[i].size();
    }
    expect_zero(f, h.extid_offsets_off + 8 * (c.n + 1), h.extid_data_off, "after id offsets");
    expect_zero(f, h.extid_data_off + id_bytes, f.bytes.size(), "file tail");
  }
}

// The expected numbers are literals and do not go through align_up, which the layout test shares
// with the library.
TEST(IndexFileTest, SmallDimAndCapGiveTheDocumentedRecordOffsets) {
  struct Case {
    int32_t M;
    uint64_t vec_off, stride;
  };
  // dim 1: max_m0 14 still fits one 64-byte line with its count; 16 slots need two.
  for (const Case c : {Case{7, 64, 128}, Case{8, 128, 192}}) {
    TempDir dir;
    ghnsw::Params params;
    params.M = c.M;
    qvtest::build_index_file(dir, qvtest::clustered_dataset(5, 1), params, dir.file("idx"));
    const FileView f(dir.file("idx"));
    EXPECT_EQ(f.h.l0_vec_off, c.vec_off) << c.M;
    EXPECT_EQ(f.h.l0_stride, c.stride) << c.M;
  }
}

TEST(IndexFileTest, SaveErrorsAndOverwrite) {
  TempDir dir;
  const Dataset data = qvtest::clustered_dataset(10, 4);
  qvtest::write_vectors(dir.file("v"), data.vectors);
  {
    ghnsw::GraphBuilder builder(dir.file("v"), data.ids, data.dim, ghnsw::Params{}, dir.file("s"));
    // Nothing was inserted, so save must refuse, and must do so before creating the target file.
    EXPECT_EQ(error_of([&] { builder.save(dir.file("never")); }), "save: empty index");
    EXPECT_FALSE(qvtest::exists(dir.file("never")));
  }
  // Saving over a larger existing file replaces it entirely.
  qvtest::write_file(dir.file("idx"), std::vector<uint8_t>(1 << 20, 0xEE));
  qvtest::build_index_file(dir, data, ghnsw::Params{}, dir.file("idx"));
  FileView f(dir.file("idx"));
  // The exact size shows that the old 1 MiB is cut off, and the zero last byte, in the padding
  // after the 30 id bytes, that no 0xEE is left there.
  EXPECT_EQ(f.bytes.size(), ghnsw::align_up(f.h.extid_data_off + f.h.extid_data_bytes, 4096));
  EXPECT_EQ(f.bytes.back(), 0);
}

TEST(IndexFileTest, SaveIntoMissingDirectoryReportsTheMappingError) {
  TempDir dir;
  const Dataset data = qvtest::clustered_dataset(3, 2);
  qvtest::write_vectors(dir.file("v"), data.vectors);
  ghnsw::GraphBuilder builder(dir.file("v"), data.ids, data.dim, ghnsw::Params{}, dir.file("s"));
  // All vectors go in first, because an empty builder is already refused with a different message,
  // as in the test above.
  for (uint64_t i = 0; i < data.n(); ++i) builder.insert(i);
  EXPECT_EQ(error_of([&] { builder.save(dir.file("no/dir/idx")); }),
            "mmaprw: open failed: " + dir.file("no/dir/idx") + ": No such file or directory");
}

}  // namespace
