// File layout of a marker: one line "<dev> <ino> <size> <mtime_sec> <mtime_nsec>" in decimal,
// then for each id its length as a 4-byte little-endian count followed by its bytes (ids may hold
// any byte, newlines included). A first line of any other shape is no marker.
#include "engine/install_marker.h"

#include <fcntl.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>

#include "engine/file_replace.h"
#include "fs/io.h"
#include "fs/unique_fd.h"

namespace ghnsw_mgr {

namespace {

// The decimal numbers of `line`, separated by single spaces; nothing when it holds anything else.
std::optional<std::vector<uint64_t>> numbers_of(const std::string& line) {
  std::vector<uint64_t> numbers;
  for (const char* at = line.data(); at != line.data() + line.size();) {
    if (!numbers.empty() && *at++ != ' ') return std::nullopt;
    uint64_t value = 0;
    const auto [end, error] = std::from_chars(at, line.data() + line.size(), value);
    if (error != std::errc() || end == at) return std::nullopt;
    numbers.push_back(value);
    at = end;
  }
  return numbers;
}

}  // namespace

bool InstallMarker::names(const FileStamp& installed) const {
  return installed.present && installed == file;
}

void write_install_marker(const std::string& marker_path, const std::string& file_to_install,
                          const std::vector<std::string>& ids) {
  const FileStamp file = regular_file_stamp(file_to_install);
  if (!file.present) {
    throw ghnsw::fs::file_error("install marker: stat failed", file_to_install, errno);
  }
  std::string text = std::to_string(file.dev) + " " + std::to_string(file.ino) + " " +
                     std::to_string(file.size) + " " + std::to_string(file.mtime_sec) + " " +
                     std::to_string(file.mtime_nsec) + "\n";
  for (const std::string& id : ids) {
    const uint32_t length = static_cast<uint32_t>(id.size());
    text.append(reinterpret_cast<const char*>(&length), sizeof length);
    text += id;
  }
  const std::string tmp = temp_name(marker_path, ".tmp");
  {
    const ghnsw::UniqueFd out(
        ghnsw::fs::open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!out.valid()) {
      throw ghnsw::fs::file_error("install marker: open failed", tmp, errno);
    }
    std::optional<ghnsw::fs::FileError> failure;
    if (const ssize_t put = ghnsw::fs::write(out.get(), text.data(), text.size());
        put != static_cast<ssize_t>(text.size())) {
      failure = ghnsw::fs::transfer_error("install marker: write failed", tmp, put, text.size());
    } else if (ghnsw::fs::fsync(out.get()) != 0) {
      failure = ghnsw::fs::file_error("install marker: fsync failed", tmp, errno);
    }
    if (failure) {
      ghnsw::fs::unlink(tmp);
      throw *failure;
    }
  }
  try {
    atomic_rename(tmp, marker_path);
  } catch (...) {
    ghnsw::fs::unlink(tmp);  // gone already when only the directory sync failed
    throw;
  }
}

std::optional<InstallMarker> read_install_marker(const std::string& marker_path) {
  const ghnsw::UniqueFd in(ghnsw::fs::open(marker_path, O_RDONLY | O_CLOEXEC));
  if (!in.valid()) {
    if (errno == ENOENT) return std::nullopt;
    throw ghnsw::fs::file_error("install marker: open failed", marker_path, errno);
  }
  std::string text;
  char buffer[4096];
  for (ssize_t got; (got = ghnsw::fs::read(in.get(), buffer, sizeof buffer)) != 0;) {
    if (got < 0) {
      throw ghnsw::fs::file_error("install marker: read failed", marker_path, errno);
    }
    text.append(buffer, got);
  }
  const size_t eol = text.find('\n');
  if (eol == std::string::npos) return std::nullopt;
  const auto numbers = numbers_of(text.substr(0, eol));
  // The inode alone would name any later file that reuses the number once the named one is gone.
  if (!numbers || numbers->size() != 5) return std::nullopt;
  const std::vector<uint64_t>& n = *numbers;
  InstallMarker marker;
  marker.file = FileStamp{true,
                          static_cast<dev_t>(n[0]),
                          static_cast<ino_t>(n[1]),
                          static_cast<int64_t>(n[2]),
                          static_cast<int64_t>(n[3]),
                          static_cast<int64_t>(n[4])};
  for (size_t at = eol + 1; at < text.size();) {
    uint32_t length = 0;
    if (text.size() - at < sizeof length) return std::nullopt;  // a torn marker is no marker
    std::memcpy(&length, text.data() + at, sizeof length);
    at += sizeof length;
    if (text.size() - at < length) return std::nullopt;
    marker.ids.emplace_back(text, at, length);
    at += length;
  }
  return marker;
}

std::optional<InstallMarker> marker_naming(const std::string& marker_path,
                                           const FileStamp& installed) {
  if (!installed.present) return std::nullopt;
  auto marker = read_install_marker(marker_path);
  if (!marker || !marker->names(installed)) return std::nullopt;
  return marker;
}

}  // namespace ghnsw_mgr
