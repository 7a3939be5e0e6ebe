// Clients and the session, the active banner and comment, display names and the theme, as the
// pages invoke them.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "Quorvinta/commands/studio/testing/harness.hpp"
#include "Quorvinta/store/store.hpp"
#include "platform/json/json.hpp"
#include "platform/shell/testing/test_context.hpp"

namespace Quorvinta::commands::studio::testing {
namespace {

using platform::shell::Reply;
using shared_lib::errors::ErrorCode;
using S = sl::StateChange;

// The key is a single character, so the 24 character key that a command assigns can be told from
// it.
sl::Client person(const std::string& id, const std::string& name) {
  sl::Client c;
  c.id = id, c.key = "k", c.display_name = name, c.role = sl::ClientRole::Owner;
  return c;
}

sl::BannerSource banner(const std::string& id, sl::BannerType type) {
  sl::BannerSource b;
  b.id = id, b.key = "k", b.content = "<b>" + id + "</b>", b.width = 1920, b.height = 200, b.banner_type = type;
  return b;
}

// Adds the client "me" to the test document. The client commands act on it, and its disappearance
// is one of the signs that logout has reset the studio.
HarnessOptions people_document() {
  HarnessOptions o;
  o.document = test_document();
  o.document.insert_client("me", person("me", "Ada"));
  return o;
}

// ---- Clients -------------------------------------------------------------------------------

TEST(ClientCommands, RenameAndAvatarChangeTheClientAndShareTheirRecord) {
  struct Row {
    const char* command;
    const char* body;
    std::function<void(const sl::Client&)> check;
    // A function rather than a finished record, because the record must carry the client's new
    // key, which is known only after the call.
    std::function<S(const std::string& key)> record;
  };
  // A headline of null and a url left out altogether are both accepted and both come out as an
  // empty optional, in the client and in the record.
  const Row rows[] = {
      {"rename_client", R"({"clientId":"me","name":"Grace","headline":"Host"})",
       [](const sl::Client& c) {
         EXPECT_EQ(c.display_name, "Grace");
         EXPECT_EQ(c.display_name_headline, std::optional<std::string>("Host"));
       },
       [](const std::string& key) { return S{S::RenameClient{"me", key, "Grace", "Host"}}; }},
      {"rename_client", R"({"clientId":"me","name":"Grace","headline":null})",
       [](const sl::Client& c) { EXPECT_FALSE(c.display_name_headline); },
       [](const std::string& key) { return S{S::RenameClient{"me", key, "Grace", std::nullopt}}; }},
      {"set_client_avatar", R"({"clientId":"me","url":"https://img.example/a.png"})",
       [](const sl::Client& c) { EXPECT_EQ(c.avatar_url, std::optional<std::string>("https://img.example/a.png")); },
       [](const std::string& key) { return S{S::SetClientAvatar{"me", key, "https://img.example/a.png"}}; }},
      {"set_client_avatar", R"({"clientId":"me"})", [](const sl::Client& c) { EXPECT_FALSE(c.avatar_url); },
       [](const std::string& key) { return S{S::SetClientAvatar{"me", key, std::nullopt}}; }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.body);
    StudioHarness h(people_document());
    Reply reply = h.invoke(row.command, row.body);
    ASSERT_TRUE(reply.ok) << reply.value.dump();
    // A copy of the client as the command left it; the check and the expected record both work
    // from this one state.
    const sl::Client client = h.document().clients.at("me");
    row.check(client);
    // Shows that the key was replaced, since the client started with the one character "k".
    EXPECT_EQ(client.key.size(), 24u);
    const auto records = h.wait_records(1);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0], row.record(client.key));
    EXPECT_EQ(h.events().size(), 1u);
  }
}

