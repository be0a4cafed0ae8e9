/*
 * Keeps the listed paths in a vector; remove() unlinks first and then drops the name through
 * keep(), so the destructor does not try it again.
 */
#include "engine/scratch_files.h"

#include <algorithm>
#include <utility>

#include "fs/io.h"

namespace ghnsw_mgr {

ScratchFiles::~ScratchFiles() {
  for (const std::string& path : paths_) ghnsw::fs::unlink(path);
}

std::string ScratchFiles::add(std::string path) {
  paths_.push_back(std::move(path));
  return paths_.back();
}

void ScratchFiles::remove(std::string path) {
  ghnsw::fs::unlink(path);
  keep(std::move(path));
}

void ScratchFiles::keep(std::string path) {
  // Erases every equal entry; an unlisted path changes nothing.
  paths_.erase(std::remove(paths_.begin(), paths_.end(), path), paths_.end());
}

}  // namespace ghnsw_mgr
