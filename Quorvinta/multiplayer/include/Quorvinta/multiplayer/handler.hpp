// The websocket client's callback object of the collaboration link: it keeps the collaboration
// copy equal to the service's document (this client's captures held to its user's picks, and the
// local record following the copy: see capture_guard.hpp), settles acknowledgements, asks the studio listener for a
// sync when nothing local is pending, and hands chat messages and remote commands to the UI.
// Sequence: its operations run on the websocket client's strands, one at a time (see
// shared_lib/ws/client.hpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "Quorvinta/multiplayer/state.hpp"
#include "platform/runtime/clock.hpp"
#include "platform/runtime/oneshot.hpp"

namespace Quorvinta::multiplayer {

inline constexpr std::string_view kChatEvent = "private_chat_message_created";
inline constexpr std::string_view kRemoteCommandEvent = "remote_command";
// Remote commands forwarded per sender and second; the rest are dropped.
inline constexpr std::size_t kRemoteCommandsPerSecond = 5;
// Remote commands forwarded per connection and second, whatever senders they claim: a peer that
// varies the sender id it claims gets no more than this.
inline constexpr std::size_t kRemoteCommandsPerConnectionPerSecond = 20;

// The ten default display names and the eleven headlines of a client that announces itself.
extern const std::array<std::string_view, 10> kDefaultDisplayNames;
extern const std::array<std::string_view, 11> kJobTitles;

class MultiplayerHandler final : public SocketHandler {
 public:
  MultiplayerHandler(std::shared_ptr<SharedState> shared, std::uint64_t generation,
                     platform::runtime::OneshotSender<bool> init_sender,
                     std::shared_ptr<shared_lib::studio::EventSink> events,
                     std::shared_ptr<platform::runtime::Clock> clock = platform::runtime::steady_clock());

  boost::asio::awaitable<void> on_client_id(std::string client_id) override;
  // Announces this client: its record from the copy with a fresh key, with its own pending
  // renames on top; random names only when the copy lacks it.
  boost::asio::awaitable<void> on_connected() override;
  boost::asio::awaitable<void> on_message(shared_lib::ws::Message<IncomingMessage> message) override;
  boost::asio::awaitable<void> on_ack(std::string id, bool success) override;
  // The sync that the remote edits of the frames read together owe, asked for once after the
  // last of them.
  void on_frames_handled() override;

 private:
  void on_state_changed(const std::string& id, shared_lib::studio::StateChange change);
  void on_studio_state(shared_lib::studio::StudioState studio);
  void on_chat(const records::PrivateChatMessage& chat);
  void on_remote_command(const records::RemoteCommandMessage& command);
  bool admit_remote_command(const std::string& sender);

  std::shared_ptr<SharedState> shared_;
  std::uint64_t generation_;
  std::optional<platform::runtime::OneshotSender<bool>> init_sender_;
  std::shared_ptr<shared_lib::studio::EventSink> events_;
  std::shared_ptr<platform::runtime::Clock> clock_;
  std::unordered_map<std::string, std::deque<platform::runtime::Clock::time_point>> command_times_;
  std::deque<platform::runtime::Clock::time_point> connection_command_times_;
  // A remote edit was applied since the frames read last were handled.
  bool edits_since_frames_handled_ = false;
};

// Asks the listener for a sync without waiting; the caller holds the state's write lock.
void queue_sync(MultiplayerState& state);

}  // namespace Quorvinta::multiplayer
