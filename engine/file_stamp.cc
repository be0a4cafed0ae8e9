#include "engine/file_stamp.h"

#include <sys/stat.h>

#include <cerrno>
#include <stdexcept>

#include "fs/io.h"

namespace ghnsw_mgr {

namespace {

FileStamp stamp_of(const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return FileStamp{};
  return FileStamp{true,
                   st.st_dev,
                   st.st_ino,
                   static_cast<int64_t>(st.st_size),
                   static_cast<int64_t>(st.st_mtim.tv_sec),
                   static_cast<int64_t>(st.st_mtim.tv_nsec)};
}

}  // namespace

FileStamp regular_file_stamp(const std::string& path) {
  struct stat st;
  if (ghnsw::fs::stat(path, &st) == 0) return stamp_of(st);
  // Only a missing file is absent: a file that could not be looked at may well be there.
  if (errno == ENOENT || errno == ENOTDIR) return FileStamp{};
  throw ghnsw::fs::file_error("stat failed", path, errno);
}

FileStamp descriptor_stamp(int fd) {
  struct stat st;
  return ghnsw::fs::fstat(fd, &st) == 0 ? stamp_of(st) : FileStamp{};
}

}  // namespace ghnsw_mgr
