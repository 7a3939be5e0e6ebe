// Shared machinery of the async primitives: a queue of suspended operations that complete on their own executors.
// Thread-safety: every member of WaitCore is guarded by WaitCore::mu; completions run outside it.
// WaitRegistry guards its own state; it takes a core's mutex only with its own released.
#pragma once

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace platform::runtime::detail {

using WaitSignature = void(boost::system::error_code);

class WaitCore;

// The waits queued for the tasks of one execution context (an io_context, a thread pool). A
// queued wait holds its task's frame, and that frame often holds the primitive, or the clock,
// whose queue holds the wait: left in the queue once the context is gone, the two keep each
// other for ever, and a later completion would post to a context that no longer exists. So the
// context's shutdown (before it destroys its own queued handlers) takes every wait still queued
// for it out of its queue and destroys it, which ends its task with the context.
class WaitRegistry final : public boost::asio::execution_context::service {
 public:
  using key_type = WaitRegistry;
  static boost::asio::execution_context::id id;

  explicit WaitRegistry(boost::asio::execution_context& context);

  // Records a wait queued on `core` as `waiter_id`; returns its ticket, or nothing once the
  // context has shut down (the wait must then not be queued).
  std::optional<std::uint64_t> enrol(std::weak_ptr<WaitCore> core, std::uint64_t waiter_id);
  // The wait left its queue (completed, cancelled or destroyed).
  void forget(std::uint64_t ticket);
  // Waits recorded now (for tests).
  std::size_t waiting() const;

 private:
  void shutdown() override;

  struct Entry {
    std::weak_ptr<WaitCore> core;
    std::uint64_t waiter_id;
  };
  mutable std::mutex mu_;
  bool shut_down_ = false;
  std::uint64_t next_ticket_ = 0;
  std::unordered_map<std::uint64_t, Entry> waits_;
};

// The registry of the context whose executor `handler` resumes on, if it has one.
template <typename Handler>
WaitRegistry* registry_for(const Handler& handler) {
  auto ex = boost::asio::get_associated_executor(handler);
  if constexpr (requires { boost::asio::query(ex, boost::asio::execution::context); }) {
    auto& context = static_cast<boost::asio::execution_context&>(boost::asio::query(ex, boost::asio::execution::context));
    return &boost::asio::use_service<WaitRegistry>(context);
  } else {
    return nullptr;
  }
}

// A queued wait's record in its context's registry, forgotten when the wait completes or is
// destroyed. Move-only.
class Enrolment {
 public:
  Enrolment() = default;
  Enrolment(WaitRegistry* registry, std::uint64_t ticket) : registry_(registry), ticket_(ticket) {}
  Enrolment(Enrolment&& other) noexcept
      : registry_(std::exchange(other.registry_, nullptr)), ticket_(other.ticket_) {}
  Enrolment& operator=(Enrolment&& other) noexcept {
    if (this != &other) {
      release();
      registry_ = std::exchange(other.registry_, nullptr);
      ticket_ = other.ticket_;
    }
    return *this;
  }
  Enrolment(const Enrolment&) = delete;
  Enrolment& operator=(const Enrolment&) = delete;
  ~Enrolment() { release(); }

  void release() {
    if (registry_) std::exchange(registry_, nullptr)->forget(ticket_);
  }

 private:
  WaitRegistry* registry_ = nullptr;
  std::uint64_t ticket_ = 0;
};

// Type-erased, move-only "resume this operation with this error code".
class WaitHandler {
 public:
  template <typename F>
  explicit WaitHandler(F f) : impl_(std::make_unique<Impl<F>>(std::move(f))) {}
  void operator()(boost::system::error_code ec) && {
    auto impl = std::move(impl_);
    impl->call(ec);
  }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void call(boost::system::error_code ec) = 0;
  };
  template <typename F>
  struct Impl final : Base {
    explicit Impl(F fn) : f(std::move(fn)) {}
    void call(boost::system::error_code ec) override { f(ec); }
    F f;
  };
  std::unique_ptr<Base> impl_;
};

// One suspended operation. `tag` and `key` are for the owning primitive (reader/writer, deadline...).
// `resume` posts the original handler to its own executor, whose work it keeps counted meanwhile.
struct Waiter {
  std::uint64_t id = 0;
  int tag = 0;
  std::int64_t key = 0;
  WaitHandler resume;
  Enrolment enrolment;

  Waiter(std::uint64_t id_, int tag_, std::int64_t key_, WaitHandler r, Enrolment e = {})
      : id(id_), tag(tag_), key(key_), resume(std::move(r)), enrolment(std::move(e)) {}

  // Schedules the handler on its own executor; never runs it inline.
  void complete(boost::system::error_code ec) && {
    enrolment.release();
    std::move(resume)(ec);
  }
};

// Wraps a completion handler so that completing it posts it to its associated executor.
template <typename Handler>
WaitHandler make_resume(Handler handler) {
  auto work = boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                  boost::asio::execution::outstanding_work.tracked);
  return WaitHandler([h = std::move(handler), work](boost::system::error_code ec) mutable {
    auto ex = work;
    boost::asio::post(ex, [h = std::move(h), ec]() mutable { std::move(h)(ec); });
  });
}

using Ready = std::vector<Waiter>;

