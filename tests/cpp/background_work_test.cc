/*
 * Checks what run_in_background does to the thread that runs the work, and that the caller keeps
 * its own priority and signal mask and receives the exceptions.
 */
#include "fs/background_work.h"

#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <thread>

#include "tests/cpp/test_util.h"

namespace {

// On Linux the nice value belongs to a thread, hence gettid() and not the process id.
int own_nice() { return ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())); }

TEST(BackgroundWorkTest, RunsBelowTheCallersPriorityAndLeavesTheCallerAsItWas) {
  const int caller = own_nice();
  int worker = caller, started_by_worker = caller;
  bool sigint_blocked = false;
  ghnsw::fs::run_in_background(
      [&] {
        worker = own_nice();
        std::thread([&] { started_by_worker = own_nice(); }).join();
        sigset_t mask;
        // A null set changes nothing and only reads the current mask.
        pthread_sigmask(SIG_BLOCK, nullptr, &mask);
        sigint_blocked = sigismember(&mask, SIGINT) == 1;
      },
      10);
  // Nice values stop at 19: a caller at 0 gives 10, one at 12 gives 19.
  EXPECT_EQ(worker, std::min(caller + 10, 19));
  EXPECT_EQ(started_by_worker, worker);
  EXPECT_TRUE(sigint_blocked);
  EXPECT_EQ(own_nice(), caller);
  sigset_t mask;
  pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  EXPECT_FALSE(sigismember(&mask, SIGINT) == 1);
}

TEST(BackgroundWorkTest, AnExceptionOfTheWorkReachesTheCaller) {
  EXPECT_EQ(qvtest::error_of([] {
              ghnsw::fs::run_in_background([] { throw std::runtime_error("build cancelled"); }, 10);
            }),
            "build cancelled");
}

}  // namespace
