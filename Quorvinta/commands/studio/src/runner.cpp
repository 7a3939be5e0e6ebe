#include "Quorvinta/commands/studio/runner.hpp"

#include <cassert>

#include "engine_deadline.hpp"
#include "Quorvinta/commands/studio/utils.hpp"
#include "platform/log/log.hpp"
#include "shared_lib/studio/studio_event.hpp"
#include "shared_lib/utils/random.hpp"

namespace Quorvinta::commands::studio {

namespace json = platform::json;
using platform::shell::Invocation;
using platform::shell::Resolver;

// ---- StudioHold ----------------------------------------------------------------------------

boost::asio::awaitable<StudioHold> StudioHold::write(const StudioHandle& studio) {
  StudioHold hold;
  hold.guard_ = co_await studio->write();
  co_return hold;
}

boost::asio::awaitable<StudioHold> StudioHold::read(const StudioHandle& studio) {
  StudioHold hold;
  hold.guard_ = co_await studio->read();
  co_return hold;
}

StudioHold::Mode StudioHold::mode() const {
  if (const auto* w = std::get_if<platform::runtime::WriteGuard<sl::StudioState>>(&guard_)) {
    return w->owns_lock() ? Mode::Write : Mode::None;
  }
  if (const auto* r = std::get_if<platform::runtime::ReadGuard<sl::StudioState>>(&guard_)) {
    return r->owns_lock() ? Mode::Read : Mode::None;
  }
  return Mode::None;
}

sl::StudioState* StudioHold::writable() const {
  const auto* w = std::get_if<platform::runtime::WriteGuard<sl::StudioState>>(&guard_);
  return w != nullptr && w->owns_lock() ? &**w : nullptr;
}

const sl::StudioState* StudioHold::state() const {
  if (auto* w = writable()) return w;
  const auto* r = std::get_if<platform::runtime::ReadGuard<sl::StudioState>>(&guard_);
  return r != nullptr && r->owns_lock() ? &**r : nullptr;
}

void StudioHold::downgrade() {
  auto* w = std::get_if<platform::runtime::WriteGuard<sl::StudioState>>(&guard_);
  if (w == nullptr || !w->owns_lock()) return;
  auto read = std::move(*w).downgrade();
  guard_ = std::move(read);
}

void StudioHold::release() { guard_ = std::monostate{}; }

// ---- Steps ---------------------------------------------------------------------------------

platform::shell::Result<std::shared_ptr<StudioCommandContext>> bind_context(const Invocation& invocation) {
  if (invocation.shell == nullptr) return platform::shell::Error(platform::shell::state_not_managed(invocation.name));
  return invocation.shell->state_for<StudioCommandContext>(invocation.name);
}

Result<void> check_text_argument(std::string_view key, const std::string& value) {
  using shared_lib::errors::ApplicationError;
  using shared_lib::errors::ErrorCode;
  const bool is_id = key == "id" || key.ends_with("Id");
  if (is_id && (value.empty() || value.size() > kMaxIdBytes)) {
    return ApplicationError::generic(ErrorCode::InvalidType, "Invalid id", value.substr(0, kMaxIdBytes));
  }
  if (!is_id && value.size() > kMaxTextBytes) {
    return ApplicationError::generic(ErrorCode::InvalidType, "Text too long: " + std::string(key));
  }
  return {};
}

std::string make_change_key() { return shared_lib::utils::random_string(kChangeKeyLength); }

void emit_event(const StudioCommandContext& context, const sl::StudioState& studio,
                std::optional<std::string_view> studio_id) {
  if (context.events) sl::emit_studio_event(*context.events, studio);
  if (context.settings_store && context.local_record) {
    context.local_record->follow(*context.settings_store, studio, studio_id);
  }
}

void share(const StudioCommandContext& context, sl::StateChange record) {
  context.share_order->share_now(context.multiplayer, std::move(record));
}

void answer(Resolver& resolver, const Result<json::Value>& reply) {
  if (reply) {
    resolver.resolve(*reply);
  } else {
    resolver.reject(reply.error().into_invoke_error());
  }
}

void refuse(Resolver& resolver, const platform::shell::Error& error) { resolver.reject(json::Value(error.message())); }

Result<sl::StateChange> node_transform_record(const sl::StudioState& studio, const std::string& node_id,
                                              const std::string& key) {
  auto graphics = studio.graph.graphics(node_id);
  if (!graphics) return shared_lib::errors::ApplicationError(std::move(graphics).error());
  const sl::GraphicsNodeData& g = **graphics;
  return sl::StateChange{sl::StateChange::SetNodeTransform{node_id, key, g.x, g.y, g.rotation, g.scale_x, g.scale_y}};
}

Result<void> apply_records(sl::StudioState& studio, const std::vector<sl::StateChange>& records,
                           const std::string& local_client_id) {
  if (records.empty()) return {};
  // Applied to a copy first: a record refused part way leaves the document as it was.
  sl::StudioState next = studio;
  for (const auto& record : records) {
    if (auto applied = next.apply_state_change(record, local_client_id); !applied) return applied;
  }
  studio = std::move(next);
  return {};
}

EngineStep push_changes_step(const sl::StudioState& before, const sl::StudioState& after) {
  sl::StudioDiff diff = before.diff(after);
  std::vector<sl::Source> removed_sources;
  std::vector<sl::Node> removed_nodes;
  for (const auto& id : diff.sources.removed) {
    if (const sl::Source* source = before.graph.get_source(id)) removed_sources.push_back(*source);
  }
  for (const auto& id : diff.nodes.removed) {
    if (const sl::Node* node = before.graph.get_node(id)) removed_nodes.push_back(*node);
  }
  if (diff == sl::StudioDiff{}) return {};
  return [diff = std::move(diff), removed_sources = std::move(removed_sources),
          removed_nodes = std::move(removed_nodes)](const StudioCommandContext& context) {
    return utils::push_studio_diff(removed_sources, removed_nodes, {}, {}, context, diff);
  };
}

namespace detail {

namespace {

// Both steps, the push first: the second runs once the first answered, and the first failure
// is the answer.
boost::asio::awaitable<Result<void>> in_turn(std::shared_ptr<const EngineStep> first, std::shared_ptr<const EngineStep> second,
                                             const StudioCommandContext& context) {
  auto pushing = (*first)(context);
  Result<void> pushed = co_await std::move(pushing);
  auto telling = (*second)(context);
  Result<void> told = co_await std::move(telling);
  if (!pushed) co_return pushed;
  co_return told;
}

// An awaited engine step as a task of its own: it keeps the context and its own copy of the step,
// so it may go on past the deadline after the command has answered.
boost::asio::awaitable<Result<void>> owned_step(std::shared_ptr<StudioCommandContext> context, EngineStep step) {
  auto telling = step(*context);
  co_return co_await std::move(telling);
}

// The record to share: as planned, or read back under the hold the command has (a short read hold
// when it has none).
boost::asio::awaitable<Result<std::optional<sl::StateChange>>> record_of(const StudioCommandContext& context,
                                                                          StudioHold& hold, const Planned& planned) {
  if (planned.read_back) {
    if (!hold.held()) {
      auto reading = StudioHold::read(context.studio);
      hold = co_await std::move(reading);
    }
    auto read = planned.read_back(*hold.state());
    if (!read) co_return std::move(read).error();
    co_return std::optional<sl::StateChange>(std::move(*read));
  }
  co_return planned.record;
}

}  // namespace

boost::asio::awaitable<Result<json::Value>> run_change(ErasedEntry entry, bool final_call,
                                                      std::shared_ptr<StudioCommandContext> context) {
  // A key for the change, when the entry makes its own.
  const std::string key = entry.key == KeyPolicy::Made ? make_change_key() : std::string();
  // The change, under the write hold.
  auto locking = StudioHold::write(context->studio);
  StudioHold hold = co_await std::move(locking);
  Result<Planned> planned = entry.change(key, *hold.writable());
  if (!planned) {
    hold.release();
    co_return std::move(planned).error();
  }
  if (planned->apply) {
    // The change is its records, applied here as every peer applies them.
    std::vector<sl::StateChange> records;
    if (planned->record) records.push_back(*planned->record);
    records.insert(records.end(), planned->then.begin(), planned->then.end());
    std::optional<sl::StudioState> before;
    if (planned->push_changes) before = *hold.state();
    if (auto applied = apply_records(*hold.writable(), records, context->local_client_id); !applied) {
      hold.release();
      co_return std::move(applied).error();
    }
    if (before) {
      EngineStep push = push_changes_step(*before, *hold.state());
      if (push && planned->engines) {
        auto first = std::make_shared<const EngineStep>(std::move(push));
        auto second = std::make_shared<const EngineStep>(std::move(planned->engines));
        planned->engines = [first, second](const StudioCommandContext& c) { return in_turn(first, second, c); };
      } else if (push) {
        planned->engines = std::move(push);
      }
      planned->awaited = planned->awaited || static_cast<bool>(planned->engines);
    }
  }
  if (!final_call) {
    hold.release();
    co_return json::Value();
  }
  // The records' places among the edits are the change's, though a step before the share may
  // let the hold go and wait.
  ShareSlot slot = context->share_order->take();
  std::vector<ShareSlot> then_slots;
  for (std::size_t i = 0; i < planned->then.size(); ++i) then_slots.push_back(context->share_order->take());
  // The hold the steps after the change run under.
  switch (entry.lock) {
    case LockPattern::Downgrade: hold.downgrade(); break;
    case LockPattern::Release: hold.release(); break;
    case LockPattern::Hold: break;
  }
  // The document has changed: an engine's failure (or its silence past the deadline) no longer
  // stops the event or the record, it is only what the command answers.
  std::optional<shared_lib::errors::ApplicationError> engine_failure;
  // The engines, the event and the share, in the entry's order.
  for (Step step : *entry.order) {
    switch (step) {
      case Step::Engines: {
        if (!planned->engines) break;
        Result<void> told;
        if (planned->awaited) {
          hold.release();
          auto telling = detail::within_deadline<void>(*context, owned_step(context, planned->engines));
          told = co_await std::move(telling);
        } else {
          // Queued under the hold; its own reply is bounded by the deadline where it is awaited.
          auto queueing = planned->engines(*context);
          told = co_await std::move(queueing);
        }
        if (!told) engine_failure = std::move(told).error();
      } break;
      case Step::Event: {
        if (!hold.held()) {
          auto reading = StudioHold::read(context->studio);
          hold = co_await std::move(reading);
          emit_event(*context, *hold.state());
          // The release pattern holds the read hold for the event alone.
          if (entry.lock == LockPattern::Release) hold.release();
        } else {
          emit_event(*context, *hold.state());
        }
      } break;
      case Step::Share: {
        auto recording = record_of(*context, hold, *planned);
        Result<std::optional<sl::StateChange>> record = co_await std::move(recording);
        if (!record) {
          hold.release();
          co_return std::move(record).error();
        }
        if (*record) slot.share(context->multiplayer, std::move(**record));
        for (std::size_t i = 0; i < then_slots.size(); ++i) {
          then_slots[i].share(context->multiplayer, std::move(planned->then[i]));
        }
      } break;
    }
  }
  // The answer, once the hold is let go.
  hold.release();
  if (engine_failure) co_return std::move(*engine_failure);
  co_return std::move(planned->reply);
}

boost::asio::awaitable<void> run_bound(ErasedEntry entry, bool final_call, std::shared_ptr<StudioCommandContext> context,
                                       Resolver resolver) {
  auto running = run_change(std::move(entry), final_call, std::move(context));
  Result<json::Value> reply = co_await std::move(running);
  answer(resolver, reply);
}

}  // namespace detail

}  // namespace Quorvinta::commands::studio