inline void complete_all(Ready& ready, boost::system::error_code ec = {}) {
  for (auto& w : ready) std::move(w).complete(ec);
  ready.clear();
}

// Base of every primitive's shared state. Derived classes add their own fields, guarded by `mu`.
class WaitCore : public std::enable_shared_from_this<WaitCore> {
 public:
  virtual ~WaitCore() = default;

  std::mutex mu;
  std::list<Waiter> waiters;

  // Moves every waiter into `ready` (with `mu` held).
  void take_all_locked(Ready& ready) {
    for (auto& w : waiters) ready.push_back(std::move(w));
    waiters.clear();
  }

  // Removes a waiter whose operation was cancelled and completes it with operation_aborted.
  void cancel(std::uint64_t id) {
    Ready aborted;
    Ready granted;
    {
      std::lock_guard lk(mu);
      for (auto it = waiters.begin(); it != waiters.end(); ++it) {
        if (it->id == id) {
          aborted.push_back(std::move(*it));
          waiters.erase(it);
          after_cancel_locked(granted);
          break;
        }
      }
    }
    complete_all(aborted, boost::asio::error::operation_aborted);
    complete_all(granted);
  }

  // Takes a queued waiter out of the queue without completing it (its context is shutting down
  // and will never run it). Nothing it held back is granted here: once every wait of the context
  // has left, regrant() hands on what is now possible, to waits that will run.
  std::optional<Waiter> withdraw(std::uint64_t id) {
    std::lock_guard lk(mu);
    for (auto it = waiters.begin(); it != waiters.end(); ++it) {
      if (it->id == id) {
        std::optional<Waiter> taken(std::move(*it));
        waiters.erase(it);
        return taken;
      }
    }
    return std::nullopt;
  }

  // Grants into `granted` what the waiters that left the queue held back.
  void regrant(Ready& granted) {
    std::lock_guard lk(mu);
    after_cancel_locked(granted);
  }

 protected:
  // Called with `mu` held after a waiter left the queue through cancellation; a primitive whose
  // queue order gates others (a writer ahead of readers) grants what is now possible.
  virtual void after_cancel_locked(Ready&) {}

 public:
  std::uint64_t next_id = 0;
};

// Starts a wait on `core`. `ready_now()` runs with `core->mu` held: when it returns true the
// operation completes at once (it has already updated the state); otherwise the operation is
// queued with `tag`/`key` until the primitive completes it, or until its cancellation slot fires,
// or until the context it resumes on shuts down (then it is destroyed unrun, with its task).
template <typename Token, typename ReadyNow>
auto async_wait(std::shared_ptr<WaitCore> core, int tag, std::int64_t key, ReadyNow ready_now,
                Token&& token) {
  return boost::asio::async_initiate<Token, WaitSignature>(
      [core = std::move(core), tag, key, ready_now = std::move(ready_now)](auto handler) mutable {
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        WaitRegistry* registry = registry_for(handler);
        std::unique_lock lk(core->mu);
        if (ready_now()) {
          lk.unlock();
          Waiter w(0, tag, key, make_resume(std::move(handler)));
          std::move(w).complete({});
          return;
        }
        const std::uint64_t id = ++core->next_id;
        Enrolment enrolment;
        if (registry != nullptr) {
          auto ticket = registry->enrol(core, id);
          if (!ticket) {
            // The context is shutting down: nothing will run the task again, so it is not queued;
            // it ends as `handler` goes (after the lock).
            lk.unlock();
            return;
          }
          enrolment = Enrolment(registry, *ticket);
        }
        if (slot.is_connected()) {
          slot.assign([weak = std::weak_ptr<WaitCore>(core), id](boost::asio::cancellation_type type) {
            if ((type & (boost::asio::cancellation_type::terminal | boost::asio::cancellation_type::partial |
                         boost::asio::cancellation_type::total)) == boost::asio::cancellation_type::none)
              return;
            if (auto c = weak.lock()) c->cancel(id);
          });
        }
        core->waiters.emplace_back(id, tag, key, make_resume(std::move(handler)), std::move(enrolment));
      },
      token);
}

// The sending end of a channel whose core counts its senders (`Core::senders`): copies count
// themselves, moves carry the count, and the last sender to go wakes every waiter, so a waiting
// receiver sees the channel close. Channels derive their senders from it.
template <class Core>
class CountedSender {
 public:
  explicit CountedSender(std::shared_ptr<Core> core) : core_(std::move(core)) {
    if (!core_) return;
    std::lock_guard lk(core_->mu);
    ++core_->senders;
  }
  CountedSender(const CountedSender& other) : CountedSender(other.core_) {}
  CountedSender& operator=(const CountedSender& other) {
    if (this != &other) *this = CountedSender(other);
    return *this;
  }
  CountedSender(CountedSender&& other) noexcept = default;
  CountedSender& operator=(CountedSender&& other) noexcept {
    if (this != &other) {
      drop();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  ~CountedSender() { drop(); }

 protected:
  std::shared_ptr<Core> core_;

 private:
  void drop() {
    if (!core_) return;
    auto core = std::move(core_);
    Ready ready;
    {
      std::lock_guard lk(core->mu);
      if (--core->senders == 0) core->take_all_locked(ready);
    }
    complete_all(ready);
  }
};

}  // namespace platform::runtime::detail
