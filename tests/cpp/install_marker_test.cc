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

// A marker names the file by its whole stamp: another file that got the same inode number (the
// named one was removed) differs in size or time and is not named. A marker holding the inode
// alone names no file at all, not even one of that inode and stamp.
TEST(InstallMarkerTest, NamesTheWholeStampNotTheInodeAlone) {
  const TempDir dir;
  const std::string marker = dir.file("col.delta.stale");
  const std::string file = dir.file("col.main");
  qvtest::write_file(file, "x", 1);
  write_install_marker(marker, file, {});
  const FileStamp named = regular_file_stamp(file);
  struct Case {
    const char* what;
    FileStamp other;
  };
  FileStamp later_ns = named, longer = named, other_dev = named;
  later_ns.mtime_nsec = (named.mtime_nsec + 1) % 1000000000;
  longer.size += 1;
  other_dev.dev += 1;
  for (const Case& c : {Case{"time", later_ns}, Case{"size", longer}, Case{"device", other_dev}}) {
    EXPECT_FALSE(marker_naming(marker, c.other)) << c.what;
  }
  EXPECT_TRUE(marker_naming(marker, named));

  const std::string inode_only = std::to_string(named.ino) + "\n";
  qvtest::write_file(marker, inode_only.data(), inode_only.size());
  EXPECT_FALSE(read_install_marker(marker));
  EXPECT_FALSE(marker_naming(marker, named));
  EXPECT_FALSE(marker_naming(marker, later_ns));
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
  const std::string garbage = std::to_string(regular_file_stamp(file).ino) + " x\n";
  qvtest::write_file(marker, garbage.data(), garbage.size());
  EXPECT_FALSE(marker_naming(marker, regular_file_stamp(file)));
}

TEST(InstallMarkerTest, WritingLeavesOnlyTheMarker) {
  const TempDir dir;
  const std::string file = dir.file("col.main");
  qvtest::write_file(file, "x", 1);
  write_install_marker(dir.file("col.delta.stale"), file, {});
  EXPECT_EQ(qvtest::error_of([&] { write_install_marker(dir.file("m"), dir.file("none"), {}); }),
            "install marker: stat failed: " + dir.file("none") + ": No such file or directory");
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    names.push_back(entry.path().filename());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"col.delta.stale", "col.main"}));
}

}  // namespace
}  // namespace ghnsw_mgr
