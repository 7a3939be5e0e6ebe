// Linked into every test program of the ThreadSanitizer tree. GLib's mutexes, recursive mutexes,
// reader-writer locks and condition variables wait on futexes directly, so the sanitizer never
// sees them order anything: data that GStreamer hands from one thread to another under its
// object and stream locks, ours included, would look raced. These definitions take the place
// of GLib's for every caller outside GLib (GStreamer and our code call them through the dynamic
// linker), forward to GLib's own, and tell the sanitizer that taking a lock acquires what was
// released by its last holder. Nothing else changes: the locks still block in GLib.
//
// A thread pool hands each pushed item to a worker through a queue of GLib's own, so the push
// releases the item and the worker acquires it before it runs the pool's function: GStreamer
// starts its tasks and runs its call-async jobs that way. GLib's other calls to its own locks
// (main contexts, async queues) stay invisible; they order GLib's own data, and what the
// libraries built without the sanitizer touch is not checked (scripts/test).
#include <dlfcn.h>
#include <sanitizer/tsan_interface.h>

namespace {

// The definition that these ones hide: GLib's.
template <typename Function>
Function next(const char* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

}  // namespace

// QUORVINTA_TSAN_LOCK(lock, unlock, trylock): one GLib lock kind, taken by `lock` and `trylock`
// (non-zero when taken) and given back by `unlock`, each taking the lock's address.
#define QUORVINTA_TSAN_LOCK(lock, unlock, trylock)                             \
  extern "C" void lock(void* held) {                                           \
    static const auto forward = next<void (*)(void*)>(#lock);                  \
    forward(held);                                                             \
    __tsan_acquire(held);                                                      \
  }                                                                            \
  extern "C" void unlock(void* held) {                                         \
    static const auto forward = next<void (*)(void*)>(#unlock);                \
    __tsan_release(held);                                                      \
    forward(held);                                                             \
  }                                                                            \
  extern "C" int trylock(void* held) {                                         \
    static const auto forward = next<int (*)(void*)>(#trylock);                \
    const int taken = forward(held);                                           \
    if (taken) __tsan_acquire(held);                                           \
    return taken;                                                              \
  }

QUORVINTA_TSAN_LOCK(g_mutex_lock, g_mutex_unlock, g_mutex_trylock)
QUORVINTA_TSAN_LOCK(g_rec_mutex_lock, g_rec_mutex_unlock, g_rec_mutex_trylock)
QUORVINTA_TSAN_LOCK(g_rw_lock_writer_lock, g_rw_lock_writer_unlock, g_rw_lock_writer_trylock)
QUORVINTA_TSAN_LOCK(g_rw_lock_reader_lock, g_rw_lock_reader_unlock, g_rw_lock_reader_trylock)

#undef QUORVINTA_TSAN_LOCK

// A condition wait gives the mutex back while it sleeps and takes it again before it returns.
extern "C" void g_cond_wait(void* cond, void* mutex) {
  static const auto forward = next<void (*)(void*, void*)>("g_cond_wait");
  __tsan_release(mutex);
  forward(cond, mutex);
  __tsan_acquire(mutex);
}

extern "C" int g_cond_wait_until(void* cond, void* mutex, long end_time) {
  static const auto forward = next<int (*)(void*, void*, long)>("g_cond_wait_until");
  __tsan_release(mutex);
  const int signalled = forward(cond, mutex, end_time);
  __tsan_acquire(mutex);
  return signalled;
}

// The function a pool runs, with what the pool was given for it.
namespace {
struct PoolWork {
  void (*function)(void* item, void* user_data);
  void* user_data;
};

void run_pool_work(void* item, void* work) {
  __tsan_acquire(item);
  const auto& pool = *static_cast<const PoolWork*>(work);
  pool.function(item, pool.user_data);
}
}  // namespace

// The pool keeps its function for its whole life, so the PoolWork is not freed: pools are few
// and live about as long as the process.
extern "C" void* g_thread_pool_new(void (*function)(void*, void*), void* user_data, int max_threads,
                                   int exclusive, void** error) {
  static const auto forward =
      next<void* (*)(void (*)(void*, void*), void*, int, int, void**)>("g_thread_pool_new");
  return forward(run_pool_work, new PoolWork{function, user_data}, max_threads, exclusive, error);
}

extern "C" int g_thread_pool_push(void* pool, void* item, void** error) {
  static const auto forward = next<int (*)(void*, void*, void**)>("g_thread_pool_push");
  __tsan_release(item);
  return forward(pool, item, error);
}
