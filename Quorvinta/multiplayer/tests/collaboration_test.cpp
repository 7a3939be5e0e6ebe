// Two clients joined to the test relay over TLS on 127.0.0.1, each a test peer with its own
// runtime, keys, collaboration copy and in-process listener whose document stands for the
// application's.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>

#include "Quorvinta/multiplayer/handler.hpp"
#include "Quorvinta/multiplayer/manager.hpp"
#include "Quorvinta/multiplayer/testing/peer.hpp"
#include "Quorvinta/multiplayer/testing/relay.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/runtime.hpp"
#include "shared_lib/studio/edits/edits.hpp"
#include "shared_lib/utils/random.hpp"

namespace Quorvinta::multiplayer::test {
namespace {

namespace studio = shared_lib::studio;
namespace ws = shared_lib::ws;
using S = studio::StateChange;
using shared_lib::ws::testing::TestService;
using testing::kCadence;
using testing::Peer;
using testing::Relay;

studio::StudioState relay_document() {
  studio::StudioState doc = studio::StudioState::new_default();
  studio::TextSource t;
  t.id = "text1", t.key = "k", t.name = "Text", t.text = "hello", t.width = 400, t.height = 100;
  doc.graph.sources.emplace("text1", studio::Source{t});
  doc.graph.insert_node(studio::Node{"text1_n", "k", "Text", true, 0x1000000u, "text1",
                                     doc.settings.active_scene_id, studio::GraphicsNodeData{}});
  return doc;
}

platform::json::Value value_of(const studio::StudioState& doc) { return platform::json::to_value(doc); }

class CollaborationTest : public ::testing::Test {
 protected:
  CollaborationTest() { platform::log::set_filter("warn"); }
  ~CollaborationTest() override { platform::log::set_filter(previous_filter_); }

  // Everything settled: nothing pending, and both documents, both copies and the relay's equal
  // (or, for injected edits the relay never applied, the clients' four alike).
  bool settled(bool with_relay = true) {
    return TestService::wait_until(
        [&] {
          if (a_.manager().pending_count() != 0 || b_.manager().pending_count() != 0) return false;
          auto ca = a_.manager().clone_state();
          auto cb = b_.manager().clone_state();
          if (!ca || !cb) return false;
          const auto truth = with_relay ? value_of(relay_.document()) : value_of(*ca);
          return value_of(*ca) == truth && value_of(*cb) == truth &&
                 value_of(a_.document()) == truth && value_of(b_.document()) == truth;
        },
        std::chrono::seconds(60 * kCadence));
  }

