/*
 * Runs closures posted from any thread on the thread that iterates a GLib main context. post()
 * appends to a mutex-guarded queue, raises an atomic flag and wakes the context; a custom GSource
 * finds the flag raised and dispatches run_batch(), which takes the whole queue and runs it
 * unlocked. Once the phase is Ended, post() refuses new work.
 */
#include "platform/shell/main_thread.hpp"

#include <glib.h>

namespace platform::shell {

namespace {
// GLib allocates this block by the size given to g_source_new, so base must come first for the
// casts to hold.
struct QueueSource {
  GSource base;
  MainThread* owner;
};
}  // namespace

MainThread::MainThread(GMainContext* context) : context_(g_main_context_ref(context)) {
  // Static because GLib keeps the pointer to this table for as long as the source lives.
  static GSourceFuncs funcs = {&MainThread::prepare_source, &MainThread::check_source,
                               &MainThread::dispatch_source, nullptr, nullptr, nullptr};
  source_ = g_source_new(&funcs, sizeof(QueueSource));
  reinterpret_cast<QueueSource*>(source_)->owner = this;
  g_source_set_name(source_, "platform::shell main-thread queue");
  g_source_attach(source_, context_);
}

MainThread::~MainThread() {
  // Ended comes before discard(): a closure destroyed there may post again, and that post must be
  // refused rather than queued.
  set_phase(Phase::Ended);
  discard();
  g_source_destroy(source_);
  g_source_unref(source_);
  g_main_context_unref(context_);
}

int MainThread::prepare_source(GSource* source, int* timeout) {
  *timeout = -1;
  return reinterpret_cast<QueueSource*>(source)->owner->pending_.load() ? TRUE : FALSE;
}

int MainThread::check_source(GSource* source) {
  return reinterpret_cast<QueueSource*>(source)->owner->pending_.load() ? TRUE : FALSE;
}

int MainThread::dispatch_source(GSource* source, int (*)(void*), void*) {
  reinterpret_cast<QueueSource*>(source)->owner->run_batch();
  return G_SOURCE_CONTINUE;
}

bool MainThread::post(std::function<void()> fn) {
  std::function<void()> dropped;  // destroyed outside the lock: its destructor may post again
  {
    std::lock_guard lock(mutex_);
    if (phase_.load() == Phase::Ended) {
      dropped = std::move(fn);
      return false;
    }
    queue_.push_back(std::move(fn));
    // Raised under the same lock as the push, so run_batch() cannot clear it while leaving this
    // closure in the queue.
    pending_.store(true);
  }
  g_main_context_wakeup(context_);
  return true;
}

// Closures posted during a batch wait for the next one, so a closure that reposts itself does not
// hold up the loop's other sources.
bool MainThread::run_batch() {
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(mutex_);
    batch.swap(queue_);
    pending_.store(false);
  }
  for (auto& fn : batch) {
    fn();
    // Releases the captures right after the run instead of at the end of the batch.
    fn = nullptr;
  }
  return !batch.empty();
}

void MainThread::set_phase(Phase p) {
  std::lock_guard lock(mutex_);
  phase_.store(p);
}

void MainThread::drain() {
  while (run_batch()) {
  }
}

void MainThread::discard() {
  std::deque<std::function<void()>> left;
  {
    std::lock_guard lock(mutex_);
    left.swap(queue_);
    pending_.store(false);
  }
  left.clear();
}

}  // namespace platform::shell
