// ScratchFiles: the temporary files of one writer operation (vectors files, ".new" outputs).
//
// Each file is listed when its name is made; the destructor unlinks every file still listed, so
// an operation that fails anywhere leaves no temporary file behind. A file that was renamed into
// place or handed on is dropped from the list with keep(). Used by one thread, inside one call.
#pragma once

#include <string>
#include <vector>

namespace ghnsw_mgr {

class ScratchFiles {
 public:
  ScratchFiles() = default;
  ~ScratchFiles();
  ScratchFiles(const ScratchFiles&) = delete;
  ScratchFiles& operator=(const ScratchFiles&) = delete;

  // Lists `path` for removal and returns it.
  std::string add(std::string path);
  // Unlinks `path` now (errors ignored) and drops it from the list.
  void remove(std::string path);
  // Drops `path` from the list without touching the file.
  void keep(std::string path);

 private:
  std::vector<std::string> paths_;
};

}  // namespace ghnsw_mgr
