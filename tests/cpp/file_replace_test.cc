/*
 * Checks the two steps of putting a new file in place of an old one: temp_name builds a name
 * beside the target from suffix, process id and a 19-digit number, and atomic_rename moves one
 * file over another. The rename tests write small texts into their own temporary directory and
 * read them back through write_text and read_text.
 */
#include "engine/file_replace.h"

#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>

#include "tests/cpp/test_util.h"

namespace ghnsw_mgr {
namespace {

using qvtest::error_of;
using qvtest::exists;
using qvtest::TempDir;

void write_text(const std::string& path, const std::string& text) {
  qvtest::write_file(path, text.data(), text.size());
}
std::string read_text(const std::string& path) {
  const std::vector<uint8_t> bytes = qvtest::read_file(path);
  return std::string(bytes.begin(), bytes.end());
}

TEST(TempNameTest, IsBaseSuffixPidAndNanoseconds) {
  const std::string a = temp_name("/d/x.main", ".new");
  const std::string b = temp_name("/d/x.main", ".new");
  const std::string prefix = "/d/x.main.new." + std::to_string(::getpid()) + ".";
  ASSERT_EQ(a.rfind(prefix, 0), 0u) << a;
  // A count of nanoseconds since 1970 has 19 digits from 2001 until 2286.
  EXPECT_TRUE(std::regex_match(a.substr(prefix.size()), std::regex("[0-9]{19}"))) << a;
  EXPECT_EQ(b.rfind(prefix, 0), 0u) << b;
  // Both calls share the process id, so the digits alone must tell the names apart.
  EXPECT_NE(a, b);
}

TEST(AtomicRenameTest, ReplacesTheDestination) {
  const TempDir dir;
  write_text(dir.file("new"), "new contents");
  write_text(dir.file("current"), "old contents");
  atomic_rename(dir.file("new"), dir.file("current"));
  EXPECT_EQ(read_text(dir.file("current")), "new contents");
  EXPECT_FALSE(exists(dir.file("new")));
}

TEST(AtomicRenameTest, MissingSourceNamesErrno) {
  const TempDir dir;
  const std::string from = dir.file("missing");
  const std::string to = dir.file("current");
  EXPECT_EQ(
      error_of([&] { atomic_rename(from, to); }),
      "atomic_rename failed: " + from + " -> " + to + " (errno 2: No such file or directory)");
}

TEST(AtomicRenameTest, RelativeNames) {
  const TempDir dir;
  const auto cwd = std::filesystem::current_path();
  // The working directory belongs to the whole process, hence the restore at the end.
  std::filesystem::current_path(dir.path());
  write_text("a", "x");
  atomic_rename("a", "b");
  EXPECT_EQ(read_text("b"), "x");
  std::filesystem::current_path(cwd);
}

}  // namespace
}  // namespace ghnsw_mgr
