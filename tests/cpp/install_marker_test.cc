#include "engine/install_marker.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/cpp/test_util.h"

namespace ghnsw_mgr {
namespace {

using qvtest::TempDir;

// A marker names a file by inode, so the file it names keeps matching after a rename, and a file
// created in its place later does not.
TEST(InstallMarkerTest, NamesTheFileThroughItsRename) {
  const TempDir dir;
  const std::string marker = dir.file("col.upsert.pending");
  const std::string fresh = dir.file("col.delta.new.1.2");
  const std::string installed = dir.file("col.delta");
  qvtest::write_file(fresh, "x", 1);
  const std::vector<std::string> ids = {"a", "", std::string("n\n\0l", 4), "last"};
  write_install_marker(marker, fresh, ids);
  EXPECT_FALSE(marker_naming(marker, regular_file_stamp(installed)));  // not in place yet

  ASSERT_EQ(::rename(fresh.c_str(), installed.c_str()), 0);
  const auto named = marker_naming(marker, regular_file_stamp(installed));
  ASSERT_TRUE(named);
  EXPECT_EQ(named->ids, ids);

  qvtest::write_file(fresh, "y", 1);
  ASSERT_EQ(::rename(fresh.c_str(), installed.c_str()), 0);  // replaced by another file
  EXPECT_FALSE(marker_naming(marker, regular_file_stamp(installed)));
}

TEST(InstallMarkerTest, MissingOrDamagedMarkersNameNothing) {
  const TempDir dir;
  const std::string file = dir.file("col.main");
  const std::string marker = dir.file("col.delta.stale");
  qvtest::write_file(file, "x", 1);
  EXPECT_FALSE(marker_naming(marker, regular_file_stamp(file)));  // no marker
  EXPECT_FALSE(marker_naming(marker, FileStamp{}));                // no file

  write_install_marker(marker, file, {"abc"});
  const std::vector<uint8_t> whole = qvtest::read_file(marker);
  qvtest::write_file(marker, whole.data(), whole.size() - 1);  // id cut short
  EXPECT_FALSE(marker_naming(marker, regular_file_stamp(file)));
  qvtest::write_file(marker, "123", 3);  // no end of line
  EXPECT_FALSE(marker_naming(marker, regular_file_stamp(file)));
}

TEST(InstallMarkerTest, WritingLeavesOnlyTheMarker) {
  const TempDir dir;
  const std::string file = dir.file("col.main");
  qvtest::write_file(file, "x", 1);
  write_install_marker(dir.file("col.delta.stale"), file, {});
  EXPECT_EQ(qvtest::error_of([&] { write_install_marker(dir.file("m"), dir.file("none"), {}); }),
            "install marker: stat failed: " + dir.file("none"));
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    names.push_back(entry.path().filename());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"col.delta.stale", "col.main"}));
}

}  // namespace
}  // namespace ghnsw_mgr
