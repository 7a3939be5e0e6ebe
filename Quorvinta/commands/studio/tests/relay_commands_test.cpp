// The studio commands seen from a second client: client A runs them through the real command
// table on the harness, its link joined to the test relay over TLS on 127.0.0.1; client B is a
// plain participant of the same studio. What A's calls share must rebuild A's document at B and
// at the relay; what they do not share must reach nobody.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <random>
#include <thread>
#include <vector>

#include "Quorvinta/commands/studio/testing/harness.hpp"
#include "Quorvinta/multiplayer/handler.hpp"
#include "Quorvinta/multiplayer/testing/peer.hpp"
#include "Quorvinta/multiplayer/testing/relay.hpp"
#include "platform/log/log.hpp"
#include "shared_lib/ws/testing/test_service.hpp"

namespace Quorvinta::commands::studio::testing {
namespace {

namespace mpt = Quorvinta::multiplayer::testing;
using platform::shell::Reply;
using shared_lib::ws::testing::TestService;

struct Call {
  std::string command;
  std::string body;
  // The banner commands keep the banner in the banner library alone, while their record puts it
  // into the graph's sources as well wherever it is applied (the link's own copy included): the
  // calling client's document takes that form from the link's next sync.
  bool synced_form = false;
};

// Calls that succeed on the test document, each final and sharing what it changed; "{scene}"
// stands for the active scene's id. Run in order, each still succeeds.
std::vector<Call> successful_calls(const std::string& scene) {
  std::vector<Call> calls = {
      // Node properties, transforms and sort orders.
      {"set_node_position", R"({"id":"shape_n","x":10,"y":20,"finished":true})"},
      {"set_node_rotation", R"({"id":"shape_n","rotation":30,"finished":true})"},
      {"set_node_scale", R"({"id":"shape_n","originX":0,"originY":0,"scaleX":1.5,"scaleY":1.5,"finished":true})"},
      {"set_node_transform", R"({"id":"text_n","x":1,"y":2,"scaleX":1,"scaleY":2,"rotation":45})"},
      {"set_node_crop", R"({"id":"shape_n","crop":{"type":"rect","x":0.25,"y":0,"width":0.5,"height":1}})"},
      {"set_node_corner_radius", R"({"id":"shape_n","cornerRadius":[0.25,0.25,0,1]})"},
      {"set_node_border", R"({"id":"shape_n","border":[4,[1,0,0]]})"},
      {"set_node_effects", R"({"id":"shape_n","effects":[{"type":"blur","radius":8}]})"},
      {"set_node_alpha", R"({"id":"text_n","alpha":0.5})"},
      {"set_node_name", R"({"id":"bare_n","name":"Renamed"})"},
      {"set_node_lock_aspect_ratio", R"({"id":"shape_n","lockAspectRatio":true})"},
      {"set_node_active", R"({"id":"bare_n","active":false})"},
      // Scenes and layouts.
      {"set_layout", R"({"layoutName":"pipTop"})"},
      {"set_layout_settings", R"({"layouts":[{"name":"solo","group":"singleCam","isGroupDefault":true}]})"},
      {"set_scene_transition", R"({"sceneTransition":{"type":"fade"}})"},
      {"set_scene_sort_order", R"({"id":"{scene}","sortOrder":7})"},
      {"rebalance_scene_sort_order", R"({})"},
      // Source properties.
      {"set_source_name", R"({"id":"text","name":"Lower third"})"},
      {"set_text_text", R"({"id":"text","text":"hi there"})"},
      {"set_text_font_size", R"({"id":"text","fontSize":48})"},
      {"set_text_font_color", R"({"id":"text","fontColor":[1,0,0,1]})"},
      {"set_shape_color", R"({"id":"shape","color":[0.2,0.4,0.6,1]})"},
      {"set_shape_type", R"({"id":"shape","shapeType":"circle"})"},
      {"set_audio_volume", R"({"id":"mic","volume":0.5})"},
      {"set_audio_echo_cancellation", R"({"id":"mic","enabled":false})"},
      {"set_audio_mute", R"({"id":"mic","mute":true})"},
      // Banners.
      {"add_banner", R"({"content":"Breaking","bannerType":"ticker"})", true},
      {"rebalance_banner_sort_order", R"({})"},
      // Structure.
      {"add_shape_source", R"({"args":{"shapeType":"rectangle","color":[0,0,1,1],"width":300,"height":50,"cornerRadius":3}})"},
      {"add_text_source", R"({"args":{"text":"Hello","fontSize":48,"fontColor":[1,1,1,1]}})"},
      {"add_graphics_node", R"({"sourceId":"shape"})"},
      {"duplicate_source_node", R"({"nodeId":"text_n","parentSourceId":"{scene}"})"},
      {"add_scene", R"({"name":"Second","dynamic":false})"},
      {"add_placeholder_source", R"({"name":"Seat","assigned":false,"linkId":"g2","sceneId":"{scene}"})"},
      {"set_display_names", R"({"displayNames":false})"},
      {"set_display_name_headlines", R"({"displayNameHeadlines":true})"},
      {"set_theme", R"({"theme":{"primaryColor":[0.5,0.25,1],"variant":"bubble","fontName":"Inter",
          "border":{"enabled":true,"width":4,"color":[1,1,1]},"cornerRadius":12,"applyToMedia":true}})"},
      {"rename_client", R"({"clientId":"{me}","name":"Grace","headline":"Host"})"},
      {"set_node_sort_order", R"({"id":"bare_n","sortOrder":5})"},
      {"rebalance_node_sort_order", R"({"parentSourceId":"{scene}"})"},
      {"remove_node", R"({"id":"bare_n"})"},
  };
  const std::string me = harness_client_keys().client_id;
  for (auto& call : calls) {
    for (auto [mark, value] : {std::pair<std::string, std::string>{"{scene}", scene}, {"{me}", me}}) {
      for (auto at = call.body.find(mark); at != std::string::npos; at = call.body.find(mark))
        call.body.replace(at, mark.size(), value);
    }
  }
  return calls;
}