TEST(ClientCommands, AnUnknownClientOrAnUnsafeAvatarUrlIsRefused) {
  struct Row {
    const char* command;
    const char* body;
    platform::json::Value expected;
  };
  // One error serves all three refused addresses: plain http, https with a user and password in
  // it, and a file path. It names the client id, not the address.
  auto bad_url = shared_lib::errors::ApplicationError::generic(ErrorCode::InvalidType, "Invalid avatar URL", "me")
                     .into_invoke_error();
  const Row rows[] = {
      {"rename_client", R"({"clientId":"ghost","name":"G"})", graph_error(ErrorCode::NotFound, "Client not found", "ghost")},
      {"set_client_avatar", R"({"clientId":"ghost"})", graph_error(ErrorCode::NotFound, "Client not found", "ghost")},
      {"set_client_avatar", R"({"clientId":"me","url":"http://img.example/a.png"})", bad_url},
      {"set_client_avatar", R"({"clientId":"me","url":"https://user:pw@img.example/a.png"})", bad_url},
      {"set_client_avatar", R"({"clientId":"me","url":"file:///etc/passwd"})", bad_url},
  };
  // One studio serves all the rows, because a refusal must leave nothing behind. The comparison
  // after the loop therefore covers the five calls together.
  StudioHarness h(people_document());
  const std::string before = document_json(h.document());
  for (const auto& row : rows) {
    SCOPED_TRACE(row.body);
    Reply reply = h.invoke(row.command, row.body);
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.value, row.expected);
  }
  EXPECT_EQ(document_json(h.document()), before);
  EXPECT_TRUE(h.events().empty());
  // Nothing may be waiting to go out to the other clients either, which the empty event list alone
  // would not show.
  EXPECT_EQ(h.queued_on_link(), 0u);
}

// WebRTC's answer decides only the reply: the token is gone and the studio is the default one
// before WebRTC is even asked, whether it then answers ok, an error, or nothing (a time-out
// past the engine deadline).
TEST(ClientCommands, LogoutLeavesADefaultStudioAndForgetsTheTokenBeforeWebrtcAnswers) {
  enum class Webrtc { Fails, Answers, Silent };
  for (const Webrtc webrtc : {Webrtc::Fails, Webrtc::Answers, Webrtc::Silent}) {
    SCOPED_TRACE(webrtc == Webrtc::Answers ? "WebRTC answers ok"
                 : webrtc == Webrtc::Fails ? "WebRTC answers an error"
                                           : "WebRTC never answers");
    StudioHarness h(people_document());
    // The session is written and the store placed in the context before the command runs, so
    // logout has a real token to remove.
    auto store = Quorvinta::store::open_session_store(h.shell(), nullptr);
    ASSERT_TRUE(Quorvinta::store::write_session(store->handle, {"private-key", "token"}));
    h.context()->session_store = store;
    // Kept short because the silent case has to sit through the whole deadline. It is well under
    // the 10 seconds the test allows for the reply.
    h.context()->engine_deadline = std::chrono::milliseconds(300);

    // Run asynchronously: the command waits for WebRTC, and the answer is sent further down by
    // this same thread. A blocking call would hold up the thread that has to answer.
    auto answer = h.invoke_async("logout", platform::json::Value::object());
    // This is the point of synchronisation. Once the message has been seen the command is waiting
    // for its answer, so the checks that follow see the studio as it is before any reply.
    ASSERT_TRUE(h.wait_traced("webrtc:LoggedOut"));
    // Reset first: nothing of the signed-out studio waits on WebRTC.
    EXPECT_TRUE(h.document().clients.empty());
    EXPECT_EQ(h.document().graph.get_source("shape"), nullptr);
    auto logged_out = h.webrtc_messages<wse::LoggedOut>();
    ASSERT_EQ(logged_out.size(), 1u);
    // In the silent case neither branch sends anything, and the command's own deadline has to end
    // the wait.
    if (webrtc == Webrtc::Answers) {
      logged_out[0]->reply.send(shared_lib::Result<void>{});
    } else if (webrtc == Webrtc::Fails) {
      logged_out[0]->reply.send(shared_lib::errors::ApplicationError::generic(ErrorCode::Error, "refused"));
    }
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    Reply reply = answer.get();
    EXPECT_EQ(reply.ok, webrtc == Webrtc::Answers) << reply.value.dump();
    if (webrtc == Webrtc::Fails) {
      EXPECT_NE(reply.value.dump().find("refused"), std::string::npos) << reply.value.dump();
    }
    if (webrtc == Webrtc::Silent) {
      EXPECT_NE(reply.value.dump().find(R"("errorCode":"Timeout")"), std::string::npos) << reply.value.dump();
    }
    // Only the token goes. The session entry stays with its private key, also when WebRTC refused
    // or timed out.
    auto session = Quorvinta::store::get_session(*store);
    ASSERT_TRUE(session);
    EXPECT_EQ(session->client_id_private_key, "private-key");
    EXPECT_FALSE(session->auth_token);
    // Checked again after the reply, as an error from WebRTC must not bring the old studio back.
    EXPECT_TRUE(h.document().clients.empty());
    EXPECT_EQ(h.document().graph.get_source("shape"), nullptr);
    // No event and no record either way.
    EXPECT_TRUE(h.events().empty());
    EXPECT_EQ(h.queued_on_link(), 0u);
  }
}

// ---- Banners -------------------------------------------------------------------------------

HarnessOptions banner_document() {
  // The three are only entered in the banners map here. No node shows them until set_active_banner
  // is called, so each test decides what is on the scene.
  HarnessOptions o = people_document();
  o.document.banners.emplace("b1", banner("b1", sl::BannerType::Banner));
  o.document.banners.emplace("b2", banner("b2", sl::BannerType::Banner));
  o.document.banners.emplace("t1", banner("t1", sl::BannerType::Ticker));
  return o;
}

// Looks only at direct children of the active scene and returns their source ids in child order.
// The nodes are dereferenced unchecked, which relies on the graph listing no child it does not
// hold.
std::vector<std::string> scene_sources(const sl::StudioState& doc) {
  std::vector<std::string> out;
  for (const auto& id : doc.graph.child_node_ids(active_scene(doc))) out.push_back(doc.graph.get_node(id)->source_id);
  return out;
}

// Tells whether a node for the source is on the active scene, not whether it is visible: a node
// with its active flag off still counts.
bool shows(const sl::StudioState& doc, const std::string& source) {
  auto all = scene_sources(doc);
  return std::find(all.begin(), all.end(), source) != all.end();
}

TEST(BannerCommands, ABannerReplacesTheSceneBannerAndATickerOnlyTheTicker) {
  StudioHarness h(banner_document());
  const std::string scene = active_scene(h.document());
  auto show = [&](const char* id, const char* type) {
    // The body is joined from plain strings, so the ids and the scene must contain nothing that
    // JSON would need escaped.
    return h.invoke("set_active_banner",
                    std::string(R"({"bannerId":")") + id + R"(","bannerType":")" + type + R"(","sceneId":")" + scene + "\"}");
  };
  ASSERT_TRUE(show("b1", "banner").ok);
  ASSERT_TRUE(show("t1", "ticker").ok);
  EXPECT_TRUE(shows(h.document(), "b1"));
  EXPECT_TRUE(shows(h.document(), "t1"));
  ASSERT_TRUE(show("b2", "banner").ok);
  // b1 and b2 have the same type, so the second takes the place of the first, while the ticker t1
  // shown between them stays.
  EXPECT_FALSE(shows(h.document(), "b1"));
  EXPECT_TRUE(shows(h.document(), "b2"));
  EXPECT_TRUE(shows(h.document(), "t1"));
  const auto records = h.wait_records(3);
  ASSERT_EQ(records.size(), 3u);
  for (const auto& record : records) {
    const auto* set = record.get_if<S::SetActiveBanner>();
    ASSERT_NE(set, nullptr);
    // When a banner is shown, the record carries a subgraph with its single node; when one is
    // taken off, the subgraph is empty, as the last record below shows.
    ASSERT_TRUE(set->subgraph);
    EXPECT_EQ(set->subgraph->nodes.size(), 1u);
  }
  EXPECT_EQ(h.events().size(), 3u);

  // Taking the banner off, and once more with nothing shown: the record goes out both times.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(h.invoke("set_active_banner", R"({"bannerType":"banner","sceneId":")" + scene + "\"}").ok);
  }
  EXPECT_FALSE(shows(h.document(), "b2"));
  EXPECT_TRUE(shows(h.document(), "t1"));
  // The records are counted from the start of the test: three for showing and two for taking off,
  // so index 4 is the second removal, which found nothing to remove.
  const auto all = h.wait_records(5);
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(all[4], (S{S::SetActiveBanner{sl::BannerType::Banner, scene, std::nullopt}}));
  EXPECT_EQ(h.events().size(), 5u);
}

TEST(BannerCommands, TheNodesSortOrderFollowsTheBannersOwnTypeAndTheRecordTheArgument) {
  StudioHarness h(banner_document());
  const std::string scene = active_scene(h.document());
  // b1 is of type Banner but is shown with the argument "ticker", so that the two sources of the
  // type disagree.
  ASSERT_TRUE(h.invoke("set_active_banner", R"({"bannerId":"b1","bannerType":"ticker","sceneId":")" + scene + "\"}").ok);
  const auto nodes = h.document().graph.node_ids_of_source("b1");
  ASSERT_EQ(nodes.size(), 1u);
  // The sort order of 1 comes from b1's own type, while the record below repeats the Ticker that
  // was passed.
  EXPECT_EQ(h.document().graph.get_node(nodes[0])->sort_order, 1u);
  const auto records = h.wait_records(1);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].get_if<S::SetActiveBanner>()->banner_type, sl::BannerType::Ticker);
}

