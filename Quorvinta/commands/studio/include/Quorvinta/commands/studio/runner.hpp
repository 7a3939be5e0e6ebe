// The studio command runner: every studio command runs the same nine steps (bind the
// arguments, make a change key, take the studio's write lock, look the target up and change it,
// release or downgrade the lock, tell the engines, emit "studio_event", share the edit record,
// answer). A command that fits the steps is one `Entry`: its described arguments, its key
// policy, lock pattern, final flag, step order and its `change`. `run_entry` runs it.
// Commands too irregular for an entry are coroutines over the same steps, exported below
// (`bind_context`, `bind_arguments`, `make_change_key`, `StudioHold`, `emit_event`, `share`,
// `answer`); one whose own steps come before the change (a lookup, the compositor's measure)
// hands the change and every step after it to `detail::run_change`. Either way, once the
// document has changed, an engine's failure or silence past the engine deadline is only the
// answer: the event and the record still go out.
//
// Thread-safety: entries are built once at registration and only read afterwards; each run is
// one task of the shared runtime. No studio hold is kept across an engine await: the compositor
// read-locks the studio between its message passes and the lock is FIFO, so a writer queued
// behind a command awaiting the compositor would stall every reader. An awaited engine step
// therefore runs with no hold; a step after it takes a fresh hold.
//
// Log target Quorvinta::commands::studio.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "Quorvinta/commands/studio/context.hpp"
#include "Quorvinta/commands/studio/utils.hpp"
#include "platform/json/describe.hpp"
#include "platform/json/value.hpp"
#include "platform/shell/command.hpp"
#include "shared_lib/errors/result.hpp"
#include "shared_lib/studio/state_change.hpp"
#include "shared_lib/studio/studio_state.hpp"

namespace Quorvinta::commands::studio {

namespace sl = shared_lib::studio;
using shared_lib::Result;

inline constexpr std::string_view kCommandsLogTarget = "Quorvinta::commands::studio";
inline constexpr std::size_t kChangeKeyLength = 24;

// ---- Holds on the studio document ----------------------------------------------------------

// One command's hold on the studio document: none, a write hold or a read hold. Released when
// the object goes.
class StudioHold {
 public:
  enum class Mode : std::uint8_t { None, Write, Read };

  StudioHold() = default;
  StudioHold(StudioHold&&) noexcept = default;
  StudioHold& operator=(StudioHold&&) noexcept = default;

  // Waits (without blocking the thread) for the write or the read side of the lock.
  static boost::asio::awaitable<StudioHold> write(const StudioHandle& studio);
  static boost::asio::awaitable<StudioHold> read(const StudioHandle& studio);

  Mode mode() const;
  bool held() const { return mode() != Mode::None; }
  // The document under a write hold; null otherwise.
  sl::StudioState* writable() const;
  // The document under either hold; null without one.
  const sl::StudioState* state() const;
  // A write hold becomes a read hold in place (no writer can come between); otherwise nothing.
  void downgrade();
  void release();

