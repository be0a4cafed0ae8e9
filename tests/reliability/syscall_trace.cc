// LD_PRELOAD library for the power-loss checker (power_loss.py): logs every libc call that changes
// a file or a name under one directory, with the bytes written, so that the checker can replay
// them and work out what a power cut could leave at each step.
//
// Environment: QV_TRACE_DIR (absolute) limits the log to paths under it; QV_TRACE_LOG names the
// log, and <log>.data receives the written bytes. Without both, the library only passes calls on.
//
// One line per call, tab-separated, in the order the calls returned (a mutex orders threads):
//   open    <path> <ino> <flags>          a successful open (any flags; the checker sees O_CREAT
//                                          and O_TRUNC in them)
//   mkdir   <path> <ino>                  rmdir <path>
//   rename  <from> <to> <ino>             link <from> <to> <ino>      unlink <path> <ino>
//   write   <ino> <offset> <length> <data offset>      (write, pwrite, writev and their 64s)
//   trunc   <ino> <size>                  alloc <ino> <offset> <length>   (posix_)fallocate
//   xattr   <ino> <name> <hex value>      set on a path or a descriptor
//   fsync   <ino>                         fsync or fdatasync, of a file or a directory
//   mwrite  <ino> <offset> <length> <data offset> <synced 0|1>
//                                          the bytes of a writable shared mapping, taken at msync
//                                          (synced for MS_SYNC) and at munmap (not synced)
//   syncall                               sync() or syncfs()
//   mark    <text>                        qv_trace_mark(text), called by the traced program
//   unsupported <call> <path>             a call the checker cannot model, on a traced file
// With QV_TRACE_HIDE_SYNC=<text>, the syncs of files whose path contains <text> are logged as if
// the program had left them out (an msync then counts as MS_ASYNC): the checker's own test uses
// it to show that a missing sync is caught.
// Inodes are st_ino numbers; the checker binds them to files as names are created. Calls that
// fail are not logged. sync_file_range is ignored: it makes nothing durable.
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