TEST(BannerCommands, AnUnknownBannerIsRefused) {
  StudioHarness h(banner_document());
  const std::string before = document_json(h.document());
  // The refusal names the banner id, so the lookup of the banner decides the reply here, not the
  // scene id "x".
  Reply reply = h.invoke("set_active_banner", R"({"bannerId":"nope","bannerType":"banner","sceneId":"x"})");
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.value, graph_error(ErrorCode::NotFound, "Banner not found", "nope"));
  EXPECT_EQ(document_json(h.document()), before);
  EXPECT_TRUE(h.events().empty());
  EXPECT_EQ(h.queued_on_link(), 0u);
}

// ---- Comments ------------------------------------------------------------------------------

std::string comment_body(const std::string& id) {
  // The id becomes the id of the source and of the active comment; commentId gets a "c-" in front
  // so that the two cannot be confused. The null isExampleComment is expected to be read as false.
  return R"({"args":{"author":{"id":"a","name":"Viewer"},"commentId":"c-)" + id +
         R"(","commentType":"text","fragments":[{"type":"text","text":"hi"}],"id":")" + id +
         R"(","isExampleComment":null,"platform":"youtube"}})";
}

TEST(CommentCommands, ShowingACommentHidesBannersAndReplacesThePreviousComment) {
  StudioHarness h(banner_document());
  const std::string scene = active_scene(h.document());
  ASSERT_TRUE(h.invoke("set_active_banner", R"({"bannerId":"b1","bannerType":"banner","sceneId":")" + scene + "\"}").ok);
  ASSERT_TRUE(h.invoke("set_active_banner", R"({"bannerId":"t1","bannerType":"ticker","sceneId":")" + scene + "\"}").ok);

  ASSERT_TRUE(h.invoke("set_active_comment", comment_body("first")).ok);
  // The pointer first, taken below, leads into this copy and must not be used once doc is assigned
  // again.
  auto doc = h.document();
  EXPECT_EQ(doc.settings.active_comment_id, std::optional<std::string>("first"));
  const auto* first = doc.graph.get_source("first")->get_if<sl::CommentSource>();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->width, 1920u);
  EXPECT_FALSE(first->is_example_comment);
  // A comment is shown through its source and the active id in the settings alone; no node is made
  // for it.
  EXPECT_TRUE(doc.graph.node_ids_of_source("first").empty());
  // Hiding works through the active flag of the nodes. It applies to the banner b1, while the
  // ticker t1 stays active.
  for (const auto& id : doc.graph.node_ids_of_source("b1")) EXPECT_FALSE(doc.graph.get_node(id)->active);
  for (const auto& id : doc.graph.node_ids_of_source("t1")) EXPECT_TRUE(doc.graph.get_node(id)->active);
  ASSERT_TRUE(h.wait_traced("compositor:PlayNodeTransitions"));

  ASSERT_TRUE(h.invoke("set_active_comment", comment_body("second")).ok);
  doc = h.document();
  // The replaced comment's source is removed from the graph, so comments do not pile up as they
  // change.
  EXPECT_EQ(doc.graph.get_source("first"), nullptr);
  EXPECT_EQ(doc.settings.active_comment_id, std::optional<std::string>("second"));
  // The same comment again stays shown, as on the other clients.
  ASSERT_TRUE(h.invoke("set_active_comment", comment_body("second")).ok);
  doc = h.document();
  EXPECT_NE(doc.graph.get_source("second"), nullptr);
  EXPECT_EQ(doc.settings.active_comment_id, std::optional<std::string>("second"));

  // Two records come from the banners and three from the comments. Showing "second" again changes
  // nothing visible but still sends its record.
  const auto records = h.wait_records(5);
  ASSERT_EQ(records.size(), 5u);
  for (std::size_t i = 2; i < 5; ++i) EXPECT_NE(records[i].get_if<S::SetActiveComment>(), nullptr);

  ASSERT_TRUE(h.invoke("set_active_comment", R"({"args":null})").ok);
  EXPECT_EQ(h.document().graph.get_source("second"), nullptr);
  EXPECT_FALSE(h.document().settings.active_comment_id);
  EXPECT_EQ(h.wait_records(6).back(), S{S::SetActiveComment{std::nullopt}});
}

