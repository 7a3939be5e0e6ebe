/*
 * Runs the same two failure checks over four command channels: a send whose receiver is gone, and
 * a send whose command is taken but not answered. Each channel is described by a table entry with
 * a coroutine that sets up its own sender and receiver, so the tests only loop and compare. Two
 * further tests cover the synchronous WebRTC send and the trimming of a studio document for the
 * media layer.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "platform/log/capture.hpp"
#include "platform/runtime/runtime.hpp"
#include "shared_lib/media_stream/events/channels.hpp"
#include "shared_lib/studio/studio_state.hpp"

namespace shared_lib::media_stream::events {
namespace {

using Task = boost::asio::awaitable<Result<void>>;

// One channel: a send of a command with a reply, with the receiver either gone or taking the
// command and dropping its reply slot unanswered.
struct Channel {
  std::string name;
  // The log target under which the send failure is expected; records from other targets are not
  // counted.
  std::string target;
  // Both the error message returned to the sender and the start of the log line, which adds ":
  // SendError { .. }".
  std::string error;
  std::function<Task(bool receiver_alive)> send;
};

// Returns the sender and a shared receiver. The receiver is shared so that a detached coroutine
// can hold it after being handed a copy of the pointer.
template <class Command>
auto make_channel(bool receiver_alive) {
  auto [tx, rx] = platform::runtime::unbounded_channel<Command>();
  // Moving the receiver into a block-local variable destroys it at the closing brace, which closes
  // the channel before the first send.
  if (!receiver_alive) { auto gone = std::move(rx); }
  return std::make_pair(std::move(tx), std::make_shared<decltype(rx)>(std::move(rx)));
}

// A manager's task that takes the next command and drops it, with its reply slot, unanswered.
template <class Rx>
boost::asio::awaitable<void> drop_next(std::shared_ptr<Rx> rx) {
  // The command is a local of this coroutine, so its reply slot is destroyed when the coroutine
  // ends, and that wakes the waiting sender with an error.
  auto command = co_await rx->receive();
}
template <class Rx>
boost::asio::awaitable<void> spawn_dropper(std::shared_ptr<Rx> rx) {
  auto executor = co_await boost::asio::this_coro::executor;
  // Detached, so the caller goes on to await its send while this coroutine waits for the command.
  boost::asio::co_spawn(executor, drop_next(std::move(rx)), boost::asio::detached);
}

std::vector<Channel> channels() {
  return {
      {"WebRTC", "shared_lib::media_stream::events::webrtc_events", "Failed to send WebRTC command message",
       [](bool alive) -> Task {
         auto [tx, rx] = make_channel<webrtc_events::WebrtcCommand>(alive);
         auto [slot, reply] = reply_slot<void>();
         auto task = webrtc_events::send_webrtc_command(tx, webrtc_events::LoggedOut{std::move(slot)},
                                                        std::move(reply));
         // The dropper has to be started before the send is awaited: that await ends only once the
         // reply slot is dropped, so with the order reversed it would wait forever.
         if (alive) co_await spawn_dropper(rx);
         co_return co_await std::move(task);
       }},
      {"MediaStream", "shared_lib::media_stream::events::media_state_events",
       "Failed to send MediaStream command message",
       [](bool alive) -> Task {
         auto [tx, rx] = make_channel<media_state_events::MediaStreamCommand>(alive);
         // `webrtc_rx` stays in scope for the whole coroutine, which keeps the WebRTC channel
         // open. The failure under test can then come only from the media stream channel.
         auto [webrtc_tx, webrtc_rx] = platform::runtime::unbounded_channel<webrtc_events::WebrtcCommand>();
         auto task = media_state_events::sync_media_streams(webrtc_tx, tx, nullptr, nullptr, nullptr);
         if (alive) co_await spawn_dropper(rx);
         co_return co_await std::move(task);
       }},
      {"Ephemeral Stream", "shared_lib::media_stream::events::ephemeral_stream_events",
       "Failed to send Ephemeral Stream command message",
       [](bool alive) -> Task {
         auto [tx, rx] = make_channel<ephemeral_stream_events::EphemeralStreamCommand>(alive);
         auto [slot, reply] = reply_slot<void>();
         auto task = ephemeral_stream_events::send_ephemeral_stream_command(
             tx, ephemeral_stream_events::ActivateStream{static_track_key(), std::move(slot)},
             std::move(reply));
         if (alive) co_await spawn_dropper(rx);
         co_return co_await std::move(task);
       }},
      {"Device Manager", "shared_lib::media_stream::events::device_manager_events",
       "Failed to send Device Manager command message",
       [](bool alive) -> Task {
         auto [tx, rx] = make_channel<device_manager_events::DeviceManagerCommand>(alive);
         auto [slot, reply] = reply_slot<void>();
         (void)slot;
         auto task = device_manager_events::get_devices(tx, std::nullopt, std::nullopt);
         if (alive) co_await spawn_dropper(rx);
         // This call yields a value on success, unlike the other three, so its result is converted
         // to `Result<void>` to fit the common signature.
         auto got = co_await std::move(task);
         if (!got) co_return std::move(got).error();
         co_return Result<void>{};
       }},
  };
}

TEST(CommandChannels, AClosedChannelFailsWithOneLogLine) {
  platform::runtime::Runtime runtime{{.workers = 1}};
  runtime.start();
  for (const auto& channel : channels()) {
    // A new capture for each channel keeps the lines of earlier channels out of the count.
    platform::log::ScopedCapture capture;
    auto result = runtime.block_on(channel.send(false));
    ASSERT_FALSE(result) << channel.name;
    EXPECT_EQ(result.error().inner().message, channel.error);
    std::vector<std::string> lines;
    for (const auto& r : capture.records())
      if (r.target == channel.target) lines.push_back(r.message);
    // Must stop the test on a mismatch, since `lines[0]` is read next.
    ASSERT_EQ(lines.size(), 1u) << channel.name;
    EXPECT_EQ(lines[0], channel.error + ": SendError { .. }");
  }
}

// With a live receiver the send itself succeeds, so the error must come from the wait for the
// reply. Its text is the same for all four channels.
TEST(CommandChannels, ADroppedReplySlotFailsTheSender) {
  platform::runtime::Runtime runtime{{.workers = 1}};
  runtime.start();
  for (const auto& channel : channels()) {
    auto result = runtime.block_on(channel.send(true));
    ASSERT_FALSE(result) << channel.name;
    EXPECT_EQ(result.error().inner().message, "Failed to receive notification, channel closed") << channel.name;
  }
}

TEST(CommandChannels, ASyncSendOnAClosedChannelReturns) {
  platform::log::ScopedCapture capture;
  auto [tx, rx] = platform::runtime::unbounded_channel<webrtc_events::WebrtcCommand>();
  { auto gone = std::move(rx); }
  // The synchronous form gives the caller no result to check here, so the log line is the evidence
  // of the failure.
  webrtc_events::send_webrtc_command_sync(tx, webrtc_events::RemoveTracks{"t"});
  int lines = 0;
  // The comparison adds 1 for a match and 0 otherwise, whatever the record's target.
  for (const auto& r : capture.records())
    lines += r.message == "Failed to send WebRTC command message: SendError { .. }";
  EXPECT_EQ(lines, 1);
}

// The media layer and WebRTC get the document's settings, clients, media sources and the nodes
// that show files; the texts, the banner library and the nodes of other sources stay behind.
TEST(MediaPart, KeepsWhatTheMediaLayerAndWebrtcRead) {
  namespace st = studio;
  st::StudioState doc = st::StudioState::new_default();
  const std::string scene = doc.settings.active_scene_id;
  st::FileSource file;
  file.id = "file";
  st::DevicesSource camera;
  camera.id = "cam";
  st::TextSource text;
  text.id = "text";
  // Gives the document three sources with one node each. Only "file" and "cam" may survive as
  // sources, and only the node of "file" as a node.
  for (const st::Source& source : {st::Source{file}, st::Source{camera}, st::Source{text}}) {
    doc.graph.sources.emplace(source.id(), source);
    auto node = st::graph::Node::for_source(source, scene, 0);
    doc.graph.nodes.emplace(node.id, node);
  }
  auto shown_again = st::graph::Node::for_source(st::Source{file}, scene, 1);
  // The id is replaced so that the expected set below can name this second node of the same file.
  shown_again.id = "file_dynamic";
  doc.graph.dynamic_nodes.emplace(shown_again.id, shown_again);
  doc.clients.emplace("guest", st::Client{.display_name = "Guest", .id = "guest"});
  doc.banners.emplace("b1", st::BannerSource{});

  const st::StudioState part = media_state_events::media_part(doc);
  auto ids = [](const auto& map) {
    std::set<std::string> out;
    for (const auto& [id, value] : map) out.insert(id);
    return out;
  };
  EXPECT_EQ(part.settings, doc.settings);
  EXPECT_EQ(part.clients, doc.clients);
  EXPECT_EQ(ids(part.graph.sources), (std::set<std::string>{"file", "cam"}));
  // The expected node ids are collected from the document by source, because `for_source` chooses
  // them and the test does not know them beforehand.
  std::set<std::string> file_nodes;
  for (const auto& [id, node] : doc.graph.nodes) {
    if (node.source_id == "file") file_nodes.insert(id);
  }
  EXPECT_EQ(ids(part.graph.nodes), file_nodes);
  EXPECT_EQ(ids(part.graph.dynamic_nodes), (std::set<std::string>{"file_dynamic"}));
  EXPECT_TRUE(part.banners.empty());
}

}  // namespace
}  // namespace shared_lib::media_stream::events
