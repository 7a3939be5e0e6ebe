// The studio as a whole: opening it (joining it on the collaboration service and answering the
// studio message), private chat messages, and asking the studio to drop a participant. The last
// two only hand a message to the collaboration link.
#include <chrono>

#include "Quorvinta/commands/studio/runner.hpp"
#include "Quorvinta/records/media_source_commands.hpp"
#include "command_groups.hpp"
#include "input_checks.hpp"
#include "platform/log/log.hpp"
#include "shared_lib/studio/studio_event.hpp"

namespace Quorvinta::commands::studio {

namespace {

namespace rec = Quorvinta::records;
using shared_lib::errors::ApplicationError;

auto& log() { return platform::log::get(kCommandsLogTarget); }

// Joins the studio, then writes its message from the document under one read hold: the
// document and its active source nodes describe the same moment. The answer is the message's
// text form, as the "studio_event" carries it.
boost::asio::awaitable<Result<std::string>> studio_message(std::shared_ptr<StudioCommandContext> context,
                                                           std::string studio_id) {
  const auto started = std::chrono::steady_clock::now();
  if (auto ok = check_studio_id(studio_id); !ok) co_return std::move(ok).error();
  auto joining = context->multiplayer.connect(context->link, studio_id);
  Result<void> joined = co_await std::move(joining);
  if (!joined) co_return std::move(joined).error();
  std::string text;
  {
    auto reading = StudioHold::read(context->studio);
    StudioHold hold = co_await std::move(reading);
    text = sl::studio_state_message_text(*hold.state());
  }
  if (log().should_log(spdlog::level::debug)) {
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - started;
    log().debug("get_studio_state took {:.3f}ms", took.count());
  }
  co_return text;
}

boost::asio::awaitable<void> get_studio_state(platform::shell::Invocation invocation) {
  auto context = bind_context(invocation);
  if (!context) {
    refuse(invocation.resolver, context.error());
    co_return;
  }
  auto args = bind_arguments<rec::SingleIdArgs>(invocation);
  if (!args) {
    refuse(invocation.resolver, args.error());
    co_return;
  }
  auto writing = studio_message(std::move(*context), std::move(args->id));
  Result<std::string> message = co_await std::move(writing);
  if (!message) {
    answer(invocation.resolver, std::move(message).error());
    co_return;
  }
  invocation.resolver.resolve_text(std::move(*message));
}

// The chat text is never logged.
boost::asio::awaitable<Result<platform::json::Value>> create_private_chat_message(
    std::shared_ptr<StudioCommandContext> context, rec::CreatePrivateChatMessageArgs args) {
  auto& payload = args.payload;
  // The payload is one record: its fields get the bounds the runner gives plain arguments.
  if (auto ok = check_text_argument("id", payload.id); !ok) co_return std::move(ok).error();
  if (auto fits = check_text_argument("text", payload.text); !fits) co_return std::move(fits).error();
  if (auto named = check_text_argument("displayName", payload.display_name); !named) {
    co_return std::move(named).error();
  }
  context->multiplayer.send(Quorvinta::multiplayer::OutgoingMessage{std::move(payload)});
  co_return platform::json::Value();
}

// The record is the change, applied here as on the peers under the hold it is shared under.
boost::asio::awaitable<Result<platform::json::Value>> remove_client(std::shared_ptr<StudioCommandContext> context,
                                                                    rec::SingleIdArgs args) {
  sl::StateChange removal{sl::StateChange::RemoveClient{std::move(args.id)}};
  auto locking = StudioHold::write(context->studio);
  StudioHold hold = co_await std::move(locking);
  if (auto applied = apply_records(*hold.writable(), {removal}, context->local_client_id); !applied) {
    hold.release();
    co_return std::move(applied).error();
  }
  share(*context, std::move(removal));
  emit_event(*context, *hold.state());
  hold.release();
  co_return platform::json::Value();
}

}  // namespace

void add_studio_commands(platform::shell::CommandTable& table) {
  table.add_task("get_studio_state", get_studio_state);
  add_command<rec::CreatePrivateChatMessageArgs>(table, "create_private_chat_message", create_private_chat_message);
  add_command<rec::SingleIdArgs>(table, "remove_client", remove_client);
}

}  // namespace Quorvinta::commands::studio