// The test document with room for new nodes in the active scene: its lowest child sits well
// above the reserved sort orders.
sl::StudioState relay_document() {
  sl::StudioState doc = test_document(harness_client_keys().client_id);
  doc.graph.get_node("mic_n")->sort_order = 0x380000u;
  doc.graph.get_node("bare_n")->sort_order = 0x280000u;
  return doc;
}

class RelayedCommands : public ::testing::Test {
 protected:
  RelayedCommands() {
    platform::log::set_filter("warn");
    HarnessOptions options;
    options.document = relay_.document();
    options.service = relay_.endpoint();
    a_.emplace(std::move(options));
    b_.emplace(relay_.endpoint());
  }
  ~RelayedCommands() override {
    b_.reset();
    a_.reset();
    platform::log::set_filter(previous_filter_);
  }

  // Both joined, and A's document given the clients the relay has (A's document follows its
  // own commands alone).
  void join_both() {
    auto joined = b_->join("studio-1");
    ASSERT_TRUE(joined) << joined.error().to_string();
    ASSERT_TRUE(TestService::wait_until([&] { return relay_.document().clients.size() == 2; }));
    const auto clients = relay_.document().clients;
    a_->edit([&](sl::StudioState& doc) { doc.clients = clients; });
    ASSERT_TRUE(settled());
  }

  // Nothing pending on either link, and A's document, B's and the relay's alike.
  bool settled() {
    return TestService::wait_until(
        [&] {
          if (a_->context()->multiplayer.pending_count() != 0 || b_->manager().pending_count() != 0) return false;
          const std::string truth = document_json(relay_.document());
          return document_json(a_->document()) == truth && document_json(b_->document()) == truth;
        },
        std::chrono::seconds(20 * mpt::kCadence));
  }

  // What the application's listener does when the link asks for a sync: A's document takes the
  // collaboration copy's shared parts.
  void sync_a() {
    auto copy = a_->context()->multiplayer.clone_state();
    ASSERT_TRUE(copy) << copy.error().to_string();
    a_->edit([&](sl::StudioState& doc) {
      doc.settings = copy->settings;
      doc.banners = copy->banners;
      doc.clients = copy->clients;
      doc.graph.nodes = copy->graph.nodes;
      doc.graph.sources = copy->graph.sources;
    });
  }

  std::string differences() {
    return "A: " + document_json(a_->document()) + "\nB: " + document_json(b_->document()) +
           "\nrelay: " + document_json(relay_.document());
  }

  const std::string previous_filter_ = platform::log::filter();
  mpt::Relay relay_{relay_document()};
  std::optional<StudioHarness> a_;
  std::optional<mpt::Peer> b_;
};

