#include "engine/file_stamp.h"

#include <sys/stat.h>

namespace ghnsw_mgr {

FileStamp regular_file_stamp(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return FileStamp{};
  return FileStamp{true, static_cast<int64_t>(st.st_mtim.tv_sec), st.st_dev, st.st_ino};
}

}  // namespace ghnsw_mgr
