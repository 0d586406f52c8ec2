#pragma once

#include <functional>

namespace ov::MainThread {

// Work handed to the Qt main thread from any thread, run there in the order it was posted.
//
// A queued Qt call would do the same, but its hand-over (the event queue's lock, the reference
// count of the call's functor) is Qt's own futex and atomics, which ThreadSanitizer cannot see:
// every value a queued functor captured would show as a race between the thread that made it and
// the main thread that read it, or the thread that dropped the last reference to it. Here the work
// itself passes through a queue under a mutex of ours; Qt's event only says, carrying nothing, that
// the queue has work. The work runs and ends on the main thread.

// Makes the main thread's receiver, once. On the main thread, after the application object exists
// (the receiver goes with it).
void prepare();

// Queues work for the main thread, from any thread. Before prepare() and once the application
// object is gone the work is dropped (destroyed here, not run).
void post(std::function<void()> work);

} // namespace ov::MainThread
