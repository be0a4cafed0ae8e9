/*
 * Writes and checks a small text file holding one inode number in decimal. The text is synced
 * under a temporary name before the rename, and a check that cannot read a number answers false.
 */
#include "engine/stale_delta_marker.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

#include "engine/file_replace.h"
#include "index/unique_fd.h"

namespace ghnsw_mgr {

void mark_delta_stale(const std::string& marker_path, const std::string& new_main) {
  struct stat st;
  if (::stat(new_main.c_str(), &st) != 0) {
    throw std::runtime_error("mark_delta_stale: stat failed: " + new_main);
  }
  // A rename within one file system keeps the inode, so this number still matches once the file
  // takes the main's name.
  const std::string text = std::to_string(st.st_ino) + "\n";
  const std::string tmp = temp_name(marker_path, ".tmp");
  {
    const ghnsw::UniqueFd file(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!file.valid() ||
        ::write(file.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
        ::fsync(file.get()) != 0) {
      ::unlink(tmp.c_str());
      throw std::runtime_error("mark_delta_stale: write failed: " + tmp);
    }
  }
  atomic_rename(tmp, marker_path);
}

bool delta_is_stale(const std::string& marker_path, const FileStamp& main) {
  if (!main.present) return false;
  const ghnsw::UniqueFd file(::open(marker_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return false;
  // Zero-filled and read one byte short, so sscanf finds a terminating NUL even when 31 bytes
  // arrive.
  char text[32] = {};
  if (::read(file.get(), text, sizeof text - 1) <= 0) return false;
  unsigned long long ino = 0;
  return std::sscanf(text, "%llu", &ino) == 1 && ino == static_cast<unsigned long long>(main.ino);
}

}  // namespace ghnsw_mgr
