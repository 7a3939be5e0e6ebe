// The studio's participants and the local session: a client's name and headline, its avatar
// picture, and the logout that leaves the studio for a new default document.
#include <boost/url/parse.hpp>

#include "Quorvinta/commands/studio/display_names.hpp"
#include "Quorvinta/commands/studio/runner.hpp"
#include "Quorvinta/commands/studio/utils.hpp"
#include "Quorvinta/records/structure_commands.hpp"
#include "Quorvinta/store/store.hpp"
#include "command_groups.hpp"
#include "engine_deadline.hpp"
#include "structure_steps.hpp"

namespace Quorvinta::commands::studio {

namespace {

namespace rec = Quorvinta::records;
namespace wse = shared_lib::media_stream::events::webrtc_events;
using platform::json::Value;
using shared_lib::errors::ApplicationError;
using shared_lib::errors::ErrorCode;
using structure::Reply;
using ContextPtr = std::shared_ptr<StudioCommandContext>;

constexpr std::size_t kMaxUrlBytes = 8 * 1024;

// Every client loads the avatar picture itself: only an https URL without user information is
// stored, so no peer is sent to a plain-text or credential-carrying address.
Result<void> check_avatar_url(const std::string& url, const std::string& client_id) {
  auto refused = [&] { return ApplicationError::generic(ErrorCode::InvalidType, "Invalid avatar URL", client_id); };
  if (url.size() > kMaxUrlBytes) return refused();
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed || parsed->scheme_id() != boost::urls::scheme::https || parsed->has_userinfo() ||
      parsed->host().empty()) {
    return refused();
  }
  return {};
}

// The devices source standing for the client while its camera is off (video muted), if any.
std::optional<std::string> avatar_source_of(const sl::StudioState& studio, const std::string& client_id) {
  return studio.graph.find_source_where([&](const sl::Source& source) -> std::optional<std::string> {
    const auto* devices = source.get_if<sl::DevicesSource>();
    if (devices == nullptr || devices->client_id != client_id || !devices->video || !devices->video->mute) {
      return std::nullopt;
    }
    return devices->id;
  });
}

// Rebuilds the avatars of the picked sources and pushes what changed.
boost::asio::awaitable<Result<void>> refresh_avatars(const StudioCommandContext& context, sl::ChangeSet picked) {
  auto rebuilding = utils::update_audio_avatars(context, &picked);
  auto rebuilt = co_await std::move(rebuilding);
  if (!rebuilt) co_return std::move(rebuilt).error().error;
  auto pushing = utils::push_studio_diff(std::move(rebuilt->removed_sources), std::move(rebuilt->removed_nodes), {},
                                          {}, context, rebuilt->diff);
  co_return co_await std::move(pushing);
}

boost::asio::awaitable<Reply> rename_client(ContextPtr context, rec::RenameClientArgs args) {
  const std::string key = make_change_key();
  std::optional<std::string> avatar_source;
  ShareSlot place;
  {
    auto rename_guard = co_await context->studio->write();
    auto renamed = rename_guard->rename_client(args.client_id, key, args.name, args.headline);
    if (!renamed) co_return ApplicationError(std::move(renamed).error());
    place = context->share_order->take();
    // The whole document is written for the event: under the read hold, beside the compositor.
    auto event_guard = std::move(rename_guard).downgrade();
    emit_event(*context, *event_guard);
    avatar_source = avatar_source_of(*event_guard, args.client_id);
  }
  // Renamed: the record leaves whatever the engines answer, and their first failure is answered.
  std::optional<ApplicationError> failure;
  auto captioning = display_names::refresh_display_names(*context, sl::ChangeSet::updated_one(args.client_id));
  if (auto captioned = co_await std::move(captioning); !captioned) failure = std::move(captioned).error();
  if (avatar_source) {
    // The avatar's initials come from the name.
    auto refreshing = refresh_avatars(*context, sl::ChangeSet::updated_one(*avatar_source));
    if (auto refreshed = co_await std::move(refreshing); !refreshed && !failure) failure = std::move(refreshed).error();
  }
  place.share(context->multiplayer, sl::StateChange::RenameClient{args.client_id, key, args.name, args.headline});
  if (failure) co_return std::move(*failure);
  co_return Value();
}

boost::asio::awaitable<Reply> set_client_avatar(ContextPtr context, rec::SetClientAvatarArgs args) {
  if (args.url) {
    if (auto checked = check_avatar_url(*args.url, args.client_id); !checked) co_return std::move(checked).error();
  }
  const std::string key = make_change_key();
  std::vector<std::string> sources;
  ShareSlot place;
  {
    auto avatar_guard = co_await context->studio->write();
    auto set = avatar_guard->set_client_avatar(args.client_id, key, args.url);
    if (!set) co_return ApplicationError(std::move(set).error());
    place = context->share_order->take();
    auto event_guard = std::move(avatar_guard).downgrade();
    emit_event(*context, *event_guard);
    sources = event_guard->graph.client_source_ids(args.client_id);
  }
  // The record leaves before the engines are told.
  place.share(context->multiplayer, sl::StateChange::SetClientAvatar{args.client_id, key, args.url});
  auto refreshing = refresh_avatars(*context, sl::ChangeSet::updated_many(std::move(sources)));
  if (auto refreshed = co_await std::move(refreshing); !refreshed) co_return std::move(refreshed).error();
  co_return Value();
}

boost::asio::awaitable<Reply> logout(ContextPtr context, rec::NoArgs) {
  context->multiplayer.close();
  // The sign-in goes first, whatever the engines answer after: a logout that reports a failure
  // must not leave a token that signs the next start in again.
  Result<void> cleared = context->session_store
                             ? Quorvinta::store::set_auth_token(*context->session_store, std::nullopt)
                             : Result<void>(ApplicationError::generic(ErrorCode::Error, "Session store not available"));
  {
    auto listener = co_await context->listener_slot->lock();
    auto old_listener = std::move(*listener);
    listener->reset();
  }
  // Then the document: reset before any engine is awaited, so a silent engine leaves no studio
  // of the signed-out user behind. It is set aside as a whole: the local record keeps the
  // user's entries of its sources for the studio the user comes back to.
  sl::StudioState old_studio;
  {
    auto logout_guard = co_await context->studio->write();
    old_studio = std::exchange(*logout_guard, sl::StudioState::new_default());
    if (context->local_record) context->local_record->set_aside();
  }
  // WebRTC leaves the service's studio, within the engine deadline.
  auto [slot, reply] = shared_lib::media_stream::events::reply_slot<void>();
  auto telling = wse::send_webrtc_command(*context->webrtc_sender, wse::LoggedOut{std::move(slot)}, std::move(reply),
                                          detail::deadline_of(*context));
  auto told = co_await std::move(telling);
  // The engines drop the old document's sources and nodes; a failure does not stop the logout.
  auto removing = utils::apply_removal({}, *context, old_studio.graph);
  (void)co_await std::move(removing);
  if (!told) co_return std::move(told).error();
  if (!cleared) co_return std::move(cleared).error();
  co_return Value();
}

}  // namespace

void add_client_commands(platform::shell::CommandTable& table) {
  add_command<rec::RenameClientArgs>(table, "rename_client", rename_client);
  add_command<rec::SetClientAvatarArgs>(table, "set_client_avatar", set_client_avatar);
  add_command<rec::NoArgs>(table, "logout", logout);
}

}  // namespace Quorvinta::commands::studio
