#include "engine/file_replace.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

namespace ghnsw_mgr {
namespace {

class FileReplaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/file_replace_test.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  void write_file(const std::string& path, const std::string& contents) {
    std::ofstream(path) << contents;
  }
  std::string read_file(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::string dir_;
};

TEST_F(FileReplaceTest, TempNameIsBaseSuffixPidAndNanoseconds) {
  const std::string a = temp_name("/d/x.main", ".new");
  const std::string b = temp_name("/d/x.main", ".new");
  const std::string prefix = "/d/x.main.new." + std::to_string(::getpid()) + ".";
  ASSERT_EQ(a.rfind(prefix, 0), 0u) << a;
  EXPECT_TRUE(std::regex_match(a.substr(prefix.size()), std::regex("[0-9]{19}"))) << a;
  EXPECT_EQ(b.rfind(prefix, 0), 0u) << b;
  EXPECT_NE(a, b);
}

TEST_F(FileReplaceTest, AtomicRenameReplacesTheDestination) {
  const std::string from = dir_ + "/new";
  const std::string to = dir_ + "/current";
  write_file(from, "new contents");
  write_file(to, "old contents");
  atomic_rename(from, to);
  EXPECT_EQ(read_file(to), "new contents");
  EXPECT_FALSE(std::filesystem::exists(from));
}

TEST_F(FileReplaceTest, AtomicRenameOfMissingSourceNamesErrno) {
  const std::string from = dir_ + "/missing";
  const std::string to = dir_ + "/current";
  try {
    atomic_rename(from, to);
    FAIL() << "expected a failure";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "atomic_rename failed: " + from + " -> " + to +
                                         " (errno 2: No such file or directory)");
  }
}

TEST_F(FileReplaceTest, AtomicRenameToARelativeName) {
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir_);
  write_file("a", "x");
  atomic_rename("a", "b");
  EXPECT_EQ(read_file("b"), "x");
  std::filesystem::current_path(cwd);
}

TEST_F(FileReplaceTest, RemoveSpillFilesRemovesAllFourAndToleratesMissingOnes) {
  const std::string prefix = dir_ + "/spill";
  for (const char* suffix : {".l0deg", ".l0nbr", ".updeg", ".upnbr"}) {
    write_file(prefix + suffix, "x");
  }
  write_file(prefix + ".other", "x");
  remove_spill_files(prefix);
  for (const char* suffix : {".l0deg", ".l0nbr", ".updeg", ".upnbr"}) {
    EXPECT_FALSE(std::filesystem::exists(prefix + suffix)) << suffix;
  }
  EXPECT_TRUE(std::filesystem::exists(prefix + ".other"));
  remove_spill_files(prefix);  // nothing left to remove: no failure
}

}  // namespace
}  // namespace ghnsw_mgr
