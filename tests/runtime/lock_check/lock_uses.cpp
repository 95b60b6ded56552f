// Uses of the lock annotations: CASE 0 is right and must compile under
// -Wthread-safety -Werror; every other case is a locking fault clang must
// reject. Compiled by lock_check.sh only.
#include "runtime/thread_annotations.h"

namespace {

brox::Mutex g_lock;
int g_guarded GUARDED_BY(g_lock) = 0;
brox::RecursiveMutex g_recursive;
int g_recursiveGuarded GUARDED_BY(g_recursive) = 0;

void Bump() REQUIRES(g_lock) { ++g_guarded; }

[[maybe_unused]] void Uses() {
#if CASE == 0
  {
    brox::MutexLock<brox::Mutex> hold(g_lock);
    ++g_guarded;
    Bump();
  }
  brox::MutexLock<brox::RecursiveMutex> hold(g_recursive);
  ++g_recursiveGuarded;
#elif CASE == 1
  ++g_guarded;  // written without its lock
#elif CASE == 2
  int copy = g_guarded;  // read without its lock
  (void)copy;
#elif CASE == 3
  Bump();  // called without the lock it requires
#elif CASE == 4
  g_lock.lock();  // left held at the end of the function
#elif CASE == 5
  brox::MutexLock<brox::Mutex> hold(g_lock);
  g_lock.lock();  // taken twice
#elif CASE == 6
  brox::MutexLock<brox::Mutex> hold(g_lock);
  ++g_recursiveGuarded;  // under the wrong lock
#endif
}

}  // namespace