TEST_F(RelayedCommands, EachSharedCallReachesTheOtherClientAndWhatIsNotSharedReachesNobody) {
  ASSERT_NO_FATAL_FAILURE(join_both());
  const std::string scene = active_scene(a_->document());
  for (const auto& call : successful_calls(scene)) {
    SCOPED_TRACE(call.command + " " + call.body);
    const std::size_t applied = relay_.edits_applied();
    const Reply reply = a_->invoke(call.command, call.body);
    ASSERT_TRUE(reply.ok) << reply.value.dump();
    if (call.synced_form) {
      // Once the relay has applied the record and A's copy holds it, as the link's sync finds it.
      ASSERT_TRUE(TestService::wait_until([&] {
        auto copy = a_->context()->multiplayer.clone_state();
        return relay_.edits_applied() > applied && copy && document_json(*copy) == document_json(relay_.document());
      }));
      ASSERT_NO_FATAL_FAILURE(sync_a());
    }
    // Just after the answer the record can still be on its way to the link's socket task, not
    // yet pending; a call that sets what was set leaves the documents equal meanwhile.
    EXPECT_TRUE(TestService::wait_until([&] { return relay_.edits_applied() > applied; }))
        << "the call shared nothing";
    ASSERT_TRUE(settled()) << differences();
  }
  EXPECT_EQ(relay_.edits_refused(), 0u);

  // Refused calls and the unfinished calls of a gesture: each is followed by a marker call, and
  // once the marker has reached B, the marker is all the relay got and all that changed at B.
  struct Unshared {
    Call call;
    bool ok;
  };
  const Unshared unshared[] = {
      {{"set_node_alpha", R"({"id":"shape_n","alpha":"1"})"}, false},
      {{"remove_source", R"({})"}, false},
      {{"set_node_crop", R"({"id":"nope","crop":{"type":"fit"}})"}, false},
      {{"rename_client", R"({"clientId":"ghost","name":"G"})"}, false},
      {{"set_node_position", R"({"id":"shape_n","x":500,"y":600,"finished":false})"}, true},
      {{"set_node_rotation", R"({"id":"shape_n","rotation":90,"finished":false})"}, true},
      {{"set_node_scale", R"({"id":"shape_n","originX":0,"originY":0,"scaleX":3,"scaleY":3,"finished":false})"}, true},
  };
  int marker = 0;
  for (const auto& row : unshared) {
    SCOPED_TRACE(row.call.command + " " + row.call.body);
    sl::StudioState expected = b_->document();
    const std::size_t received = relay_.service().message_ids().size();
    const Reply reply = a_->invoke(row.call.command, row.call.body);
    EXPECT_EQ(reply.ok, row.ok) << reply.value.dump();
    const std::string name = "marker " + std::to_string(++marker);
    ASSERT_TRUE(a_->invoke("set_node_name", R"({"id":"text_n","name":")" + name + R"("})").ok);
    ASSERT_TRUE(TestService::wait_until([&] {
      const sl::StudioState at_b = b_->document();
      const auto* node = at_b.graph.get_node("text_n");
      return node != nullptr && node->name == name && b_->manager().pending_count() == 0;
    }));
    expected.graph.get_node("text_n")->name = name;
    expected.graph.get_node("text_n")->key = b_->document().graph.get_node("text_n")->key;
    EXPECT_EQ(document_json(b_->document()), document_json(expected));
    EXPECT_EQ(relay_.service().message_ids().size(), received + 1);
  }
  // The gesture's last call shares where it ended.
  ASSERT_TRUE(a_->invoke("set_node_position", R"({"id":"shape_n","x":500,"y":600,"finished":true})").ok);
  ASSERT_TRUE(settled()) << differences();

  // A chat message reaches B.
  ASSERT_TRUE(a_->invoke("create_private_chat_message",
                         R"({"payload":{"displayName":"Ann","id":"chat-1","text":"hello there"}})")
                  .ok);
  ASSERT_TRUE(TestService::wait_until([&] { return !b_->events().empty(); }));
  const auto events = b_->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].starts_with(std::string(Quorvinta::multiplayer::kChatEvent) + " ")) << events[0];
  EXPECT_NE(events[0].find(R"("text":"hello there")"), std::string::npos) << events[0];
  EXPECT_NE(events[0].find(harness_client_keys().client_id), std::string::npos) << events[0];

  // The studio state answered is the relay's document.
  const Reply state = a_->invoke("get_studio_state", R"({"id":"studio-1"})");
  ASSERT_TRUE(state.ok && state.text.has_value()) << platform::shell::reply_json(state);
  // Alike as key-sorted JSON: the text lists the maps' entries in the order each copy keeps them.
  const auto answered = platform::json::Value::parse(*state.text);
  const auto relayed = platform::json::Value::parse(sl::studio_state_message_text(relay_.document()));
  ASSERT_TRUE(answered && relayed);
  EXPECT_EQ(answered->dump(), relayed->dump());
  EXPECT_EQ(relay_.edits_refused(), 0u);
}

