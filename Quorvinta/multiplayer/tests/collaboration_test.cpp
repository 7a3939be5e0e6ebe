// Two clients joined to the test relay over TLS on 127.0.0.1, each with its own runtime, keys,
// collaboration copy and in-process listener whose document stands for the application's.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <mutex>

#include "Quorvinta/multiplayer/handler.hpp"
#include "Quorvinta/multiplayer/manager.hpp"
#include "Quorvinta/multiplayer/testing/relay.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/runtime.hpp"
#include "shared_lib/studio/edits/edits.hpp"
#include "shared_lib/utils/random.hpp"

namespace quorvinta::multiplayer::test {
namespace {

namespace studio = shared_lib::studio;
namespace ws = shared_lib::ws;
using S = studio::StateChange;
using shared_lib::ws::testing::TestService;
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

// One participant: the manager, the local document the listener keeps in step, the UI events.
class Peer {
 public:
  explicit Peer(Relay& relay)
      : relay_(relay), keys_(records::ClientKeys::derive(shared_lib::utils::random_string(32), "salt")) {
    rt_.start();
    for (auto event : {kChatEvent, kRemoteCommandEvent})
      sink_->listen(std::string(event), [this, event](std::string_view payload) {
        std::lock_guard lk(mu_);
        events_.push_back(std::string(event) + " " + std::string(payload));
      });
  }
  ~Peer() {
    manager_.reset();
    rt_.stop();
  }

  shared_lib::Result<void> join(const std::string& studio_id) {
    LinkContext ctx;
    ctx.executor = rt_.executor();
    ctx.endpoint = relay_.endpoint();
    ctx.keys = keys_;
    ctx.auth_token = [] { return shared_lib::Result<std::string>(std::string("auth")); };
    ctx.events = sink_;
    ctx.listener_slot = slot_;
    ctx.tell_webrtc = [](std::string, ws::AuthTokenSource) -> boost::asio::awaitable<shared_lib::Result<void>> {
      co_return shared_lib::Result<void>();
    };
    ctx.start_listener = [this](std::string id, SyncReceiver sync, MultiplayerManager manager) {
      platform::runtime::CancellationToken stop;
      rt_.spawn(listen(std::move(sync), std::move(manager), stop));
      return StudioListenerHandle(std::move(id), [stop] { stop.cancel(); });
    };
    ctx.adjust_config = [](ws::WsConfig& c) {
      c.reconnect_base = 5;
      c.reconnect_max = 50;
      c.ack_timeout = 1000;
    };
    auto connecting = manager_->connect(std::move(ctx), studio_id);
    return rt_.block_on(std::move(connecting));
  }

  // A local edit: applied to the local document, then sent.
  void edit(S change) {
    {
      std::lock_guard lk(mu_);
      (void)doc_.apply_state_change(change, keys_.client_id);
    }
    manager_->send(OutgoingMessage{std::move(change)});
  }

  MultiplayerManager& manager() { return *manager_; }
  const records::ClientKeys& keys() const { return keys_; }
  studio::StudioState document() {
    std::lock_guard lk(mu_);
    return doc_;
  }
  std::vector<std::string> events() {
    std::lock_guard lk(mu_);
    return events_;
  }

 private:
  // The listener: each sync overwrites the local document's static parts with the copy.
  boost::asio::awaitable<void> listen(SyncReceiver sync, MultiplayerManager manager,
                                      platform::runtime::CancellationToken stop) {
    using namespace boost::asio::experimental::awaitable_operators;
    for (;;) {
      auto waiting = sync.next();
      auto stopping = stop.cancelled();
      auto woken = co_await (std::move(waiting) || std::move(stopping));
      if (woken.index() == 1 || !std::get<0>(woken)) co_return;
      auto copy = manager.clone_state();
      if (!copy) continue;
      std::lock_guard lk(mu_);
      doc_.settings = copy->settings;
      doc_.banners = copy->banners;
      doc_.clients = copy->clients;
      doc_.graph.nodes = copy->graph.nodes;
      doc_.graph.sources = copy->graph.sources;
    }
  }

  Relay& relay_;
  records::ClientKeys keys_;
  platform::runtime::Runtime rt_{platform::runtime::Runtime::Options{.workers = 2, .name = "peer"}};
  std::shared_ptr<studio::InProcessEventSink> sink_ = std::make_shared<studio::InProcessEventSink>();
  std::shared_ptr<ListenerSlot> slot_ = std::make_shared<ListenerSlot>();
  std::optional<MultiplayerManager> manager_{std::in_place};
  std::mutex mu_;
  studio::StudioState doc_ = studio::StudioState::new_default();
  std::vector<std::string> events_;
};

class CollaborationTest : public ::testing::Test {
 protected:
  CollaborationTest() { platform::log::set_filter("warn"); }
  ~CollaborationTest() override { platform::log::set_filter(previous_filter_); }

  // Everything settled: nothing pending, and both documents, both copies and the relay's equal.
  bool settled(std::chrono::milliseconds within = std::chrono::seconds(10)) {
    return TestService::wait_until(
        [&] {
          if (a_.manager().pending_count() != 0 || b_.manager().pending_count() != 0) return false;
          const auto truth = value_of(relay_.document());
          auto ca = a_.manager().clone_state();
          auto cb = b_.manager().clone_state();
          return ca && cb && value_of(*ca) == truth && value_of(*cb) == truth &&
                 value_of(a_.document()) == truth && value_of(b_.document()) == truth;
        },
        within);
  }

  const std::string previous_filter_ = platform::log::filter();
  Relay relay_{relay_document()};
  Peer a_{relay_};
  Peer b_{relay_};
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

  relay_.refuse_when([](const std::string&, const S& change) {
    const auto* alpha = std::get_if<S::SetNodeAlpha>(&change.value);
    return alpha && alpha->key == "refused";
  });
  a_.edit(S{S::SetNodeAlpha{"text1_n", "refused", 0.1f}});
  EXPECT_FLOAT_EQ(a_.document().graph.nodes.at("text1_n").graphics->alpha, 0.1f);
  ASSERT_TRUE(TestService::wait_until([&] { return relay_.edits_refused() == 1; }));
  ASSERT_TRUE(settled());
  EXPECT_FLOAT_EQ(a_.document().graph.nodes.at("text1_n").graphics->alpha, 1.0f);
}

// Mixed edits from both clients while the relay's server goes down in every way it can, and A
// renames itself: everything acknowledged ends applied once, everywhere alike.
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
  constexpr int kEdits = 2000;
  constexpr int kKills = 20;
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

}  // namespace
}  // namespace quorvinta::multiplayer::test
