/*
 * Runs work on a new thread started with signals blocked, either joined or detached.
 * SignalsBlocked changes the calling thread's mask around the start, since a new thread inherits
 * its creator's mask.
 */
#include "fs/background_work.h"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <memory>
#include <system_error>
#include <thread>

namespace ghnsw::fs {

SignalsBlocked::SignalsBlocked() {
  sigset_t all_signals;
  sigfillset(&all_signals);
  pthread_sigmask(SIG_BLOCK, &all_signals, &previous_);
}

SignalsBlocked::~SignalsBlocked() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

void run_in_background(const std::function<void()>& work, int nice_increment) {
  std::exception_ptr error;
  std::thread worker = thread_without_signals([&] {
    const auto self = static_cast<id_t>(::gettid());
    // getpriority may return -1 as a valid nice value, so only errno, cleared first, tells a
    // failure.
    errno = 0;
    const int nice_now = ::getpriority(PRIO_PROCESS, self);
    if (errno == 0) ::setpriority(PRIO_PROCESS, self, nice_now + nice_increment);
    try {
      work();
    } catch (...) {
      // An exception leaving a thread's function would end the process, so it is kept here and
      // rethrown after join().
      error = std::current_exception();
    }
  });
  worker.join();
  if (error) std::rethrow_exception(error);
}

void run_detached(std::function<void()> work) noexcept {
  // Shared, so that the work is still here when no thread could take it.
  const auto owned = std::make_shared<std::function<void()>>(std::move(work));
  try {
    thread_without_signals([owned] { (*owned)(); }).detach();
  } catch (const std::system_error&) {
    (*owned)();
  }
}

}  // namespace ghnsw::fs