 private:
  std::variant<std::monostate, platform::runtime::WriteGuard<sl::StudioState>,
               platform::runtime::ReadGuard<sl::StudioState>>
      guard_;
};

// ---- The steps, for coroutine commands -----------------------------------------------------

// Binding, the state: the managed context, or the shell's "state not managed" text for the command.
platform::shell::Result<std::shared_ptr<StudioCommandContext>> bind_context(const platform::shell::Invocation& invocation);

// Binding, the arguments: each field of the described record `Args`, in declaration order, read
// with `Invocation::argument` under its camelCase key (optional members may be missing or
// null). The first failure is the shell's invalid-arguments text naming the key.
template <platform::json::Described Args>
platform::shell::Result<Args> bind_arguments(const platform::shell::Invocation& invocation) {
  Args args{};
  std::optional<platform::shell::Error> failed;
  platform::json::for_each_field(platform::json::description_of<Args>, [&](const auto& field) {
    using Member = typename std::decay_t<decltype(field)>::member_type;
    if (failed || !field.in_json) return;
    if constexpr (platform::json::describe::is_optional<Member>::value) {
      auto value = invocation.optional_argument<typename Member::value_type>(field.key);
      if (!value) {
        failed = std::move(value).error();
      } else {
        args.*(field.member) = std::move(*value);
      }
    } else {
      auto value = invocation.argument<Member>(field.key);
      if (!value) {
        failed = std::move(value).error();
      } else {
        args.*(field.member) = std::move(*value);
      }
    }
  });
  if (failed) return std::move(*failed);
  return args;
}

// Refused before any change (Generic/InvalidType): an argument whose key is "id" or ends in
// "Id" outside 1 to 256 bytes, any other text over 1 MiB (peers drop larger bodies unacknowledged).
inline constexpr std::size_t kMaxIdBytes = 256;
inline constexpr std::size_t kMaxTextBytes = std::size_t{1} << 20;
Result<void> check_text_argument(std::string_view key, const std::string& value);

template <platform::json::Described Args>
Result<void> check_arguments(const Args& args) {
  Result<void> checked;
  platform::json::for_each_field(platform::json::description_of<Args>, [&](const auto& field) {
    using Member = typename std::decay_t<decltype(field)>::member_type;
    if (!checked) return;
    if constexpr (std::is_same_v<Member, std::string>) {
      checked = check_text_argument(field.key, args.*(field.member));
    } else if constexpr (std::is_same_v<Member, std::optional<std::string>>) {
      if (args.*(field.member)) checked = check_text_argument(field.key, *(args.*(field.member)));
    }
  });
  return checked;
}

// The change key: 24 characters drawn uniformly from the 62 ASCII letters and digits.
std::string make_change_key();

// The event: "studio_event" with the whole studio state, to every page; then the local record
// follows the document (see LocalRecordFollower), with `studio_id` when the document is that
// studio's as a whole (the studio listener's sync). Every change of the document is announced
// through this, under the hold it was made (or read) under.
void emit_event(const StudioCommandContext& context, const sl::StudioState& studio,
                std::optional<std::string_view> studio_id = std::nullopt);

// The share: queues the edit record for the other clients in its place now (see share_order.hpp);
// never fails the command.
void share(const StudioCommandContext& context, sl::StateChange record);

// The answer: the reply value, or the error's user-interface form.
void answer(platform::shell::Resolver& resolver, const Result<platform::json::Value>& reply);
// Binding failures: the shell's own text, as a JSON string.
void refuse(platform::shell::Resolver& resolver, const platform::shell::Error& error);

// ---- Entries -------------------------------------------------------------------------------

enum class KeyPolicy : std::uint8_t { None, Made };

// The hold: what becomes of the write hold right after the change.
enum class LockPattern : std::uint8_t {
  Downgrade,  // read hold until the last step
  Release,    // no hold; the event takes a read hold of its own
  Hold,       // write hold until the last step
};

// The steps after the change, in the order an entry runs them.
enum class Step : std::uint8_t { Engines, Event, Share };

// The engine step: tells the engines. Built by `change` from copies of what it needs, never from references
// into the document. The change is made by then: a failure, or no answer within the context's
// engine deadline, is what the command answers, and the event and the record still go out.
using EngineStep = std::function<boost::asio::awaitable<Result<void>>(const StudioCommandContext&)>;
// The shared record read back from the document after the change, under the command's hold.
using ReadBack = std::function<Result<sl::StateChange>(const sl::StudioState&)>;

// What a change asks the remaining steps to do.
struct Planned {
  std::optional<sl::StateChange> record;  // to share, or none
  ReadBack read_back;                     // the record read back (used when set)
  // Records that follow it, each in a place of its own taken with the change's (shared with it).
  std::vector<sl::StateChange> then;
  EngineStep engines;                     // the engine step, or none
  // Whether the engine step waits for the engines' reply: the hold is released first and a later step
  // takes a fresh one. Not awaited: the message is queued under the hold.
  bool awaited = false;
  platform::json::Value reply;  // the answer on success (null unless set)
  // The records are the change, made as a peer makes it: `change` plans them from the document
  // and changes nothing itself; the runner then applies `record` and each of `then`, in order,
  // through the apply the peers use (`StudioState::apply_state_change`), under the same write
  // hold. A record refused is the command's answer, with none of them applied.
  bool apply = false;
  // With `apply`: the engines are told what the records changed as a peer's engines are told
  // of its edits (the document before and after compared, the entries added, updated and
  // removed pushed), before `engines`, which then runs only once that push answered.
  bool push_changes = false;
};

// Applies the records to the document in order through the peers' apply: all of them, or, when
// one is refused, none (its error is returned). Under the write hold the change is made under.
Result<void> apply_records(sl::StudioState& studio, const std::vector<sl::StateChange>& records,
                           const std::string& local_client_id);

// The engine step that pushes to the engines what changed from `before` to `after`: the
// entries added and updated, as `after` holds them, and those removed, as `before` held them.
EngineStep push_changes_step(const sl::StudioState& before, const sl::StudioState& after);

template <class Args>
struct Entry {
  using Change = std::function<Result<Planned>(const Args&, const std::string& key, sl::StudioState&)>;