  const std::string previous_filter_ = platform::log::filter();
  Relay relay_{relay_document()};
  Peer a_{relay_.endpoint()};
  Peer b_{relay_.endpoint()};
};

TEST_F(CollaborationTest, JoinChatAndRemoteCommand) {
  ASSERT_TRUE(a_.join("studio-1"));
  ASSERT_TRUE(b_.join("studio-1"));
  // The announcements are not pending: wait until the relay holds both, then for the rest.
  ASSERT_TRUE(TestService::wait_until([&] { return relay_.document().clients.size() == 2; }));
  ASSERT_TRUE(settled());
  const auto doc = a_.document();
  EXPECT_TRUE(doc.clients.contains(a_.keys().client_id));
  EXPECT_TRUE(doc.clients.contains(b_.keys().client_id));
  EXPECT_EQ(b_.document().clients.size(), 2u);

  a_.manager().send(OutgoingMessage{records::CreatePrivateChatMessagePayload{"Ann", "chat-1", "hello there"}});
  send_remote_command(a_.manager(), a_.keys(), records::remote_command::Unmute{true, false}, b_.keys().client_id);
  ASSERT_TRUE(TestService::wait_until([&] { return b_.events().size() == 2; }));
  const auto events = b_.events();
  EXPECT_THAT(events[0], ::testing::MatchesRegex(
                             "private_chat_message_created \\{\"clientId\":\"" + a_.keys().client_id +
                             "\",\"createdAt\":[0-9]+,\"displayName\":\"Ann\",\"id\":\"chat-1\",\"text\":\"hello there\"\\}"));
  EXPECT_EQ(events[1], "remote_command {\"fromClientId\":\"" + a_.keys().client_id + "\",\"toClientId\":\"" +
                           b_.keys().client_id + "\",\"command\":{\"type\":\"unmute\",\"audio\":true,\"video\":false}}");
  // A's chat comes back to A too; the command does not.
  ASSERT_TRUE(TestService::wait_until([&] { return a_.events().size() == 1; }));
}

TEST_F(CollaborationTest, ConcurrentMovesConvergeAndARefusedEditIsReverted) {
  ASSERT_TRUE(a_.join("studio-1"));
  ASSERT_TRUE(b_.join("studio-1"));
  ASSERT_TRUE(settled());
  for (int round = 0; round < 20; ++round) {
    a_.edit(S{S::SetNodeTransform{"text1_n", "ka" + std::to_string(round), 10.0f + round, 0, 0, 1, 1}});
    b_.edit(S{S::SetNodeTransform{"text1_n", "kb" + std::to_string(round), 500.0f + round, 0, 0, 1, 1}});
  }
  ASSERT_TRUE(settled());
  const float x = relay_.document().graph.nodes.at("text1_n").graphics->x;
  EXPECT_TRUE(x == 29.0f || x == 519.0f) << x;

  // The refusal waits until A's own copy was seen with its edit: a refusal answered at once could
  // otherwise revert it before the look.
  auto looked = std::make_shared<std::promise<void>>();
  relay_.refuse_when([seen = looked->get_future().share()](const std::string&, const S& change) {
    const auto* alpha = std::get_if<S::SetNodeAlpha>(&change.value);
    if (!alpha || alpha->key != "refused") return false;
    (void)seen.wait_for(std::chrono::seconds(10));
    return true;
  });
  a_.edit(S{S::SetNodeAlpha{"text1_n", "refused", 0.1f}});
  EXPECT_FLOAT_EQ(a_.document().graph.nodes.at("text1_n").graphics->alpha, 0.1f);
  looked->set_value();
  ASSERT_TRUE(TestService::wait_until([&] { return relay_.edits_refused() == 1; }));
  ASSERT_TRUE(settled());
  EXPECT_FLOAT_EQ(a_.document().graph.nodes.at("text1_n").graphics->alpha, 1.0f);
}

// Mixed edits from both clients while the relay's server goes down in every way it can, and A
// renames itself: everything acknowledged ends applied once, everywhere alike.
// The sanitizer build runs it with a fifth of the edits and eight outages (each kind twice):
// two sanitized clients resending after twenty outages fall behind on a loaded machine.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kOutageEdits = 400;
constexpr int kOutages = 8;
#else
constexpr int kOutageEdits = 2000;
constexpr int kOutages = 20;
#endif

TEST_F(CollaborationTest, EditsSurviveKilledServers) {
  ASSERT_TRUE(a_.join("studio-1"));
  ASSERT_TRUE(b_.join("studio-1"));
  ASSERT_TRUE(settled());
  const std::string scene = relay_.document().settings.active_scene_id;
  auto edits_of = [&](Peer& peer, const std::string& tag, int from, int to) {
    for (int i = from; i < to; ++i) {
      const std::string key = tag + "k" + std::to_string(i);
      if (i % 2 == 0) {
        const std::string id = tag + "-src-" + std::to_string(i);
        studio::TextSource t;
        t.id = id, t.key = key, t.name = id, t.text = "t", t.width = 10, t.height = 10;
        peer.edit(S{S::AddSubgraph{studio::SourceGraph::from_parts(studio::Source{t},
                                                                  studio::Node{id + "_n", key, id, true, 7, id, scene,
                                                                               studio::GraphicsNodeData{}}),
                                   std::nullopt}});
      } else if (i % 4 == 1) {
        peer.edit(S{S::SetNodeAlpha{"text1_n", key, 0.5f}});
      } else {
        peer.edit(S{S::SetTextText{"text1", key, tag + std::to_string(i), 300, 90}});
      }
    }
  };
  constexpr int kEdits = kOutageEdits;
  constexpr int kKills = kOutages;
  constexpr int kStep = kEdits / kKills;
  for (int k = 0; k < kKills; ++k) {
    edits_of(a_, "A", k * kStep, (k + 1) * kStep);
    edits_of(b_, "B", k * kStep, (k + 1) * kStep);
    if (k == kKills / 2) a_.edit(S{S::RenameClient{a_.keys().client_id, "kren", "Ann Renamed", std::string("Host")}});
    switch (k % 4) {
      case 0:
        relay_.service().kill();
        relay_.service().restart();
        break;
      case 1: relay_.service().close_sessions(1001); break;
      case 2:
        relay_.service().script_upgrades({503});
        relay_.service().close_sessions(1011);
        break;
      default:
        relay_.service().script_upgrades({401});
        relay_.service().kill();
        relay_.service().restart();
        break;
    }
  }
  ASSERT_TRUE(settled());
  const auto truth = relay_.document();
  for (const char* tag : {"A", "B"}) {
    for (int i = 0; i < kEdits; i += 2) {
      const std::string id = std::string(tag) + "-src-" + std::to_string(i);
      ASSERT_NE(truth.graph.get_source(id), nullptr) << id;
      EXPECT_EQ(truth.graph.node_ids_of_source(id).size(), 1u) << id;
    }
  }
  EXPECT_EQ(truth.clients.at(a_.keys().client_id).display_name, "Ann Renamed");
  EXPECT_EQ(relay_.edits_refused(), 0u);
}

// The link goes half-open while both clients edit: nothing gets through either way and no
// connection is closed. Each client gives its connection up once its heartbeat runs out and tries
// again, still editing, while the link stays down; once it heals, both copies equal the relay's.
TEST_F(CollaborationTest, EditsSurviveAHalfOpenLink) {
  // Pings often and a heartbeat of a second and a half, so that the dead link shows soon.
  for (Peer* peer : {&a_, &b_}) {
    peer->tune([](ws::WsConfig& c) {
      c.ping_interval = 200 * kCadence;
      c.heartbeat_timeout = 1500 * kCadence;
    });
  }
  ASSERT_TRUE(a_.join("studio-1"));
  ASSERT_TRUE(b_.join("studio-1"));
  ASSERT_TRUE(settled());
  auto& service = relay_.service();
  const std::size_t sessions = service.sessions_accepted();
  const std::size_t connections = service.connections_accepted();
  auto edit_both = [&](int from, int to) {
    for (int i = from; i < to; ++i) {
      a_.edit(S{S::SetNodeTransform{"text1_n", "ha" + std::to_string(i), 10.0f + i, 0, 0, 1, 1}});
      b_.edit(S{S::SetTextText{"text1", "hb" + std::to_string(i), "half-open " + std::to_string(i), 300, 90}});
    }
  };

  service.go_half_open();
  edit_both(0, 20);
  // Both clients have given up their connection and are trying a new one, which gets no answer.
  ASSERT_TRUE(TestService::wait_until([&] { return service.connections_accepted() >= connections + 2; },
                                      std::chrono::seconds(30 * kCadence)));
  EXPECT_EQ(service.sessions_accepted(), sessions);
  edit_both(20, 40);
  service.heal();

  ASSERT_TRUE(settled());
  // Each came back on a new session; the edits of both, made while the link was down, are in.
  EXPECT_GE(service.sessions_accepted(), sessions + 2);
  const auto truth = relay_.document();
  EXPECT_FLOAT_EQ(truth.graph.nodes.at("text1_n").graphics->x, 49.0f);
  EXPECT_EQ(std::get<studio::TextSource>(truth.graph.sources.at("text1").value).text, "half-open 39");
  EXPECT_EQ(relay_.edits_refused(), 0u);
}

// What a hostile service or peer sends: bodies beyond the bounds and unknown tags are refused
// unacknowledged, a cyclic edit changes no copy, a command burst is cut to the rate, and paths
// and addresses in sources are never opened by the link. The clients stay connected and equal.
TEST_F(CollaborationTest, HostileInputKeepsClientsConnectedAndEqual) {
  ASSERT_TRUE(a_.join("studio-1"));
  ASSERT_TRUE(b_.join("studio-1"));
  ASSERT_TRUE(TestService::wait_until([&] { return relay_.document().clients.size() == 2; }));
  ASSERT_TRUE(settled());
  const std::size_t sessions = relay_.service().sessions_accepted();

  // Canaries: a file watched for opens, a listener counting connections.
  const auto dir = std::filesystem::temp_directory_path() / ("quorvinta-canary-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto canary_file = dir / "canary.mp4";
  std::ofstream(canary_file) << "x";
  const int watch_fd = inotify_init1(IN_NONBLOCK);
  ASSERT_GE(watch_fd, 0);
  ASSERT_GE(inotify_add_watch(watch_fd, canary_file.c_str(), IN_OPEN | IN_ACCESS), 0);
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor canary(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  canary.non_blocking(true);
  const std::string canary_url = "https://127.0.0.1:" + std::to_string(canary.local_endpoint().port()) + "/canary.png";

  const std::string scene = relay_.document().settings.active_scene_id;
  auto state_changed = [](const std::string& change) { return R"({"type":"stateChanged","data":)" + change + "}"; };
  std::vector<std::string> refused_ids;
  // Over the bounds: a string of 1 MiB + 1, 10,001 members, a 257-byte key; an unknown tag.
  refused_ids.push_back(relay_.inject(R"({"type":"privateChatMessageCreated","data":{"clientId":"x","createdAt":1,"displayName":"d","id":"big","text":")" +
                                      std::string((1u << 20) + 1, 'a') + R"("}})"));
  std::string many = "[";
  for (int i = 0; i < 10001; ++i) many += i ? ",1" : "1";
  refused_ids.push_back(relay_.inject(R"({"type":"stateChanged","data":{"type":"setSourcesError","sources":)" + many + "]}}"));
  refused_ids.push_back(relay_.inject(state_changed(R"({"type":"setNodeAlpha","id":"text1_n","key":"k",")" + std::string(257, 'k') +
                                                    R"(":1,"alpha":0.5})")));
  refused_ids.push_back(relay_.inject(R"({"type":"chat","data":{}})"));
  // A cyclic edit: the text source placed inside itself. Every copy refuses it alike.
  relay_.inject(state_changed(R"({"type":"addSubgraph","subgraph":{"nodes":{"cyc_n":{"id":"cyc_n","key":"k","name":"c","active":true,"sortOrder":5,"sourceId":"text1","parentSourceId":"text1"}},"sources":{}},"layout":null})"));
  // File and URL canaries in sources of another client.
  studio::ImageSource image;
  image.id = "img-canary", image.key = "k", image.name = "Image", image.url = canary_url, image.width = 8, image.height = 8;
  // A file source without a layout record would switch the layout with a key each copy draws
  // itself, so the path rides in an image's address and a source name.
  studio::ImageSource file_image = image;
  file_image.id = "file-canary", file_image.name = canary_file.string(), file_image.url = "file://" + canary_file.string();
  studio::SourceGraph canaries = studio::SourceGraph::from_parts(studio::Source{image},
      studio::Node{"img-canary_n", "k", "Image", true, 6, "img-canary", scene, studio::GraphicsNodeData{}});
  canaries.sources.emplace("file-canary", studio::Source{file_image});
  relay_.inject(state_changed(platform::json::to_text(S{S::AddSubgraph{canaries, std::nullopt}})));
  // A command burst from one sender.
  for (int i = 0; i < 20; ++i)
    relay_.inject(R"({"type":"remoteCommand","data":{"fromClientId":"spammer","toClientId":null,"command":{"type":"unmute","audio":true,"video":true}}})");

  // A normal edit afterwards round-trips; everything is equal and nobody reconnected.
  a_.edit(S{S::SetNodeAlpha{"text1_n", "after", 0.25f}});
  ASSERT_TRUE(TestService::wait_until([&] { return b_.events().size() == 5 && a_.events().size() == 5; }));
  ASSERT_TRUE(settled(false));
  EXPECT_FLOAT_EQ(b_.document().graph.nodes.at("text1_n").graphics->alpha, 0.25f);
  EXPECT_EQ(relay_.service().sessions_accepted(), sessions);
  const auto acks = relay_.service().client_acks();
  for (const auto& id : refused_ids) EXPECT_EQ(std::count(acks.begin(), acks.end(), id), 0) << id;
  // The cyclic edit reached no copy (the relay never applied it); the canary sources did.
  auto copy = a_.manager().clone_state();
  ASSERT_TRUE(copy);
  EXPECT_FALSE(copy->graph.nodes.contains("cyc_n"));
  EXPECT_NE(copy->graph.get_source("img-canary"), nullptr);
  char buffer[4096];
  EXPECT_LT(::read(watch_fd, buffer, sizeof buffer), 0);
  ::close(watch_fd);
  boost::system::error_code ec;
  canary.accept(ec);
  EXPECT_EQ(ec, boost::asio::error::would_block);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace Quorvinta::multiplayer::test
