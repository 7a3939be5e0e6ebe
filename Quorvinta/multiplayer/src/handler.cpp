#include "Quorvinta/multiplayer/handler.hpp"

#include <array>
#include <mutex>
#include <random>
#include <utility>

#include "Quorvinta/multiplayer/capture_guard.hpp"
#include "platform/log/log.hpp"
#include "platform/log/outside.hpp"
#include "shared_lib/errors/report.hpp"
#include "shared_lib/studio/edits/edits.hpp"
#include "shared_lib/studio/graph/cycles.hpp"
#include "shared_lib/utils/random.hpp"

namespace Quorvinta::multiplayer {

namespace studio = shared_lib::studio;
using platform::runtime::Clock;

const std::array<std::string_view, 10> kDefaultDisplayNames = {
    "Juniper", "Marlowe", "Thistle", "Bramble", "Saffron",
    "Wren",    "Cobalt",  "Hazel",   "Quince",  "Rowan"};

const std::array<std::string_view, 11> kJobTitles = {
    "Chief Happiness Officer",       "VP of Miscellaneous Stuff",
    "Digital Overlord",              "Director of First Impressions",
    "Wizard of Light Bulb Moments",  "Head of Shenanigans",
    "Chief Meme Officer",            "Part-Time Caffeine Facilitator",
    "Ninja of Needful Things",       "Master of the Obvious",
    "Executive Head of Motivation"};

namespace {

spdlog::logger& log() { return platform::log::get(kSocketLogTarget); }

std::size_t uniform_index(std::size_t n) {
  std::uint32_t r = 0;
  shared_lib::utils::random_bytes(&r, sizeof r);
  return static_cast<std::size_t>(r % n);  // bias below 1e-8 for these small n
}

// The newly drawn record of a client the copy does not know yet.
studio::Client random_client(const std::string& id) {
  studio::Client c;
  c.id = id;
  c.key = shared_lib::utils::random_string(24);
  c.role = studio::ClientRole::Owner;
  c.display_name = std::string(kDefaultDisplayNames[uniform_index(kDefaultDisplayNames.size())]) + " " +
                   std::string(kDefaultDisplayNames[uniform_index(kDefaultDisplayNames.size())]);
  c.display_name_headline = std::string(kJobTitles[uniform_index(kJobTitles.size())]);
  return c;
}

// This client's record as the service will have it once its pending edits are applied: the
// copy's record with this client's own pending renames and avatar changes on top.
std::optional<studio::Client> own_record(const MultiplayerState& state, const std::string& id) {
  if (!state.studio) return std::nullopt;
  auto found = state.studio->clients.find(id);
  if (found == state.studio->clients.end()) return std::nullopt;
  studio::StudioState scratch;
  scratch.clients.emplace(id, found->second);
  for (const auto& p : state.pending) {
    const auto* change = std::get_if<studio::StateChange>(&p.body.value);
    if (!change) continue;
    const bool mine = std::visit(
        [&](const auto& op) {
          using Op = std::decay_t<decltype(op)>;
          if constexpr (std::is_same_v<Op, studio::StateChange::RenameClient> ||
                        std::is_same_v<Op, studio::StateChange::SetClientAvatar>)
            return op.id == id;
          else
            return false;
        },
        change->value);
    if (mine) (void)scratch.apply_state_change(*change, id);
  }
  studio::Client out = scratch.clients.at(id);
  out.key = shared_lib::utils::random_string(24);
  return out;
}

}  // namespace

void queue_sync(MultiplayerState& state) {
  state.sync_owed = false;
  if (!state.sync_sender) {
    // After close while a callback still runs: nobody listens any more.
    log().debug("Sync sender is not initialized");
    return;
  }
  switch (state.sync_sender->try_send()) {
    case SyncQueued::Queued: log().debug("Multiplayer sync queued"); break;
    case SyncQueued::Full: break;
    case SyncQueued::Closed: log().error("Failed to sync multiplayer, channel closed"); break;
  }
}

namespace {

// A sync for changes to the copy: asked for now, or owed to the ack that empties the pending list.
void sync_or_owe(MultiplayerState& state) {
  if (state.pending.empty()) {
    queue_sync(state);
  } else {
    state.sync_owed = true;
    log().debug("Unacked pending changes, skipping sync");
  }
}

}  // namespace

MultiplayerHandler::MultiplayerHandler(std::shared_ptr<SharedState> shared, std::uint64_t generation,
                                       platform::runtime::OneshotSender<bool> init_sender,
                                       std::shared_ptr<studio::EventSink> events,
                                       std::shared_ptr<Clock> clock)
    : shared_(std::move(shared)),
      generation_(generation),
      init_sender_(std::move(init_sender)),
      events_(std::move(events)),
      clock_(std::move(clock)) {}

boost::asio::awaitable<void> MultiplayerHandler::on_client_id(std::string client_id) {
  std::unique_lock lk(shared_->lock);
  if (shared_->state.generation != generation_) co_return;
  shared_->state.client_id = std::move(client_id);
}

boost::asio::awaitable<void> MultiplayerHandler::on_connected() {
  std::shared_lock lk(shared_->lock);
  auto& state = shared_->state;
  if (state.generation != generation_) co_return;
  if (!state.socket || !state.client_id) {
    log().error("MultiplayerHandler.add_self: {}", !state.socket ? "Missing socket" : "Missing client id");
    co_return;
  }
  auto client = own_record(state, *state.client_id);
  if (!client) client = random_client(*state.client_id);
  studio::StateChange change{studio::StateChange::AddClient{std::move(*client)}};
  state.socket->send(shared_lib::ws::Message<OutgoingMessage>{shared_lib::utils::random_string(24),
                                                              OutgoingMessage{std::move(change)}});
}

boost::asio::awaitable<void> MultiplayerHandler::on_message(shared_lib::ws::Message<IncomingMessage> message) {
  auto& body = message.body.value;
  if (auto* change = std::get_if<studio::StateChange>(&body)) {
    on_state_changed(message.id, std::move(*change));
  } else if (auto* doc = std::get_if<studio::StudioState>(&body)) {
    on_studio_state(std::move(*doc));
  } else if (auto* chat = std::get_if<records::PrivateChatMessage>(&body)) {
    on_chat(*chat);
  } else if (auto* command = std::get_if<records::RemoteCommandMessage>(&body)) {
    on_remote_command(*command);
  }
  co_return;
}

void MultiplayerHandler::on_state_changed(const std::string& id, studio::StateChange change) {
  // The operation only: records carry participants' names and texts, which logs never do.
  log().debug("Multiplayer received state change {} ({})", platform::log::peer_text(id, 64), change.name());
  std::unique_lock lk(shared_->lock);
  auto& state = shared_->state;
  if (state.generation != generation_) return;
  if (!state.client_id) {
    platform::log::limited().log(log(), spdlog::level::err, "edit without client id",
                                 "MultiplayerHandler.StateChanged: Missing client id");
    return;
  }
  const std::string& local_id = *state.client_id;
  const GuardedEdit edit = apply_guarded(state, std::move(change), local_id);
  if (edit.refused) {
    platform::log::limited().log(log(), spdlog::level::warn, "refused remote edit",
                                 "Refused remote edit {}: it would start capture on this machine",
                                 platform::log::peer_text(id, 64));
  }
  if (!edit.applied)
    shared_lib::errors::log_error(log(), spdlog::level::warn, "failed remote edit",
                                  "Remote edit " + platform::log::peer_text(id, 64) + " not applied", edit.applied.error());
  edits_since_frames_handled_ = true;
}

void MultiplayerHandler::on_frames_handled() {
  if (!std::exchange(edits_since_frames_handled_, false)) return;
  std::unique_lock lk(shared_->lock);
  if (shared_->state.generation != generation_) return;
  sync_or_owe(shared_->state);
}

void MultiplayerHandler::on_studio_state(studio::StudioState doc) {
  log().debug("Multiplayer received studio state");
  if (const auto cut = studio::graph::remove_cycles(doc.graph); !cut.empty())
    platform::log::limited().log(log(), spdlog::level::warn, "document cycle",
                                 "The studio document held {} node(s) closing a cycle, left out here (first {})",
                                 cut.size(), platform::log::peer_text(cut.front(), 64));
  std::unique_lock lk(shared_->lock);
  auto& state = shared_->state;
  if (state.generation != generation_) return;
  adopt_document(state, std::move(doc), state.client_id.value_or(std::string()));
  if (init_sender_) {
    auto sender = std::move(*init_sender_);
    init_sender_.reset();
    if (!sender.send(true)) log().warn("Init receiver dropped before receiving initial state");
  }
  sync_or_owe(state);
}

void MultiplayerHandler::on_chat(const records::PrivateChatMessage& chat) {
  log().debug("Multiplayer received private chat message {}", platform::log::peer_text(chat.id, 64));
  // Rewritten from the parsed record: the UI sees exactly the five fields.
  if (!events_) return;
  auto emitted = events_->emit(kChatEvent, platform::json::to_text(chat));
  if (!emitted)
    platform::log::limited().log(log(), spdlog::level::err, "failed chat event", "Failed to emit private chat message");
}

namespace {

constexpr auto kCommandWindow = std::chrono::seconds(1);

// Forgets the times that left the window; true when another fits under `limit`.
bool window_has_room(std::deque<platform::runtime::Clock::time_point>& times,
                     platform::runtime::Clock::time_point now, std::size_t limit) {
  while (!times.empty() && now - times.front() >= kCommandWindow) times.pop_front();
  return times.size() < limit;
}

}  // namespace

bool MultiplayerHandler::admit_remote_command(const std::string& sender) {
  const auto now = clock_->now();
  if (command_times_.size() > 1024) {
    std::erase_if(command_times_, [&](const auto& entry) {
      return entry.second.empty() || now - entry.second.back() >= kCommandWindow;
    });
  }
  auto& times = command_times_[sender];
  if (!window_has_room(connection_command_times_, now, kRemoteCommandsPerConnectionPerSecond) ||
      !window_has_room(times, now, kRemoteCommandsPerSecond)) {
    return false;
  }
  times.push_back(now);
  connection_command_times_.push_back(now);
  return true;
}

void MultiplayerHandler::on_remote_command(const records::RemoteCommandMessage& command) {
  {
    std::shared_lock lk(shared_->lock);
    if (shared_->state.generation != generation_) return;
  }
  if (!admit_remote_command(command.from_client_id)) {
    platform::log::limited().log(log(), spdlog::level::warn, "dropped remote command",
                                 "Dropped remote command over the rate limit");
    return;
  }
  if (!events_) return;
  auto emitted = events_->emit(kRemoteCommandEvent, platform::json::to_text(command));
  if (!emitted)
    platform::log::limited().log(log(), spdlog::level::err, "failed remote command", "Failed to emit remote command");
}

boost::asio::awaitable<void> MultiplayerHandler::on_ack(std::string id, bool success) {
  log().debug("Multiplayer received ack for message {} (success: {})", platform::log::peer_text(id, 64), success);
  std::unique_lock lk(shared_->lock);
  auto& state = shared_->state;
  if (state.generation != generation_) co_return;
  const bool had_pending = !state.pending.empty();
  std::erase_if(state.pending, [&](const PendingMessage& p) { return p.id == id; });
  if (!success) {
    // A refused edit is reverted by a sync: now, or, while other edits are pending, once the
    // last of them is acknowledged (a sync before would undo those here as well).
    sync_or_owe(state);
    co_return;
  }
  // A sync skipped while this was pending is owed now.
  if (state.pending.empty() && had_pending && state.sync_owed) queue_sync(state);
}

}  // namespace Quorvinta::multiplayer
