// Work taken off the caller's thread: run_in_background runs it on a thread of its own at a lower
// CPU priority and waits for it; run_detached starts it and returns at once.
//
// run_in_background:
// For work that a service runs beside its searches and writes (a compaction's build: minutes of
// CPU on every core it is given), so that the scheduler serves those first. The thread's nice
// value is raised by `nice_increment`; on Linux a nice value belongs to one thread, and the
// threads the work starts inherit it. A thread's priority can be lowered without privilege but
// not raised again, which is why the work gets a thread that ends with it rather than the
// caller's. The thread takes no signals (they stay with the caller's threads, where the
// interpreter handles them). Where the priority cannot be changed the work runs all the same.
// An exception of the work is rethrown in the caller.
//
// run_detached: for work whose result nobody waits for, that must not delay the caller (closing
// the last descriptor of a file that has lost its name frees the whole file, tens of
// milliseconds for a large one). The work must not throw; its thread takes no signals. Where no
// thread can be started, the work runs on the caller's thread.
//
// thread_without_signals: what both use to start their thread, for any code that starts a worker
// thread: `work` runs on a new thread that takes no signals, nor do the threads it starts (they
// inherit its mask). While a SignalsBlocked lives, every signal is blocked on the thread that made
// it, and the mask before it comes back when it goes.
#pragma once

#include <signal.h>

#include <functional>
#include <thread>
#include <utility>

namespace ghnsw::fs {

class SignalsBlocked {
 public:
  SignalsBlocked();
  ~SignalsBlocked();
  SignalsBlocked(const SignalsBlocked&) = delete;
  SignalsBlocked& operator=(const SignalsBlocked&) = delete;

 private:
  sigset_t previous_;
};

template <typename Work>
std::thread thread_without_signals(Work&& work) {
  const SignalsBlocked blocked;
  return std::thread(std::forward<Work>(work));
}

void run_in_background(const std::function<void()>& work, int nice_increment);
void run_detached(std::function<void()> work) noexcept;

}  // namespace ghnsw::fs