  std::string name;
  KeyPolicy key = KeyPolicy::Made;
  LockPattern lock = LockPattern::Downgrade;
  // The argument that marks the last call of a gesture; null: always final. A call that is not
  // final makes its change and answers null, nothing more.
  bool Args::*final_flag = nullptr;
  std::vector<Step> order{Step::Event, Step::Share};
  Change change;
  // Checks that need the context (the shell's picks, the resource directory), run after the
  // binding and before the change; a refusal is answered at once. None: nothing beyond the
  // binding's bounds.
  std::function<Result<void>(const StudioCommandContext&, const Args&)> check;
};

namespace detail {

// The change and the steps after it, for an entry whose state and arguments are bound.
struct ErasedEntry {
  std::string_view name;
  KeyPolicy key;
  LockPattern lock;
  const std::vector<Step>* order;
  std::function<Result<Planned>(const std::string& key, sl::StudioState&)> change;
};
boost::asio::awaitable<void> run_bound(ErasedEntry entry, bool final_call, std::shared_ptr<StudioCommandContext> context,
                                       platform::shell::Resolver resolver);
// The same steps for a coroutine command whose own steps before the change (a lookup, the
// compositor's measure) are done: the change under the write hold and every step after it, as
// an entry runs them. The answer is returned (the reply, the change's refusal, or the engine's
// failure once the change is shared and announced).
boost::asio::awaitable<Result<platform::json::Value>> run_change(ErasedEntry entry, bool final_call,
                                                                 std::shared_ptr<StudioCommandContext> context);

}  // namespace detail

namespace detail {

// The binding of one invocation: the state and the arguments, bound and within bounds. On a failure
// the invocation is answered and nothing is returned.
template <class Args>
struct BoundCall {
  std::shared_ptr<StudioCommandContext> context;
  Args args;
};
template <class Args>
std::optional<BoundCall<Args>> bind_call(platform::shell::Invocation& invocation) {
  auto context = bind_context(invocation);
  if (!context) {
    refuse(invocation.resolver, context.error());
    return std::nullopt;
  }
  auto args = bind_arguments<Args>(invocation);
  if (!args) {
    refuse(invocation.resolver, args.error());
    return std::nullopt;
  }
  if (auto checked = check_arguments(*args); !checked) {
    answer(invocation.resolver, std::move(checked).error());
    return std::nullopt;
  }
  return BoundCall<Args>{std::move(*context), std::move(*args)};
}

}  // namespace detail

// Runs the nine steps of one invocation of the entry and answers it.
template <class Args>
boost::asio::awaitable<void> run_entry(std::shared_ptr<const Entry<Args>> entry, platform::shell::Invocation invocation) {
  auto call = detail::bind_call<Args>(invocation);
  if (!call) co_return;
  if (entry->check) {
    if (auto allowed = entry->check(*call->context, call->args); !allowed) {
      answer(invocation.resolver, std::move(allowed).error());
      co_return;
    }
  }
  const bool final_call = entry->final_flag == nullptr || call->args.*(entry->final_flag);
  auto bound = std::make_shared<const Args>(std::move(call->args));
  detail::ErasedEntry erased{entry->name, entry->key, entry->lock, &entry->order,
                             [entry, bound](const std::string& key, sl::StudioState& studio) {
                               return entry->change(*bound, key, studio);
                             }};
  auto running = detail::run_bound(std::move(erased), final_call, std::move(call->context), std::move(invocation.resolver));
  co_await std::move(running);
}

// Adds the entry to the table as a task.
template <class Args>
void add_entry(platform::shell::CommandTable& table, Entry<Args> entry) {
  auto shared = std::make_shared<const Entry<Args>>(std::move(entry));
  std::string name = shared->name;
  table.add_task(std::move(name), [shared](platform::shell::Invocation invocation) {
    return run_entry<Args>(shared, std::move(invocation));
  });
}

namespace detail {

template <class Args, class Body>
boost::asio::awaitable<void> run_command(std::shared_ptr<const Body> body, platform::shell::Invocation invocation) {
  auto call = bind_call<Args>(invocation);
  if (!call) co_return;
  auto running = (*body)(std::move(call->context), std::move(call->args));
  Result<platform::json::Value> reply = co_await std::move(running);
  answer(invocation.resolver, reply);
}

}  // namespace detail

// Adds a coroutine command: `body(std::shared_ptr<StudioCommandContext>, Args)` returns an
// awaitable of the reply (`Result<json::Value>`); binding and answering are the runner's.
template <class Args, class Body>
void add_command(platform::shell::CommandTable& table, std::string name, Body body) {
  auto shared = std::make_shared<const Body>(std::move(body));
  table.add_task(std::move(name), [shared](platform::shell::Invocation invocation) {
    return detail::run_command<Args, Body>(shared, std::move(invocation));
  });
}

// ---- Lookups shared by entries -------------------------------------------------------------

// The node's transform as a `SetNodeTransform` record with the key, read from the document.
Result<sl::StateChange> node_transform_record(const sl::StudioState& studio, const std::string& node_id,
                                              const std::string& key);

}  // namespace Quorvinta::commands::studio

// ---- Insertion (the commands that add sources or nodes) ------------------------------------

namespace Quorvinta::commands::studio {

// Inserts the subgraph a command built under read locks: the insertion takes the write lock
// itself (and revises the subgraph under it, when a revision is given) and shares the edit
// record in its place under it, then tells the engines; then "studio_event" is emitted under a
// read lock. The answer is the engines' failure, or their silence past the engine deadline,
// once the subgraph is in and shared. A subgraph that would close a cycle is refused with
// Graph/Error "Cycle detected", nothing changed, pushed, sent or emitted; so is one the
// revision refuses, with its error.
boost::asio::awaitable<shared_lib::Result<void>> insert_and_announce(
    const StudioCommandContext& context, shared_lib::studio::SourceGraph subgraph,
    std::vector<shared_lib::studio::NodeTransition> extra_transitions = {}, utils::SubgraphRevision revise = {});

}  // namespace Quorvinta::commands::studio
