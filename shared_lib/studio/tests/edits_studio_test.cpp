// Clients, the banner library, the banner or ticker and the comment shown in a scene.
#include "edits_fixtures.hpp"

#include <gtest/gtest.h>

namespace studio_test {
namespace {

// Applies edits to a StudioState held in memory, then reads the outcome back from its clients,
// banners, settings and graph. The builders with_guest and showing_banners return a new state by
// value, so an edit in one scope can't leak into the next. remove_client, remove_banner and
// clear_active_comment hand the caller what they took out, and give an empty result when there is
// nothing to take. Where a client edit is refused, a copy made just before shows that the state
// kept its old content.
TEST(EditsStudio, Clients) {
  StudioState s = studio_with_layout();
  s.add_client(client("a", "Alice", ClientRole::Owner));
  s.add_client(client("a", "Alicia", ClientRole::Guest));  // replaces
  EXPECT_EQ(s.clients.size(), 1u);
  EXPECT_EQ(s.clients.at("a").display_name, "Alicia");
  EXPECT_EQ(s.clients.at("a").role, ClientRole::Guest);

  // The headline needs a value first: the rename below passes nullopt, which has to erase "CEO"
  // and not leave it in place.
  s.clients.at("a").display_name_headline = "CEO";
  ASSERT_TRUE(s.rename_client("a", "K", "Al", std::nullopt));
  EXPECT_EQ(s.clients.at("a").display_name, "Al");
  EXPECT_EQ(s.clients.at("a").display_name_headline, std::nullopt);
  EXPECT_EQ(s.clients.at("a").key, "K");
  ASSERT_TRUE(s.set_client_avatar("a", "K2", "https://a.example/p.png"));
  EXPECT_EQ(s.clients.at("a").avatar_url, "https://a.example/p.png");

  // Copied ahead of both refused calls, so the comparison after them also catches a half-done edit
  // such as a new key without a new name.
  Clients before = s.clients;
  EXPECT_EQ(error_text(s.rename_client("b", "K", "x", "y")), "Client not found");
  EXPECT_EQ(error_text(s.set_client_avatar("b", "K", std::nullopt)), "Client not found");
  EXPECT_EQ(s.clients, before);
}

// The dynamic default scene and a scene the user arranged, a guest with a camera and a screen
// share.
StudioState with_guest(bool camera_also_in_user_scene) {
  StudioState s = studio_with_layout();
  s.add_client(client("owner", "O", ClientRole::Owner));
  s.add_client(client("guest", "G", ClientRole::Guest));
  add(s.graph, scene("user"));
  place(s, camera("gcam", 1280, 720, "guest"), "gcam_n", "layout", 3);
  // screen() takes no client and writes "client", so the guest is filled in afterwards. That has
  // to happen before share is moved into place().
  Source share = screen("gscr");
  share.get_if<ScreenSource>()->client_id = "guest";
  place(s, std::move(share), "gscr_n", "layout", 2);
  place(s, camera("ocam", 1280, 720, "owner"), "ocam_n", "layout", 1);
  // Just a node is added, since the camera source is already in the graph and two nodes may show
  // the same source.
  if (camera_also_in_user_scene) add(s.graph, node("gcam_user", "gcam", "user", 1));
  return s;
}

// A guest's source leaves with the guest unless a node also shows it in a scene the user arranged.
// An owner's sources stay.
TEST(EditsStudio, RemovingAClient) {
  {
    StudioState s = with_guest(false);
    auto removed = s.remove_client("guest");
    ASSERT_TRUE(removed);
    EXPECT_EQ(removed->client.id, "guest");
    EXPECT_EQ(s.graph.get_source("gcam"), nullptr);
    EXPECT_EQ(s.graph.get_source("gscr"), nullptr);
    EXPECT_NE(removed->removed.get_source("gcam"), nullptr);
    EXPECT_NE(removed->removed.get_node("gscr_n"), nullptr);
    EXPECT_FALSE(s.clients.contains("guest"));
  }
  {
    StudioState s = with_guest(true);
    auto removed = s.remove_client("guest");
    ASSERT_TRUE(removed);
    EXPECT_NE(s.graph.get_source("gcam"), nullptr);  // placed by the user: stays
    // The choice is made per source: the screen share has no node in "user", so it goes even
    // though the same guest's camera stays.
    EXPECT_EQ(s.graph.get_source("gscr"), nullptr);
  }
  {
    StudioState s = with_guest(false);
    auto owner = s.remove_client("owner");
    ASSERT_TRUE(owner);
    EXPECT_EQ(owner->removed, SourceGraph{});
    EXPECT_NE(s.graph.get_source("ocam"), nullptr);
    // Taken after the owner is gone, so it matches the state that the unknown id meets.
    StudioState before = s;
    EXPECT_FALSE(s.remove_client("nobody"));
    EXPECT_TRUE(s == before);
  }
}

TEST(EditsStudio, RemovingAClientEndsOnACyclicGraph) {
  StudioState s = with_guest(false);
  add(s.graph, scene("loop"));
  // Source and parent are the same scene, so following parents upwards from here never reaches a
  // root. The test finishes only if the walk stops by itself.
  add(s.graph, node("loop_in_itself", "loop", "loop", 1));
  add(s.graph, node("gcam_loop", "gcam", "loop", 2));
  auto removed = s.remove_client("guest");
  ASSERT_TRUE(removed);
  EXPECT_NE(s.graph.get_source("gcam"), nullptr);  // "loop" is a scene the user arranged
}

TEST(EditsStudio, Banners) {
  StudioState s = studio_with_layout();
  // The numbers are width, height and sort order. The second call has the same id and replaces the
  // first entry.
  s.add_banner(BannerSource{"b", "k", "one", 1, 1, 0, BannerType::Banner});
  s.add_banner(BannerSource{"b", "k", "two", 1, 1, 0, BannerType::Banner});
  EXPECT_EQ(s.banners.size(), 1u);
  EXPECT_EQ(s.banners.at("b").content, "two");
  EXPECT_EQ(s.graph.get_source("b"), nullptr);  // the library only
  auto removed = s.remove_banner("b");
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->content, "two");
  // The first removal emptied the slot, so a repeat gives an empty result.
  EXPECT_FALSE(s.remove_banner("b"));
}

// The scene shows a banner, a ticker and an active comment.
StudioState showing_banners() {
  StudioState s = studio_with_layout();
  place(s, banner_source("ban", BannerType::Banner), "ban_n", "scene", 1);
  place(s, banner_source("tick", BannerType::Ticker), "tick_n", "scene", 0);
  place(s, comment("com"), "com_n", "scene", 2);
  // The active comment lives in two places, the id here and the node in the scene, and the edits
  // below have to keep them in step.
  s.settings.active_comment_id = "com";
  return s;
}

TEST(EditsStudio, ActiveBannerAndTicker) {
  {
    StudioState s = showing_banners();
    // No replacement is given, so the ticker's node and source go. The banner and the comment are
    // left alone.
    s.set_active_banner(BannerType::Ticker, "scene", std::nullopt);
    EXPECT_EQ(s.graph.get_node("tick_n"), nullptr);
    EXPECT_EQ(s.graph.get_source("tick"), nullptr);
    EXPECT_NE(s.graph.get_node("ban_n"), nullptr);
    EXPECT_EQ(s.settings.active_comment_id, "com");
  }
  {
    StudioState s = showing_banners();
    SourceGraph next = SourceGraph::from_parts(banner_source("ban2", BannerType::Banner),
                                               node("ban2_n", "ban2", "scene", 1));
    // Only the node of the same type is replaced. Showing a banner also ends the active comment,
    // in the settings and in the graph.
    s.set_active_banner(BannerType::Banner, "scene", std::move(next));
    EXPECT_EQ(s.graph.get_node("ban_n"), nullptr);
    EXPECT_NE(s.graph.get_node("ban2_n"), nullptr);
    EXPECT_NE(s.graph.get_node("tick_n"), nullptr);
    EXPECT_EQ(s.settings.active_comment_id, std::nullopt);
    EXPECT_EQ(s.graph.get_node("com_n"), nullptr);
  }
}

TEST(EditsStudio, ActiveComment) {
  StudioState s = showing_banners();
  ASSERT_TRUE(s.set_active_comment(std::nullopt));
  EXPECT_EQ(s.settings.active_comment_id, std::nullopt);
  EXPECT_EQ(s.graph.get_source("com"), nullptr);
  // The comment is already down, so there is no cut graph to return.
  EXPECT_EQ(s.clear_active_comment(), std::nullopt);

  // The payload's id has to name the source inside its graph, as it becomes active_comment_id.
  SetActiveCommentPayload payload{
      "com2", SourceGraph::from_parts(comment("com2"), node("com2_n", "com2", "scene", 2))};
  ASSERT_TRUE(s.set_active_comment(payload));
  EXPECT_EQ(s.settings.active_comment_id, "com2");
  EXPECT_NE(s.graph.get_node("com2_n"), nullptr);
  auto cleared = s.clear_active_comment();
  ASSERT_TRUE(cleared);
  EXPECT_NE(cleared->get_node("com2_n"), nullptr);
}

}  // namespace
}  // namespace studio_test
