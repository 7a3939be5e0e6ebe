/*
 * Brings the engines and this client's local record in line with the studio document. A push
 * copies what the engines need under the caller's read hold, takes its own lock, gives up the hold
 * and queues the copies; the media layer's answer is awaited only afterwards. The local record is
 * followed by comparing the entries held at the last call with those held now, so it depends on
 * being told when the studio changes or is left.
 */
#include "Quorvinta/commands/studio/context.hpp"

#include <utility>

#include "compositor.hpp"
#include "engine_deadline.hpp"
#include "media_requests.hpp"
#include "shared_lib/studio/overlay_state.hpp"
#include "Quorvinta/commands/studio/runner.hpp"
#include "Quorvinta/store/local_sources.hpp"
#include "platform/log/log.hpp"
#include "shared_lib/errors/report.hpp"

namespace Quorvinta::commands::studio {

namespace {

namespace mse = shared_lib::media_stream::events::media_state_events;
namespace wse = shared_lib::media_stream::events::webrtc_events;

namespace events = shared_lib::errors::events;

boost::asio::awaitable<shared_lib::Result<void>> media_answer(shared_lib::Result<void> queued,
                                                             shared_lib::media_stream::events::ReplyReceiver<void> reply,
                                                             events::EngineDeadline deadline) {
  // A command that was not queued will get no reply, so its error is answered without waiting for
  // the deadline.
  if (!queued) co_return std::move(queued).error();
  auto awaiting = events::receive_within<void>(std::move(reply), std::move(deadline));
  co_return co_await std::move(awaiting);
}

}  // namespace

// Deliberately a plain function, not a coroutine: copying and queueing happen during the call, and
// only the wait is in the returned awaitable. As a coroutine its body would start at the co_await,
// when push_document's guard, which studio and let_go refer to, is already gone.
boost::asio::awaitable<shared_lib::Result<void>> LastPushedStudio::push(const wse::Sender& webrtc,
                                                                       const mse::Sender& media,
                                                                       const shared_lib::studio::StudioState& studio,
                                                                       const std::function<void()>& let_go,
                                                                       events::EngineDeadline deadline) {
  Copy next = std::make_shared<const shared_lib::studio::StudioState>(mse::media_part(studio));
  auto overlay = std::make_shared<const shared_lib::studio::OverlayState>(shared_lib::studio::overlay_state(studio));
  auto [slot, reply] = shared_lib::media_stream::events::reply_slot<void>();
  shared_lib::Result<void> queued;
  {
    // Taken before the studio is let go, so pushes are queued in the order of the documents they
    // read. Were the hold released first, a writer and a second push could slip in between, and
    // the engines would get the older document last.
    std::lock_guard lock(mutex_);
    // In this lock's order now: the engines need not hear of it under the studio hold.
    let_go();
    // WebRTC is sent the new copy with the one before it: after pushes of A and then B, the second
    // message carries B and A.
    Copy previous = std::exchange(copy_, next);
    wse::send_webrtc_command_sync(webrtc, wse::StudioSynced{next, std::move(previous)});
    queued = shared_lib::media_stream::events::push(
        media, mse::MediaStreamCommand{mse::SyncMediaStreams{std::move(overlay), std::move(next), std::move(slot)}},
        mse::kTexts);
  }
  return media_answer(std::move(queued), std::move(reply), std::move(deadline));
}

boost::asio::awaitable<Result<void>> push_document(const StudioCommandContext& context) {
  boost::asio::awaitable<Result<void>> syncing;
  {
    auto reading = context.studio->read();
    auto guard = co_await std::move(reading);
    // The guard is unlocked from inside push, once its lock is held. The awaitable is kept outside
    // this block so that it is awaited with no hold.
    syncing = context.last_pushed->push(*context.webrtc_sender, *context.media_stream_sender, *guard,
                                        [&guard] { guard.unlock(); }, detail::deadline_of(context));
  }
  co_return co_await std::move(syncing);
}

namespace detail {

shared_lib::errors::ApplicationError compositor_closed() {
  return shared_lib::errors::ApplicationError::graphics(shared_lib::errors::ErrorCode::Error,
                                                       "Failed to send graphics message, channel closed");
}

void tell_compositor(const StudioCommandContext& context, graphics_engine::GraphicsMessage message) {
  // A true result from try_send means the message was not taken. That and a missing sender are
  // both ignored, as callers expect no answer.
  if (!context.graphics || context.graphics->try_send(std::move(message))) (void)compositor_closed();
}

}  // namespace detail

void LocalRecordFollower::follow(Quorvinta::store::SharedStore& settings,
                                 const shared_lib::studio::StudioState& document,
                                 std::optional<std::string_view> studio_id) {
  namespace records = Quorvinta::records;
  records::HeldEntries now = records::held_entries(document);
  std::lock_guard lock(mutex_);
  // Entries held in another studio must not count as earlier ones here. With a and b held in the
  // old studio and c in the new one, the comparison starts from nothing, not from a and b. Without
  // an id the studio is taken to be the same.
  if (studio_id && studio_ != *studio_id) {
    studio_ = std::string(*studio_id);
    held_.reset();
  }
  const records::HeldEntries before = std::exchange(held_, std::move(now)).value_or(records::HeldEntries{});
  auto kept = Quorvinta::store::edit_local_sources(
      settings, [&](records::LocalSourcesV1& record) { return records::follow_document(record, before, document); });
  if (!kept) {
    shared_lib::errors::log_error(platform::log::get(kCommandsLogTarget), spdlog::level::warn, "local record",
                                  "The local record of this client's sources did not follow the document",
                                  kept.error());
  }
}

// Logout calls this as it swaps in the default document, so the next follow compares with an empty
// set and does not see the user's sources as removed.
void LocalRecordFollower::set_aside() {
  std::lock_guard lock(mutex_);
  studio_.reset();
  held_.reset();
}

}  // namespace Quorvinta::commands::studio
