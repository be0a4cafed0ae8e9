#include "fs/background_work.h"

#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <thread>

namespace ghnsw::fs {

void run_in_background(const std::function<void()>& work, int nice_increment) {
  std::exception_ptr error;
  sigset_t all_signals, previous;
  sigfillset(&all_signals);
  pthread_sigmask(SIG_BLOCK, &all_signals, &previous);  // the new thread inherits the mask
  std::thread worker([&] {
    const auto self = static_cast<id_t>(::gettid());
    errno = 0;
    const int nice_now = ::getpriority(PRIO_PROCESS, self);
    if (errno == 0) ::setpriority(PRIO_PROCESS, self, nice_now + nice_increment);
    try {
      work();
    } catch (...) {
      error = std::current_exception();
    }
  });
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  worker.join();
  if (error) std::rethrow_exception(error);
}

}  // namespace ghnsw::fs