namespace {

template <typename Fn>
Fn real(const char* name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

// The log's two files, opened on first use with the real calls and left open until the process
// ends, so that calls made while it exits are logged too.
struct Log {
  std::string dir;
  int lines = -1;
  int data = -1;
  off_t data_size = 0;
  bool on = false;
  std::string hide_sync;

  Log() {
    if (const char* h = getenv("QV_TRACE_HIDE_SYNC")) hide_sync = h;
    const char* d = getenv("QV_TRACE_DIR");
    const char* path = getenv("QV_TRACE_LOG");
    if (d == nullptr || path == nullptr || d[0] != '/') return;
    dir = d;
    if (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    auto open_fn = real<int (*)(const char*, int, ...)>("open");
    lines = open_fn(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    data = open_fn((std::string(path) + ".data").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC,
                   0644);
    on = lines >= 0 && data >= 0;
  }
};

std::recursive_mutex mutex;
Log& trace_log() {
  static Log instance;
  return instance;
}

// Set while the library itself calls through, so that its own calls are not logged.
thread_local int inside = 0;
struct Inside {
  Inside() { ++inside; }
  ~Inside() { --inside; }
};

void put_all(int fd, const void* bytes, size_t n) {
  static auto write_fn = real<ssize_t (*)(int, const void*, size_t)>("write");
  const char* p = static_cast<const char*>(bytes);
  while (n > 0) {
    const ssize_t put = write_fn(fd, p, n);
    if (put <= 0) abort();  // a log with holes would make the checker's verdicts wrong
    p += put;
    n -= static_cast<size_t>(put);
  }
}

void line(const std::string& text) {
  const std::string whole = text + "\n";
  put_all(trace_log().lines, whole.data(), whole.size());
}

// Appends bytes to the data file; returns where they start.
off_t keep(const void* bytes, size_t n) {
  const off_t at = trace_log().data_size;
  put_all(trace_log().data, bytes, n);
  trace_log().data_size += static_cast<off_t>(n);
  return at;
}

bool active() { return inside == 0 && trace_log().on; }

std::string absolute(int dirfd, const char* path) {
  if (path == nullptr) return "";
  if (path[0] == '/') return path;
  char base[4096];
  if (dirfd == AT_FDCWD) {
    if (getcwd(base, sizeof base) == nullptr) return path;
    return std::string(base) + "/" + path;
  }
  const std::string link = "/proc/self/fd/" + std::to_string(dirfd);
  const ssize_t n = readlink(link.c_str(), base, sizeof base - 1);
  if (n <= 0) return path;
  return std::string(base, static_cast<size_t>(n)) + "/" + path;
}

// The traced directory itself, or a path under it.
bool traced(const std::string& path) {
  const std::string& dir = trace_log().dir;
  return path.compare(0, dir.size(), dir) == 0 &&
         (path.size() == dir.size() || path[dir.size()] == '/');
}

std::string fd_path(int fd) {
  char target[4096];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
  return n > 0 ? std::string(target, static_cast<size_t>(n)) : "";
}

// The inode of `fd` when it is open on a traced file (or directory), else 0.
ino_t traced_fd(int fd) {
  if (!traced(fd_path(fd))) return 0;
  struct stat st;
  return fstat(fd, &st) == 0 ? st.st_ino : 0;
}

ino_t ino_of(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

std::string hex(const void* bytes, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    const unsigned char c = static_cast<const unsigned char*>(bytes)[i];
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string num(long long v) { return std::to_string(v); }

// Writable shared mappings of traced files: start address -> (length, inode, file offset).
struct Mapping {
  size_t length;
  ino_t ino;
  off_t offset;
  bool hide_sync;
};

bool sync_hidden(const std::string& path) {
  const std::string& text = trace_log().hide_sync;
  return !text.empty() && path.find(text) != std::string::npos;
}
std::map<const char*, Mapping>& mappings() {
  static std::map<const char*, Mapping> m;
  return m;
}

// Logs the bytes of [addr, addr + length) that lie in traced mappings.
void capture(void* addr, size_t length, bool synced) {
  const char* lo = static_cast<const char*>(addr);
  const char* hi = lo + length;
  for (const auto& [start, m] : mappings()) {
    const char* from = std::max(lo, start);
    const char* to = std::min(hi, start + m.length);
    if (from >= to) continue;
    const off_t at = keep(from, static_cast<size_t>(to - from));
    line("mwrite\t" + num(m.ino) + "\t" + num(m.offset + (from - start)) + "\t" +
         num(to - from) + "\t" + num(at) + "\t" + (synced && !m.hide_sync ? "1" : "0"));
  }
}

void logged_write(int fd, const void* buf, ssize_t n, off_t offset) {
  if (n <= 0) return;
  const ino_t ino = traced_fd(fd);
  if (ino == 0) return;
  const off_t at = keep(buf, static_cast<size_t>(n));
  line("write\t" + num(ino) + "\t" + num(offset) + "\t" + num(n) + "\t" + num(at));
}

int after_open(int dirfd, const char* path, int flags, int fd) {
  if (fd < 0 || !active()) return fd;
  const std::lock_guard<std::recursive_mutex> hold(mutex);
  const Inside guard;
  const std::string full = absolute(dirfd, path);
  if (!traced(full)) return fd;
  if ((flags & __O_TMPFILE) == __O_TMPFILE) {
    line("unsupported\tO_TMPFILE\t" + full);
    return fd;
  }
  struct stat st;
  if (fstat(fd, &st) == 0) line("open\t" + full + "\t" + num(st.st_ino) + "\t" + num(flags));
  return fd;
}

mode_t mode_arg(int flags, va_list ap) {
  return (flags & (O_CREAT | __O_TMPFILE)) ? va_arg(ap, mode_t) : 0;
}

// The write-like calls: `run` makes the call; the bytes are logged when it moved any.
template <typename Run>
ssize_t write_call(int fd, const void* buf, off_t offset, bool positioned, Run run) {
  if (!active()) return run();
  const std::lock_guard<std::recursive_mutex> hold(mutex);
  const ssize_t n = run();
  const Inside guard;
  if (n > 0) {
    // write(): the file position after the call, less the count, is where the bytes went (also
    // with O_APPEND).
    const off_t at = positioned ? offset : lseek(fd, 0, SEEK_CUR) - n;
    logged_write(fd, buf, n, at);
  }
  return n;
}

// The bytes of an iovec array, gathered.
std::string gather(const struct iovec* iov, int count, ssize_t n) {
  std::string out;
  for (int i = 0; i < count && static_cast<ssize_t>(out.size()) < n; ++i) {
    out.append(static_cast<const char*>(iov[i].iov_base), iov[i].iov_len);
  }
  out.resize(static_cast<size_t>(n));
  return out;
}

template <typename Run>
int path_call(Run run, const std::string& text) {
  if (!active()) return run();
  const std::lock_guard<std::recursive_mutex> hold(mutex);
  const int rc = run();
  const Inside guard;
  if (rc == 0 && !text.empty()) line(text);
  return rc;
}

int rename_logged(int fromfd, const char* from, int tofd, const char* to, unsigned flags,
                  int (*call)(int, const char*, int, const char*, unsigned)) {
  if (!active()) return call(fromfd, from, tofd, to, flags);
  const std::lock_guard<std::recursive_mutex> hold(mutex);
  const int rc = call(fromfd, from, tofd, to, flags);
  const Inside guard;
  const std::string a = absolute(fromfd, from), b = absolute(tofd, to);
  if (rc == 0 && (traced(a) || traced(b))) {
    if (flags & RENAME_EXCHANGE) {
      line("unsupported\trenameat2-exchange\t" + b);
    } else {
      line("rename\t" + a + "\t" + b + "\t" + num(ino_of(b)));
    }
  }
  return rc;
}

int sync_logged(int fd, int (*call)(int)) {
  if (!active()) return call(fd);
  const std::lock_guard<std::recursive_mutex> hold(mutex);
  const int rc = call(fd);
  const Inside guard;
  if (rc == 0) {
    const ino_t ino = traced_fd(fd);
    if (ino != 0 && !sync_hidden(fd_path(fd))) line("fsync\t" + num(ino));
  }
  return rc;
}

int truncate_logged(int fd, off_t size, int (*call)(int, off_t)) {
  if (!active()) return call(fd, size);
  const std::lock_guard<std::recursive_mutex> hold(mutex);
  const int rc = call(fd, size);
  const Inside guard;
  if (rc == 0) {
    if (const ino_t ino = traced_fd(fd); ino != 0) line("trunc\t" + num(ino) + "\t" + num(size));
  }
  return rc;
}

// posix_fallocate and fallocate(mode 0) both grow the file to offset + length at least.
void log_alloc(int fd, off_t offset, off_t length, int mode) {
  const ino_t ino = traced_fd(fd);
  if (ino == 0) return;
  if (mode == 0) {
    line("alloc\t" + num(ino) + "\t" + num(offset) + "\t" + num(length));
  } else if (mode != FALLOC_FL_KEEP_SIZE) {
    line("unsupported\tfallocate-mode\t" + fd_path(fd));
  }
}

}  // namespace

extern "C" {

void qv_trace_mark(const char* text) {
  if (!trace_log().on) return;
  const std::lock_guard<std::recursive_mutex> hold(mutex);
  line(std::string("mark\t") + text);
}

int open(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  static auto fn = real<int (*)(const char*, int, ...)>("open");
  return after_open(AT_FDCWD, path, flags, fn(path, flags, mode));
}

int open64(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  static auto fn = real<int (*)(const char*, int, ...)>("open64");
  return after_open(AT_FDCWD, path, flags, fn(path, flags, mode));
}

int openat(int dirfd, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  static auto fn = real<int (*)(int, const char*, int, ...)>("openat");
  return after_open(dirfd, path, flags, fn(dirfd, path, flags, mode));
}

int openat64(int dirfd, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  static auto fn = real<int (*)(int, const char*, int, ...)>("openat64");
  return after_open(dirfd, path, flags, fn(dirfd, path, flags, mode));
}

int creat(const char* path, mode_t mode) { return open(path, O_CREAT | O_WRONLY | O_TRUNC, mode); }
int creat64(const char* path, mode_t mode) {
  return open64(path, O_CREAT | O_WRONLY | O_TRUNC, mode);
}

ssize_t write(int fd, const void* buf, size_t count) {
  static auto fn = real<ssize_t (*)(int, const void*, size_t)>("write");
  return write_call(fd, buf, 0, false, [&] { return fn(fd, buf, count); });
}

ssize_t pwrite(int fd, const void* buf, size_t count, off_t offset) {
  static auto fn = real<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
  return write_call(fd, buf, offset, true, [&] { return fn(fd, buf, count, offset); });
}

ssize_t pwrite64(int fd, const void* buf, size_t count, off_t offset) {
  static auto fn = real<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite64");
  return write_call(fd, buf, offset, true, [&] { return fn(fd, buf, count, offset); });
}

ssize_t writev(int fd, const struct iovec* iov, int count) {
  static auto fn = real<ssize_t (*)(int, const struct iovec*, int)>("writev");
  if (!active()) return fn(fd, iov, count);
  const std::lock_guard<std::recursive_mutex> hold(mutex);
  const ssize_t n = fn(fd, iov, count);
  const Inside guard;
  if (n > 0) logged_write(fd, gather(iov, count, n).data(), n, lseek(fd, 0, SEEK_CUR) - n);
  return n;
}

ssize_t pwritev(int fd, const struct iovec* iov, int count, off_t offset) {
  static auto fn = real<ssize_t (*)(int, const struct iovec*, int, off_t)>("pwritev");
  if (!active()) return fn(fd, iov, count, offset);
  const std::lock_guard<std::recursive_mutex> hold(mutex);
  const ssize_t n = fn(fd, iov, count, offset);
  const Inside guard;
  if (n > 0) logged_write(fd, gather(iov, count, n).data(), n, offset);
  return n;
}

ssize_t pwritev64(int fd, const struct iovec* iov, int count, off_t offset) {
  return pwritev(fd, iov, count, offset);
}

int ftruncate(int fd, off_t size) {
  static auto fn = real<int (*)(int, off_t)>("ftruncate");
  return truncate_logged(fd, size, fn);
}

int ftruncate64(int fd, off_t size) {
  static auto fn = real<int (*)(int, off_t)>("ftruncate64");
  return truncate_logged(fd, size, fn);
}

int truncate(const char* path, off_t size) {
  static auto fn = real<int (*)(const char*, off_t)>("truncate");
  const std::string full = absolute(AT_FDCWD, path);
  return path_call([&] { return fn(path, size); },
                   active() && traced(full) ? "trunc\t" + num(ino_of(full)) + "\t" + num(size)
                                            : "");
}

int truncate64(const char* path, off_t size) { return truncate(path, size); }

int posix_fallocate(int fd, off_t offset, off_t length) {
  static auto fn = real<int (*)(int, off_t, off_t)>("posix_fallocate");
  if (!active()) return fn(fd, offset, length);
  const std::lock_guard<std::recursive_mutex> hold(mutex);
  const int err = fn(fd, offset, length);
  const Inside guard;
  if (err == 0) log_alloc(fd, offset, length, 0);
  return err;
}

int posix_fallocate64(int fd, off_t offset, off_t length) {
  return posix_fallocate(fd, offset, length);
}

int fallocate(int fd, int mode, off_t offset, off_t length) {
  static auto fn = real<int (*)(int, int, off_t, off_t)>("fallocate");
  if (!active()) return fn(fd, mode, offset, length);
  const std::lock_guard<std::recursive_mutex> hold(mutex);
  const int rc = fn(fd, mode, offset, length);
  const Inside guard;
  if (rc == 0) log_alloc(fd, offset, length, mode);
  return rc;
}

int fallocate64(int fd, int mode, off_t offset, off_t length) {
  return fallocate(fd, mode, offset, length);
}

int rename(const char* from, const char* to) {
  static auto fn = real<int (*)(const char*, const char*)>("rename");
  return rename_logged(AT_FDCWD, from, AT_FDCWD, to, 0,
                       [](int, const char* a, int, const char* b, unsigned) { return fn(a, b); });
}

int renameat(int fromfd, const char* from, int tofd, const char* to) {
  static auto fn = real<int (*)(int, const char*, int, const char*)>("renameat");
  return rename_logged(fromfd, from, tofd, to, 0,
                       [](int fa, const char* a, int fb, const char* b, unsigned) {
                         return fn(fa, a, fb, b);
                       });
}

int renameat2(int fromfd, const char* from, int tofd, const char* to, unsigned flags) {
  static auto fn = real<int (*)(int, const char*, int, const char*, unsigned)>("renameat2");
  return rename_logged(fromfd, from, tofd, to, flags, fn);
}

int linkat(int fromfd, const char* from, int tofd, const char* to, int flags) {
  static auto fn = real<int (*)(int, const char*, int, const char*, int)>("linkat");
  const std::string a = absolute(fromfd, from), b = absolute(tofd, to);
  if (!active()) return fn(fromfd, from, tofd, to, flags);
  const std::lock_guard<std::recursive_mutex> hold(mutex);
  const int rc = fn(fromfd, from, tofd, to, flags);
  const Inside guard;
  if (rc == 0 && traced(b)) line("link\t" + a + "\t" + b + "\t" + num(ino_of(b)));
  return rc;
}

int link(const char* from, const char* to) { return linkat(AT_FDCWD, from, AT_FDCWD, to, 0); }

int unlinkat(int dirfd, const char* path, int flags) {
  static auto fn = real<int (*)(int, const char*, int)>("unlinkat");
  if (!active()) return fn(dirfd, path, flags);
  const std::lock_guard<std::recursive_mutex> hold(mutex);
  const std::string full = absolute(dirfd, path);
  const ino_t ino = ino_of(full);
  const int rc = fn(dirfd, path, flags);
  const Inside guard;
  if (rc == 0 && traced(full)) {
    line((flags & AT_REMOVEDIR) ? "rmdir\t" + full : "unlink\t" + full + "\t" + num(ino));
  }
  return rc;
}

int unlink(const char* path) { return unlinkat(AT_FDCWD, path, 0); }
int rmdir(const char* path) { return unlinkat(AT_FDCWD, path, AT_REMOVEDIR); }

int mkdirat(int dirfd, const char* path, mode_t mode) {
  static auto fn = real<int (*)(int, const char*, mode_t)>("mkdirat");
  const std::string full = absolute(dirfd, path);
  if (!active()) return fn(dirfd, path, mode);
  const std::lock_guard<std::recursive_mutex> hold(mutex);
  const int rc = fn(dirfd, path, mode);
  const Inside guard;
  if (rc == 0 && traced(full)) line("mkdir\t" + full + "\t" + num(ino_of(full)));
  return rc;
}

int mkdir(const char* path, mode_t mode) { return mkdirat(AT_FDCWD, path, mode); }

int fsync(int fd) {
  static auto fn = real<int (*)(int)>("fsync");
  return sync_logged(fd, fn);
}

int fdatasync(int fd) {
  static auto fn = real<int (*)(int)>("fdatasync");
  return sync_logged(fd, fn);
}

void sync() {
  static auto fn = real<void (*)()>("sync");
  fn();
  if (!active()) return;
  const std::lock_guard<std::recursive_mutex> hold(mutex);
  line("syncall");
}

int syncfs(int fd) {
  static auto fn = real<int (*)(int)>("syncfs");
  const int rc = fn(fd);
  if (rc == 0 && active()) {
    const std::lock_guard<std::recursive_mutex> hold(mutex);
    line("syncall");
  }
  return rc;
}

int setxattr(const char* path, const char* name, const void* value, size_t size, int flags) {
  static auto fn = real<int (*)(const char*, const char*, const void*, size_t, int)>("setxattr");
  const std::string full = absolute(AT_FDCWD, path);
  return path_call([&] { return fn(path, name, value, size, flags); },
                   active() && traced(full) ? "xattr\t" + num(ino_of(full)) + "\t" + name +
                                                  "\t" + hex(value, size)
                                            : "");
}

int fsetxattr(int fd, const char* name, const void* value, size_t size, int flags) {
  static auto fn = real<int (*)(int, const char*, const void*, size_t, int)>("fsetxattr");
  if (!active()) return fn(fd, name, value, size, flags);
  const std::lock_guard<std::recursive_mutex> hold(mutex);
  const int rc = fn(fd, name, value, size, flags);
  const Inside guard;
  if (rc == 0) {
    if (const ino_t ino = traced_fd(fd); ino != 0) {
      line("xattr\t" + num(ino) + "\t" + name + "\t" + hex(value, size));
    }
  }
  return rc;
}

void* mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset) {
  static auto fn = real<void* (*)(void*, size_t, int, int, int, off_t)>("mmap");
  void* at = fn(addr, length, prot, flags, fd, offset);
  if (at == MAP_FAILED || fd < 0 || !(prot & PROT_WRITE) || !(flags & MAP_SHARED) || !active()) {
    return at;
  }
  const std::lock_guard<std::recursive_mutex> hold(mutex);
  const Inside guard;
  if (const ino_t ino = traced_fd(fd); ino != 0) {
    mappings()[static_cast<const char*>(at)] =
        Mapping{length, ino, offset, sync_hidden(fd_path(fd))};
  }
  return at;
}

void* mmap64(void* addr, size_t length, int prot, int flags, int fd, off_t offset) {
  return mmap(addr, length, prot, flags, fd, offset);
}

int msync(void* addr, size_t length, int flags) {
  static auto fn = real<int (*)(void*, size_t, int)>("msync");
  if (!active()) return fn(addr, length, flags);
  const std::lock_guard<std::recursive_mutex> hold(mutex);
  const int rc = fn(addr, length, flags);
  const Inside guard;
  if (rc == 0) capture(addr, length, (flags & MS_SYNC) != 0);
  return rc;
}

int munmap(void* addr, size_t length) {
  static auto fn = real<int (*)(void*, size_t)>("munmap");
  if (!active()) return fn(addr, length);
  const std::lock_guard<std::recursive_mutex> hold(mutex);
  {
    const Inside guard;
    capture(addr, length, false);
    mappings().erase(static_cast<const char*>(addr));
  }
  return fn(addr, length);
}

ssize_t copy_file_range(int in, loff_t* in_at, int out, loff_t* out_at, size_t n,
                        unsigned flags) {
  static auto fn = real<ssize_t (*)(int, loff_t*, int, loff_t*, size_t, unsigned)>(
      "copy_file_range");
  if (active() && traced_fd(out) != 0) {
    const std::lock_guard<std::recursive_mutex> hold(mutex);
    line("unsupported\tcopy_file_range\t" + fd_path(out));
  }
  return fn(in, in_at, out, out_at, n, flags);
}

}  // extern "C"
