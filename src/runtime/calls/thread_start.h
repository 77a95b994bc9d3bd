#pragma once

namespace Calls {

// Scopes the library's thread starts, which a fork waits for. glibc 2.36's pthread_create takes a
// stack from its cache and frees that stack's thread-local blocks after letting the cache's lock
// go: a child forked in between finds the stack back in its cache, blocks still set, and its own
// first start frees them a second time. So a fork's prepare handler waits until no start of ours is
// under way and holds new ones until the fork is done; starts never wait for one another. The
// child starts with none under way.
class ThreadStart {
  public:
    ThreadStart();
    ~ThreadStart();
    ThreadStart(ThreadStart const&) = delete;
    ThreadStart& operator=(ThreadStart const&) = delete;

    // Registers the fork handlers, once. Prepare handlers run last-registered first, and ours
    // holds starts back: a handler that takes a lock some start holds must be registered after
    // this, so that it has the lock before ours waits. Done at load too.
    static void register_fork_handlers();
};

// Tests only: run inside every start's scope, and by a fork about to wait for starts under way.
extern void (*inside_thread_start)();
extern void (*fork_waits_for_starts)();

}  // namespace Calls