// Eight tasks call mixed entries of the table for a while (the sanitizer build: a third of the
// time) beside a reader that read-locks the studio at 60 Hz as a frame loop would: every call
// and every read hold is answered in time, and at the end A, B and the relay hold one document.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::chrono::seconds kStressFor{3};
#else
constexpr std::chrono::seconds kStressFor{10};
#endif
constexpr int kCallers = 8;
// A liveness bound, not a measure of speed.
constexpr std::chrono::seconds kAnswerWithin{1 * mpt::kCadence};

TEST_F(RelayedCommands, MixedCallsFromEightTasksBesideAFrameReaderEndAlike) {
  ASSERT_NO_FATAL_FAILURE(join_both());
  std::vector<Call> calls;
  for (auto& call : successful_calls(active_scene(a_->document())))
    if (!call.synced_form) calls.push_back(std::move(call));

  const auto until = std::chrono::steady_clock::now() + kStressFor;
  std::atomic<bool> running{true};
  std::atomic<int> unanswered{0};
  std::atomic<int> answered{0};
  std::atomic<int> late_reads{0};
  std::atomic<int> reads{0};

  std::thread reader([&] {
    auto studio = a_->context()->studio;
    auto tick = std::chrono::steady_clock::now();
    while (running) {
      auto held = std::make_shared<std::promise<void>>();
      auto done = held->get_future();
      a_->runtime().spawn([](StudioHandle studio, std::shared_ptr<std::promise<void>> held) -> boost::asio::awaitable<void> {
        auto reading = studio->read();
        auto guard = co_await std::move(reading);
        (void)guard->graph.nodes.size();
        held->set_value();
      }(studio, held));
      if (done.wait_for(kAnswerWithin) != std::future_status::ready) {
        ++late_reads;
        done.wait();
      }
      ++reads;
      tick += std::chrono::microseconds(16667);
      std::this_thread::sleep_until(tick);
    }
  });
  std::vector<std::thread> callers;
  for (int t = 0; t < kCallers; ++t) {
    callers.emplace_back([&, t] {
      std::mt19937 pick(static_cast<std::mt19937::result_type>(t + 1));
      std::uniform_int_distribution<std::size_t> row(0, calls.size() - 1);
      while (std::chrono::steady_clock::now() < until) {
        const Call& call = calls[row(pick)];
        auto pending = a_->invoke_async(call.command, *platform::json::Value::parse(call.body));
        if (pending.wait_for(kAnswerWithin) != std::future_status::ready) {
          ++unanswered;
          ADD_FAILURE() << call.command << " " << call.body << " did not answer within the bound";
          pending.wait();
        }
        ++answered;
      }
    });
  }
  for (auto& caller : callers) caller.join();
  running = false;
  reader.join();

  EXPECT_EQ(unanswered.load(), 0);
  EXPECT_EQ(late_reads.load(), 0);
  EXPECT_GT(answered.load(), kCallers);
  EXPECT_GT(reads.load(), 0);
  ASSERT_TRUE(settled()) << differences();
  EXPECT_EQ(relay_.edits_refused(), 0u);
  // Every record the relay got was applied once: no envelope id arrived twice.
  auto ids = relay_.service().message_ids();
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
}

// The media layer refuses every request: each call that changed A's document answers the
// engine's error, and its record still rebuilds the change at B and at the relay.
TEST_F(RelayedCommands, ACallWhoseEngineFailsStillReachesTheOtherClient) {
  ASSERT_NO_FATAL_FAILURE(join_both());
  a_->script(Engine::Media, Answer::Error);
  const Call calls[] = {
      {"set_audio_mute", R"({"id":"mic","mute":true})"},
      {"add_audio_source_mixer", R"({"sourceId":"mic","audioMixerId":"twitch"})"},
      {"unassign_source", R"({"id":"text"})"},
      {"remove_node", R"({"id":"bare_n"})"},
      {"remove_source", R"({"id":"mic"})"},
      {"set_theme", R"({"theme":{"primaryColor":[0.5,0.25,1],"variant":"bubble","fontName":"Inter",
         "border":{"enabled":true,"width":4,"color":[1,1,1]},"cornerRadius":12,"applyToMedia":true}})"},
  };
  for (const auto& call : calls) {
    SCOPED_TRACE(call.command + " " + call.body);
    const std::size_t applied = relay_.edits_applied();
    const Reply reply = a_->invoke(call.command, call.body);
    ASSERT_FALSE(reply.ok);
    EXPECT_NE(reply.value.dump().find(kScriptedFailure), std::string::npos) << reply.value.dump();
    EXPECT_TRUE(TestService::wait_until([&] { return relay_.edits_applied() > applied; })) << "the call shared nothing";
    ASSERT_TRUE(settled()) << differences();
  }
  EXPECT_EQ(relay_.edits_refused(), 0u);
}

}  // namespace
}  // namespace Quorvinta::commands::studio::testing
