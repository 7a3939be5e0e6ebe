// Banners and tickers: added above the others, updated (and, when shown, handed to the media
// layer with no studio hold while it answers), removed.
#include <gtest/gtest.h>

#include "media_fixture.hpp"
#include "shared_lib/studio/overlay_state.hpp"

namespace Quorvinta::commands::studio::testing {
namespace {

// The size of 800 by 100 differs from the 1920 by 1080 expected of a newly added banner, so an
// update that reset the size would show. The key is a fixed "k", which makes a renewed key easy to
// tell apart.
sl::BannerSource banner(std::string id, std::uint32_t sort_order, std::string content = "News") {
  sl::BannerSource b;
  b.id = std::move(id);
  b.key = "k";
  b.content = std::move(content);
  b.width = 800;
  b.height = 100;
  b.sort_order = sort_order;
  return b;
}

// The banner the library holds and that is not one of `known`.
const sl::BannerSource* added(const sl::StudioState& doc, const std::vector<std::string>& known) {
  // The command makes up the new id, so the test finds the banner by ruling out the ids it added
  // itself. If several were unknown, the first in the container's order would be returned. The
  // pointer leads into `doc`, which must outlive it.
  for (const auto& [id, b] : doc.banners)
    if (std::find(known.begin(), known.end(), id) == known.end()) return &b;
  return nullptr;
}

// Each row fills the library with banners at given orders, adds one through the shell and checks
// its order, its fields and the records shared.
TEST(BannerCommands, NewBannersGoOneStepAboveTheHighest) {
  struct Row {
    const char* what;
    std::vector<std::uint32_t> existing;
    std::uint32_t expected;
    // When set, a re-spacing record must come before the one for the new banner.
    bool rebalanced;
  };
  // One step is 1048576, so 3145728 leads to 4194304. 4293918719 plus a step is exactly
  // 4294967295, the largest 32-bit value, and still fits. Starting one higher, the sum would wrap
  // to 0, so the existing banners are re-spaced first and the new one is expected at the top
  // value.
  const Row rows[] = {
      {"the first banner", {}, 1048578, false},
      {"above 3145728", {1048578, 3145728}, 4194304, false},
      {"the last order that leaves a full step", {4293918719u}, 4294967295u, false},
      {"no full step left: re-spaced first", {5, 4293918720u}, 4294967295u, true},
      {"at the top", {4294967295u, 4294967295u}, 4294967295u, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    StudioHarness h(media_options());
    std::vector<std::string> ids;
    // The ids are noted down as the banners go in, because `added` later needs them to recognise
    // the one it did not put there.
    h.edit([&](sl::StudioState& doc) {
      for (std::size_t i = 0; i < row.existing.size(); ++i) {
        ids.push_back("b" + std::to_string(i));
        doc.add_banner(banner(ids.back(), row.existing[i]));
      }
    });
    const Reply reply = h.invoke("add_banner", R"({"content":"Breaking","bannerType":"ticker"})");
    ASSERT_TRUE(reply.ok) << reply.value.dump();
    const sl::StudioState doc = h.document();
    const sl::BannerSource* fresh = added(doc, ids);
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(fresh->sort_order, row.expected);
    EXPECT_EQ(fresh->width, 1920u);
    EXPECT_EQ(fresh->height, 1080u);
    EXPECT_EQ(fresh->content, "Breaking");
    EXPECT_EQ(fresh->banner_type, sl::BannerType::Ticker);
    // Both are generated strings of 24 characters, and the next checks make sure that one value
    // was not used for both.
    EXPECT_EQ(fresh->id.size(), 24u);
    EXPECT_EQ(fresh->key.size(), 24u);
    EXPECT_NE(fresh->id, fresh->key);
    // This matters most after re-spacing. In the last row both old banners start at 4294967295,
    // the same order the new one gets, so the check passes only if they were moved down. `at`
    // throws if one of them has vanished.
    for (const auto& id : ids) EXPECT_LT(doc.banners.at(id).sort_order, fresh->sort_order) << id;
    // The event is the whole trace: adding a banner sends the media layer nothing.
    EXPECT_EQ(h.trace_text(), "event@W");
    std::vector<S> expected;
    if (row.rebalanced) expected.push_back(S{S::RebalanceBannerSortOrder{}});
    // The record must hold the banner exactly as stored, with its generated id and key. Comparing
    // whole vectors also fixes the order of the records.
    expected.push_back(S{S::AddBanner{*fresh}});
    EXPECT_EQ(h.wait_records(expected.size()), expected);
  }
}

// Each row prepares the document, scripts the media layer's answer and runs one command.
// `expect_outcome` compares the result with the row, and the checks after it look at what is
// particular to updating or removing.
TEST(BannerCommands, UpdateAndRemove) {
  struct Row {
    const char* what;
    const char* command;
    const char* body;
    bool shown;  // a scene shows the banner "b1"
    Answer media;
    Expected expected;
  };
  // An update is shared as an `AddBanner` record holding the full banner. The new key is not known
  // when the table is built, so it comes in as a parameter. Order 7 and the size stay those of the
  // original banner.
  const auto updated = [](const std::string& key) {
    sl::BannerSource b = banner("b1", 7, "Later");
    b.key = key;
    b.banner_type = sl::BannerType::Ticker;
    return S{S::AddBanner{b}};
  };
  // Being shown decides the path of an update: unseen, it only emits the event, while a shown
  // banner goes to the media layer first. Updating a missing banner is an error, but removing one
  // succeeds and still emits and shares. The banner kind must be in lower case.
  const Row rows[] = {
      {"update a banner no scene shows", "update_banner", R"({"id":"b1","content":"Later","bannerType":"ticker"})",
       false, Answer::Ok, {.trace = "event@W", .record = updated, .keyed = "b1"}},
      {"update a shown banner", "update_banner", R"({"id":"b1","content":"Later","bannerType":"ticker"})", true,
       Answer::Ok,
       {.trace = "media:SyncMediaStreams@- event@R", .record = updated, .keyed = "b1"}},
      {"the media layer fails: shared and announced", "update_banner",
       R"({"id":"b1","content":"Later","bannerType":"ticker"})", true, Answer::Error,
       {.reply = generic_error(ErrorCode::Error, kScriptedFailure),
        .trace = "media:SyncMediaStreams@- event@R",
        .record = updated,
        .keyed = "b1"}},
      {"update no banner", "update_banner", R"({"id":"b9","content":"Later","bannerType":"banner"})", false,
       Answer::Ok, {.reply = graph_error(ErrorCode::NotFound, "Banner not found", "b9"), .unchanged = true}},
      {"a kind in capitals", "update_banner", R"({"id":"b1","content":"Later","bannerType":"Banner"})", false,
       Answer::Ok, {.refusal = "invalid args `bannerType` for command `update_banner`", .unchanged = true}},
      {"remove a shown banner: its nodes go, and the engines hear of it", "remove_banner", R"({"id":"b1"})", true,
       Answer::Ok,
       {.trace = "event@W {media:SyncMediaStreams@- compositor:SyncResources@- audio:ApplyStudioDiff@-}",
        .record = [](const std::string&) { return S{S::RemoveBanner{"b1"}}; }}},
      {"remove what is not there", "remove_banner", R"({"id":"b9"})", false, Answer::Ok,
       {.trace = "event@W", .record = [](const std::string&) { return S{S::RemoveBanner{"b9"}}; }, .unchanged = true}},
      {"add with a kind in capitals", "add_banner", R"({"content":"x","bannerType":"Ticker"})", false, Answer::Ok,
       {.refusal = "invalid args `bannerType` for command `add_banner`", .unchanged = true}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    StudioHarness h(media_options());
    h.script(Engine::Media, row.media);
    h.edit([&](sl::StudioState& doc) {
      doc.add_banner(banner("b1", 7));
      if (row.shown) {
        // The library and the graph each hold their own banner under "b1", equal at the start. An
        // update has to change both, which the comparison further down relies on.
        const sl::Source shown{banner("b1", 7)};
        doc.graph.sources.insert_or_assign("b1", shown);
        // The node places the source in the active scene. A removal must take away this node as
        // well as the library entry.
        doc.graph.insert_node(sl::graph::Node::for_source(shown, doc.settings.active_scene_id, 0));
      }
    });
    // Taken after the setup and before the command, so that "unchanged" means unchanged by the
    // command.
    const std::string before = document_json(h.document());
    const Reply reply = h.invoke(row.command, row.body);
    expect_outcome(h, reply, row.expected, before);
    const sl::StudioState doc = h.document();
    // Updates that answer an error skip this block, including the one where the media layer fails
    // but the change stays. The conversion to `std::string` makes this compare text, since `==` on
    // two `const char*` would compare addresses.
    if (std::string(row.command) == "update_banner" && reply.ok) {
      // Size and order stay; a shown banner's source is the record's banner, as on the peers:
      // the text, the kind and the key.
      EXPECT_EQ(doc.banners.at("b1").sort_order, 7u);
      EXPECT_EQ(doc.banners.at("b1").width, 800u);
      if (row.shown) {
        const auto* shown = doc.graph.get_source("b1")->get_if<sl::BannerSource>();
        EXPECT_EQ(*shown, doc.banners.at("b1"));
        EXPECT_EQ(shown->content, "Later");
        EXPECT_EQ(shown->banner_type, sl::BannerType::Ticker);
        auto syncs = h.media_messages<mse::SyncMediaStreams>();
        ASSERT_EQ(syncs.size(), 1u);
        // The cast is not checked at run time, so the type named here must match what the command
        // puts in the message. The pointer is used only while `syncs` keeps the message.
        const auto* overlay = static_cast<const sl::OverlayState*>(syncs[0]->overlay_state.get());
        // The setup left the kind at its default, so a filled ticker slot shows that the overlay
        // was built from the updated banner.
        ASSERT_TRUE(overlay && overlay->ticker) << "the media layer shows the banner, a ticker now";
        EXPECT_EQ(overlay->ticker->content, "Later");
        EXPECT_TRUE(h.wait_traced("webrtc:StudioSynced")) << "WebRTC hears the same document";
      }
    }
    if (std::string(row.command) == "remove_banner") {
      // The row that removes "b9" must leave "b1" in place, while the row that removes "b1" must
      // not. With the body `{"id":"b1"}` the search finds no "b9", so the banner is expected to be
      // gone.
      EXPECT_EQ(doc.banners.contains("b1"), std::string(row.body).find("b9") != std::string::npos);
      // A scene that showed it shows it no more, here as on the peers.
      EXPECT_TRUE(doc.graph.node_ids_of_source("b1").empty());
    }
  }
}

// The second call finds nothing to remove and still succeeds, and the two equal records are not
// merged into one.
TEST(BannerCommands, RemovingTwiceSharesTwoRecords) {
  StudioHarness h(media_options());
  h.edit([](sl::StudioState& doc) { doc.add_banner(banner("b1", 7)); });
  ASSERT_TRUE(h.invoke("remove_banner", R"({"id":"b1"})").ok);
  ASSERT_TRUE(h.invoke("remove_banner", R"({"id":"b1"})").ok);
  // The extra parentheses keep the preprocessor from splitting the braced list at its comma.
  EXPECT_EQ(h.wait_records(2), (std::vector<S>{S{S::RemoveBanner{"b1"}}, S{S::RemoveBanner{"b1"}}}));
  EXPECT_EQ(h.events().size(), 2u);
}

}  // namespace
}  // namespace Quorvinta::commands::studio::testing
