// run_in_background: runs one piece of work on a thread of its own, at a lower CPU priority than
// the caller's, and waits for it.
//
// For work that a service runs beside its searches and writes (a compaction's build: minutes of
// CPU on every core it is given), so that the scheduler serves those first. The thread's nice
// value is raised by `nice_increment`; on Linux a nice value belongs to one thread, and the
// threads the work starts inherit it. A thread's priority can be lowered without privilege but
// not raised again, which is why the work gets a thread that ends with it rather than the
// caller's. The thread takes no signals (they stay with the caller's threads, where the
// interpreter handles them). Where the priority cannot be changed the work runs all the same.
// An exception of the work is rethrown in the caller.
#pragma once

#include <functional>

namespace ghnsw::fs {

void run_in_background(const std::function<void()>& work, int nice_increment);

}  // namespace ghnsw::fs