TEST(CommentCommands, ACommentIdNamingAnotherKindOfSourceIsRefused) {
  StudioHarness h(banner_document());
  const std::string before = document_json(h.document());
  // "text" is already the id of a text source in the test document. A comment stored under that id
  // would collide with it, so the command has to refuse before changing anything.
  Reply reply = h.invoke("set_active_comment", comment_body("text"));
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.value,
            shared_lib::errors::ApplicationError::generic(ErrorCode::InvalidType, "Comment id is in use", "text")
                .into_invoke_error());
  EXPECT_EQ(document_json(h.document()), before);
  EXPECT_EQ(h.queued_on_link(), 0u);
}

// An overlay command changes the document in several holds and tells the engines in between;
// its record keeps the place of its first change, so another command's edit made meanwhile
// reaches the other clients after it, in the order this document took them.
TEST(OverlayCommands, TheRecordKeepsThePlaceOfTheCommandsFirstChange) {
  struct Case {
    const char* what;
    bool comment_first;  // a comment is shown before the command
    std::string name, body;
    bool (*is_record)(const S&);
  };
  // The plus sign turns each lambda into a plain function pointer, which works because neither
  // captures anything, and gives both the type of the is_record field.
  const auto banner_record = +[](const S& r) { return r.get_if<S::SetActiveBanner>() != nullptr; };
  const auto comment_record = +[](const S& r) { return r.get_if<S::SetActiveComment>() != nullptr; };
  // The @ marks where the scene id goes. It is filled in for each case once its studio exists.
  const std::vector<Case> cases = {
      {"showing a banner", false, "set_active_banner", R"({"bannerId":"b1","bannerType":"banner","sceneId":"@"})",
       banner_record},
      {"showing a comment", false, "set_active_comment", comment_body("first"), comment_record},
      {"taking the comment off", true, "set_active_comment", R"({"args":null})", comment_record},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    StudioHarness h(banner_document());
    std::string body = c.body;
    if (auto at = body.find('@'); at != std::string::npos) body.replace(at, 1, active_scene(h.document()));
    if (c.comment_first) {
      ASSERT_TRUE(h.invoke("set_active_comment", comment_body("shown")).ok);
    }
    // Counts taken before the command serve as a baseline, since a comment shown first has already
    // produced a record and may have produced media messages.
    const std::size_t before = h.wait_records(c.comment_first ? 1 : 0).size();
    const std::size_t synced = h.media_messages<mse::SyncMediaStreams>().size();

    // The command's first push waits for the media layer.
    h.script(Engine::Media, Answer::Keep);
    auto overlay = h.invoke_async(c.name, *platform::json::Value::parse(body));
    // The wait is bounded, so a command that never reaches the media layer fails the check below
    // and does not hang the test.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (h.media_messages<mse::SyncMediaStreams>().size() == synced &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    ASSERT_GT(h.media_messages<mse::SyncMediaStreams>().size(), synced);
    // Only messages from here on are answered at once; the one already held stays held. The mute
    // can thus finish while the overlay command is still waiting.
    h.script(Engine::Media, Answer::Ok);
    ASSERT_TRUE(h.invoke("set_audio_mute", R"({"id":"mic","mute":true})").ok);

    h.release_kept(Engine::Media);
    ASSERT_EQ(overlay.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    ASSERT_TRUE(overlay.get().ok);
    // The mute finishes first but its record comes second. When a comment was shown beforehand,
    // before is 1, so the overlay's record is at index 1 and the mute's at index 2.
    const auto records = h.wait_records(before + 2);
    ASSERT_EQ(records.size(), before + 2);
    EXPECT_TRUE(c.is_record(records[before]));
    EXPECT_NE(records[before + 1].get_if<S::SetAudioMute>(), nullptr);
  }
}

// ---- Display names and theme ---------------------------------------------------------------

TEST(DisplayCommands, EachAnswersTheSettingsAndSharesItsRecord) {
  struct Row {
    const char* command;
    const char* body;
    std::function<void(const sl::StudioSettings&)> check;
  };
  // Each row sends a value that its check can recognise in the stored settings; for the theme that
  // is the font name, the corner radius and the border.
  const Row rows[] = {
      {"set_display_names", R"({"displayNames":false})",
       [](const sl::StudioSettings& s) { EXPECT_FALSE(s.display_names); }},
      {"set_display_name_headlines", R"({"displayNameHeadlines":true})",
       [](const sl::StudioSettings& s) { EXPECT_TRUE(s.display_name_headlines); }},
      {"set_theme", R"({"theme":{"primaryColor":[0.5,0.25,1],"variant":"bubble","fontName":"Inter",
         "border":{"enabled":true,"width":4,"color":[1,1,1]},"cornerRadius":12,"applyToMedia":true}})",
       [](const sl::StudioSettings& s) {
         EXPECT_EQ(s.theme.font_name, "Inter");
         EXPECT_EQ(s.theme.corner_radius, 12u);
         EXPECT_TRUE(s.theme.border.enabled);
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.command);
    StudioHarness h(people_document());
    Reply reply = h.invoke(row.command, row.body);
    ASSERT_TRUE(reply.ok) << reply.value.dump();
    const auto settings = h.document().settings;
    row.check(settings);
    // The reply is the settings object, not null, so the page that made the call can take over the
    // result directly.
    ASSERT_TRUE(reply.value.is_object()) << reply.value.dump();
    EXPECT_NE(reply.value.find("theme"), nullptr);
    const auto records = h.wait_records(1);
    ASSERT_EQ(records.size(), 1u);
    // Only the theme's record is compared in full, built from the stored theme. For the two
    // display name commands the test checks just that one record went out.
    if (std::string(row.command) == "set_theme") {
      EXPECT_EQ(records[0], S{S::SetTheme{settings.theme}});
    }
    EXPECT_EQ(h.events().size(), 1u);
  }
}

TEST(DisplayCommands, AnUnchangedThemeIsStillSharedAndAnnouncedButRedrawsNothing) {
  StudioHarness h(people_document());
  // The current theme is serialised and sent straight back, so the command receives the values the
  // document already holds.
  const std::string theme = platform::json::to_value(h.document().settings.theme).dump();
  Reply reply = h.invoke("set_theme", R"({"theme":)" + theme + "}");
  ASSERT_TRUE(reply.ok) << reply.value.dump();
  EXPECT_EQ(h.wait_records(1).size(), 1u);
  // The event is the only entry in the trace: no message went to the compositor, although the
  // record was still sent.
  EXPECT_EQ(h.trace_text(), "event@R");
}

}  // namespace
}  // namespace Quorvinta::commands::studio::testing
