// FuzzWorkdir: a private scratch directory for one fuzzing process, removed with its files when
// the process ends normally. Paths inside it are stable, so each input overwrites the last.
// One thread uses it at a time.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

class FuzzWorkdir {
 public:
  FuzzWorkdir() {
    std::string pattern = std::filesystem::temp_directory_path() / "qvfuzz.XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) ::abort();
    dir_ = pattern;
  }
  ~FuzzWorkdir() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  FuzzWorkdir(const FuzzWorkdir&) = delete;
  FuzzWorkdir& operator=(const FuzzWorkdir&) = delete;

  std::string path(const char* name) const { return dir_ + "/" + name; }

 private:
  std::string dir_;
};
