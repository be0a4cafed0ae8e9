// File layout of a marker: the decimal inode and a newline, then for each id its length as a
// 4-byte little-endian count followed by its bytes (ids may hold any byte, newlines included).
#include "engine/install_marker.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "engine/file_replace.h"
#include "index/unique_fd.h"

namespace ghnsw_mgr {

void write_install_marker(const std::string& marker_path, const std::string& file_to_install,
                          const std::vector<std::string>& ids) {
  struct stat st;
  if (::stat(file_to_install.c_str(), &st) != 0) {
    throw std::runtime_error("install marker: stat failed: " + file_to_install);
  }
  std::string text = std::to_string(st.st_ino) + "\n";
  for (const std::string& id : ids) {
    const uint32_t length = static_cast<uint32_t>(id.size());
    text.append(reinterpret_cast<const char*>(&length), sizeof length);
    text += id;
  }
  const std::string tmp = temp_name(marker_path, ".tmp");
  {
    const ghnsw::UniqueFd file(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!file.valid() ||
        ::write(file.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
        ::fsync(file.get()) != 0) {
      ::unlink(tmp.c_str());
      throw std::runtime_error("install marker: write failed: " + tmp);
    }
  }
  atomic_rename(tmp, marker_path);
}

std::optional<InstallMarker> marker_naming(const std::string& marker_path,
                                           const FileStamp& installed) {
  if (!installed.present) return std::nullopt;
  const ghnsw::UniqueFd file(::open(marker_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return std::nullopt;
  std::string text;
  char buffer[4096];
  for (ssize_t got; (got = ::read(file.get(), buffer, sizeof buffer)) > 0;) text.append(buffer, got);
  const size_t eol = text.find('\n');
  if (eol == std::string::npos) return std::nullopt;
  InstallMarker marker;
  marker.ino = static_cast<ino_t>(std::strtoull(text.c_str(), nullptr, 10));
  if (marker.ino != installed.ino) return std::nullopt;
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

}  // namespace ghnsw_mgr
