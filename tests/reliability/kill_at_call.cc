// LD_PRELOAD library for the crash harness: kills its own process with SIGKILL right before the
// n-th file-changing libc call after it is armed, so that every step boundary of an operation can
// be hit exactly instead of by a lucky timer.
//
// Counted calls are those that change what a later process can see in the file system: opening
// with O_CREAT or O_TRUNC, rename, unlink, ftruncate, pwrite and the syncs. Plain write() is not
// counted (ingest and append stream through it, and what it writes only lands in files that no
// reader opens); stores through shared mappings cannot be intercepted at all.
//
// Python drives it through ctypes: qv_arm(n) starts counting from zero and kills before call n
// (n = 0: count only); qv_calls() returns the count so far. One thread at a time arms it.
//
// It also holds a reader still at one chosen moment, for tests of readers that race a writer:
// with QV_PAUSE_OPEN=<path> in the environment, an open() of exactly <path> while the file
// <path>.hold-before (or <path>.hold-after) exists creates <path>.held and waits, before (or
// after) the real open, until the test removes the hold file; then it removes <path>.held.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <sys/mman.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::atomic<bool> armed{false};
std::atomic<long> calls{0};
std::atomic<long> kill_at{0};
// With QV_TRACE_CALLS set, every counted call is listed on stderr, to tell which step a call
// number belongs to.
const bool trace = getenv("QV_TRACE_CALLS") != nullptr;

void before_call(const char* name, const char* path) {
  if (!armed.load()) return;
  long n = calls.fetch_add(1) + 1;
  if (trace) fprintf(stderr, "call %ld: %s %s\n", n, name, path);
  if (n == kill_at.load()) raise(SIGKILL);
}

// Calls on a descriptor are traced with the path it was opened under.
void before_call(const char* name, int fd) {
  char target[4096] = "";
  if (trace && armed.load()) {
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t len = readlink(link, target, sizeof target - 1);
    target[len > 0 ? len : 0] = '\0';
  }
  before_call(name, target);
}

template <typename Fn>
Fn real(const char* name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

bool creates(int flags) { return (flags & (O_CREAT | O_TRUNC)) != 0; }

const char* const pause_path = getenv("QV_PAUSE_OPEN");

// Waits while <path><hold> exists (see the top of the file), when `path` is the paused path.
void pause_at(const char* path, const char* hold) {
  if (pause_path == nullptr || path == nullptr || std::strcmp(path, pause_path) != 0) return;
  const std::string held = std::string(path) + ".held";
  const std::string hold_file = std::string(path) + hold;
  if (access(hold_file.c_str(), F_OK) != 0) return;
  static auto real_open = real<int (*)(const char*, int, ...)>("open");
  const int fd = real_open(held.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) close(fd);
  while (access(hold_file.c_str(), F_OK) == 0) usleep(2000);
  static auto real_unlink = real<int (*)(const char*)>("unlink");
  real_unlink(held.c_str());
}

// An open() call between the two pause points.
template <typename Open>
int paused_open(const char* path, Open open_file) {
  pause_at(path, ".hold-before");
  const int fd = open_file();
  pause_at(path, ".hold-after");
  return fd;
}

}  // namespace

extern "C" {

void qv_arm(long n) {
  calls = 0;
  kill_at = n;
  armed = true;
}

void qv_disarm() { armed = false; }

long qv_calls() { return calls.load(); }

int open(const char* path, int flags, ...) {
  mode_t mode = 0;
  if (flags & (O_CREAT | O_TMPFILE)) {
    va_list ap;
    va_start(ap, flags);
    mode = va_arg(ap, mode_t);
    va_end(ap);
  }
  if (creates(flags)) before_call("open", path);
  static auto fn = real<int (*)(const char*, int, ...)>("open");
  return paused_open(path, [&] { return fn(path, flags, mode); });
}

int open64(const char* path, int flags, ...) {
  mode_t mode = 0;
  if (flags & (O_CREAT | O_TMPFILE)) {
    va_list ap;
    va_start(ap, flags);
    mode = va_arg(ap, mode_t);
    va_end(ap);
  }
  if (creates(flags)) before_call("open64", path);
  static auto fn = real<int (*)(const char*, int, ...)>("open64");
  return paused_open(path, [&] { return fn(path, flags, mode); });
}

int openat(int dirfd, const char* path, int flags, ...) {
  mode_t mode = 0;
  if (flags & (O_CREAT | O_TMPFILE)) {
    va_list ap;
    va_start(ap, flags);
    mode = va_arg(ap, mode_t);
    va_end(ap);
  }
  if (creates(flags)) before_call("openat", path);
  static auto fn = real<int (*)(int, const char*, int, ...)>("openat");
  return paused_open(path, [&] { return fn(dirfd, path, flags, mode); });
}

int rename(const char* from, const char* to) {
  before_call("rename", to);
  static auto fn = real<int (*)(const char*, const char*)>("rename");
  return fn(from, to);
}

int renameat(int fromfd, const char* from, int tofd, const char* to) {
  before_call("renameat", to);
  static auto fn = real<int (*)(int, const char*, int, const char*)>("renameat");
  return fn(fromfd, from, tofd, to);
}

int unlink(const char* path) {
  before_call("unlink", path);
  static auto fn = real<int (*)(const char*)>("unlink");
  return fn(path);
}

int unlinkat(int dirfd, const char* path, int flags) {
  before_call("unlinkat", path);
  static auto fn = real<int (*)(int, const char*, int)>("unlinkat");
  return fn(dirfd, path, flags);
}

int ftruncate(int fd, off_t size) {
  before_call("ftruncate", fd);
  static auto fn = real<int (*)(int, off_t)>("ftruncate");
  return fn(fd, size);
}

int ftruncate64(int fd, off_t size) {
  before_call("ftruncate64", fd);
  static auto fn = real<int (*)(int, off_t)>("ftruncate64");
  return fn(fd, size);
}

ssize_t pwrite(int fd, const void* buf, size_t count, off_t offset) {
  before_call("pwrite", fd);
  static auto fn = real<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
  return fn(fd, buf, count, offset);
}

ssize_t pwrite64(int fd, const void* buf, size_t count, off_t offset) {
  before_call("pwrite64", fd);
  static auto fn = real<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite64");
  return fn(fd, buf, count, offset);
}

int fsync(int fd) {
  before_call("fsync", fd);
  static auto fn = real<int (*)(int)>("fsync");
  return fn(fd);
}

int fdatasync(int fd) {
  before_call("fdatasync", fd);
  static auto fn = real<int (*)(int)>("fdatasync");
  return fn(fd);
}

int msync(void* addr, size_t length, int flags) {
  before_call("msync", "");
  static auto fn = real<int (*)(void*, size_t, int)>("msync");
  return fn(addr, length, flags);
}

}  // extern "C"
