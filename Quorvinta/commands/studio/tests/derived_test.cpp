// Display names, audio avatars and device switching, with the compositor stand-in answering
// text layouts and pictures.
#include "helpers_fixture.hpp"

#include "platform/log/capture.hpp"

namespace Quorvinta::commands::studio::testing {
namespace {

using S = sl::StateChange;

sl::Source text_source(const std::string& id) {
  sl::TextSource t;
  t.id = id;
  t.key = "k";
  return sl::Source{t};
}

class DerivedTest : public HelpersTest {
 protected:
  void SetUp() override {
    HelpersTest::SetUp();
    start_compositor();
  }
  void add_camera(const std::string& id, const std::string& client_id, std::uint32_t w = 1920, std::uint32_t h = 1080,
                  const std::string& cam = "cam-a", const std::string& mic = "mic-a") {
    doc().graph.sources.emplace(id, camera(id, client_id, w, h, cam, mic));
    doc().graph.insert_node(node(id + "_n", id, scene_id_, 0x800000u));
  }
  std::vector<TextRequest> texts() {
    std::lock_guard lock(seen_->mutex);
    return seen_->texts;
  }
  static const sl::GraphicsNodeData& graphics_of(const sl::SourceGraph& g, const std::string& source_id) {
    for (const auto* map : {&g.nodes, &g.dynamic_nodes})
      for (const auto& [id, n] : *map)
        if (n.source_id == source_id) return *n.graphics;
    ADD_FAILURE() << "no node of " << source_id;
    static const sl::GraphicsNodeData none;
    return none;
  }
  static std::uint32_t shape_width(const sl::SourceGraph& g, const std::string& id) {
    return g.dynamic_sources.at(id).get_if<sl::ShapeSource>()->width;
  }
};

// ---- Display names ------------------------------------------------------------------------

TEST_F(DerivedTest, NameAndHeadlineBoxesTakeTheirPlaces) {
  struct Case {
    const char* name;
    std::optional<std::string> headline;
    std::uint32_t name_width, headline_width;
    float name_y;
    float corner;  // the name box's bottom right
  };
  const Case cases[] = {
      {"no headline", std::nullopt, 300, 0, 952.0f, 540.0f},
      {"empty headline", std::string(), 300, 0, 952.0f, 540.0f},
      {"headline box 46 px wider", std::string("CTO"), 300, 346, 866.0f, 0.0f},
      {"headline box 45 px wider", std::string("CEO"), 300, 345, 866.0f, 540.0f},
  };
  add_camera("cam", "c1");
  doc().settings.theme.primary_color = {0.5f, 0.5f, 0.5f};  // channels 128: black text
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(layouts_->mutex);
      layouts_->widths = {{"Ada", c.name_width}};
      if (c.headline) layouts_->widths[*c.headline] = c.headline_width;
    }
    const sl::Client who = client("c1", "Ada", c.headline);
    auto built = run(display_names::build_display_name_graph(
        context_, *camera("cam", "c1").get_if<sl::DevicesSource>(), who, false));
    ASSERT_TRUE(built) << built.error().to_string();
    const sl::SourceGraph& g = built->first;
    EXPECT_TRUE(g.sources.empty() && g.nodes.empty());
    EXPECT_TRUE(built->second.empty());
    EXPECT_EQ(shape_width(g, "display_name_c1"), 80 + c.name_width);
    const auto& box = graphics_of(g, "display_name_c1");
    EXPECT_FLOAT_EQ(box.x, 40.0f);
    EXPECT_FLOAT_EQ(box.y, c.name_y);
    EXPECT_EQ(box.corner_radius, (sl::CornerRadius{0, 540, c.corner, 0}));
    const auto* text = g.dynamic_sources.at("c1").get_if<sl::TextSource>();
    EXPECT_EQ(text->font_color, (sl::Rgba{0, 0, 0, 1}));
    EXPECT_FLOAT_EQ(graphics_of(g, "c1").x, 40.0f);                  // (380 - 300) / 2
    EXPECT_FLOAT_EQ(graphics_of(g, "c1").y, (108.0f - 30.0f) / 2.0f);
    const bool headline = c.headline && !c.headline->empty();
    EXPECT_EQ(g.dynamic_sources.contains("name_headline_c1"), headline);
    EXPECT_EQ(g.dynamic_sources.contains("c1_hl"), headline);
    if (headline) {
      EXPECT_FLOAT_EQ(graphics_of(g, "name_headline_c1").y, 970.0f);
      EXPECT_EQ(g.dynamic_sources.at("c1_hl").get_if<sl::TextSource>()->font_color, (sl::Rgba{0, 0, 0, 1}));
    }
  }
  // Each request names its own text source; the boxes are asked 1840 wide.
  const auto asked = texts();
  ASSERT_EQ(asked.size(), 6u);
  EXPECT_EQ(asked[0].id, std::optional<std::string>("c1"));
  EXPECT_EQ(asked[0].width, 1840u);
  EXPECT_EQ(asked[0].height, 54u);
  EXPECT_EQ(asked[3].id, std::optional<std::string>("c1_hl"));
  EXPECT_EQ(asked[3].height, 40u);
}

TEST_F(DerivedTest, UpdatesShowHideAndRemoveTheBoxes) {
  add_camera("cam", "c1");
  doc().insert_client("c1", client("c1", "Ada", std::string("CTO")));
  // Never boxes: an extra camera, and a camera whose client is not in the studio.
  add_camera("extra", "c1");
  doc().graph.sources.at("extra").get_if<sl::DevicesSource>()->is_extra = true;
  add_camera("stranger", "nobody");

  // The setting is the document's, set by its record; the boxes follow it.
  doc().settings.display_names = true;
  std::size_t synced = syncs().size();
  ASSERT_TRUE(run(display_names::update_display_names(context_, std::nullopt, true, true)));
  auto state = snapshot();
  EXPECT_NE(state.graph.get_source("display_name_c1"), nullptr);
  EXPECT_NE(state.graph.get_source("name_headline_c1"), nullptr);
  EXPECT_EQ(state.graph.get_source("display_name_nobody"), nullptr);
  const auto boxes = state.graph.dynamic_sources.size();
  EXPECT_EQ(boxes, 4u);
  auto last = sync_after(synced);
  ASSERT_TRUE(last);
  // Slides for a 1080-pixel camera: 218 for the name, 110 for the headline, into view.
  std::vector<float> slides;
  for (const auto& t : last->kind_transitions) {
    EXPECT_EQ(t.transition.direction, sl::AnimationDirection::Backwards);
    slides.push_back(std::get<sl::animation::Translate>(t.transition.animation_type).end.y);
  }
  EXPECT_THAT(slides, ::testing::UnorderedElementsAre(::testing::FloatNear(218, 0.5), ::testing::FloatNear(110, 0.5)));

  // Off with slides: the boxes stay, sliding out; no new layout is asked for.
  const auto asked = texts().size();
  doc().settings.display_names = false;
  synced = syncs().size();
  ASSERT_TRUE(run(display_names::update_display_names(context_, std::nullopt, false, true)));
  EXPECT_FALSE(snapshot().settings.display_names);
  EXPECT_EQ(snapshot().graph.dynamic_sources.size(), boxes);
  EXPECT_EQ(texts().size(), asked);
  last = sync_after(synced);
  ASSERT_TRUE(last);
  ASSERT_EQ(last->kind_transitions.size(), 2u);
  for (const auto& t : last->kind_transitions) EXPECT_EQ(t.transition.direction, sl::AnimationDirection::Forwards);

  // Off without slides: removed at once.
  synced = syncs().size();
  ASSERT_TRUE(run(display_names::update_display_names(context_, std::nullopt, false, false)));
  EXPECT_TRUE(snapshot().graph.dynamic_sources.empty());
  last = sync_after(synced);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->removed_sources->size(), boxes);
}

TEST_F(DerivedTest, RefreshRebuildsTheChangedClientsOnly) {
  add_camera("cam1", "c1");
  add_camera("cam2", "c2");
  doc().insert_client("c1", client("c1", "Ada"));
  doc().insert_client("c2", client("c2", "Grace"));
  doc().settings.display_names = true;
  ASSERT_TRUE(run(display_names::update_display_names(context_, std::nullopt, true, false)));
  const std::string c2_key = snapshot().graph.get_source("display_name_c2")->key();
  const std::string c1_key = snapshot().graph.get_source("display_name_c1")->key();

  // An empty change set and names turned off change nothing.
  ASSERT_TRUE(run(display_names::refresh_display_names(context_, sl::ChangeSet{})));
  EXPECT_EQ(snapshot().graph.get_source("display_name_c1")->key(), c1_key);

  doc().clients.at("c1").display_name = "Ada Lovelace";
  ASSERT_TRUE(run(display_names::refresh_display_names(context_, sl::ChangeSet::updated_one("c1"))));
  const auto state = snapshot();
  EXPECT_TRUE(state.settings.display_names);
  EXPECT_EQ(state.graph.get_source("c1")->get_if<sl::TextSource>()->text, "Ada Lovelace");
  EXPECT_NE(state.graph.get_source("display_name_c1")->key(), c1_key);
  EXPECT_EQ(state.graph.get_source("display_name_c2")->key(), c2_key);

  // Names turned off while a refresh is owed: it builds nothing, and stores no setting.
  doc().settings.display_names = false;
  sl::ChangeSet gone;
  gone.removed.insert("c2");
  ASSERT_TRUE(run(display_names::refresh_display_names(context_, gone)));
  EXPECT_NE(snapshot().graph.get_source("display_name_c2"), nullptr);
}

TEST_F(DerivedTest, ACameraWithoutVideoIsPassedOver) {
  add_camera("cam1", "c1");
  doc().insert_client("c1", client("c1", "Ada"));
  sl::DevicesSource mic = *camera("mic", "c2").get_if<sl::DevicesSource>();
  mic.video.reset();
  doc().graph.sources.emplace("mic", sl::Source{mic});
  doc().insert_client("c2", client("c2", "Grace"));
  auto lone = run(display_names::build_display_name_graph(context_, mic, client("c2", "Grace"), false));
  EXPECT_TRUE(fails_with(lone ? shared_lib::Result<void>{} : shared_lib::Result<void>(lone.error()), ErrorType::Graph,
                         ErrorCode::InvalidType, "Failed to get video size, device source does not have video"));
  ASSERT_TRUE(run(display_names::update_display_names(context_, std::nullopt, true, false)));
  EXPECT_NE(snapshot().graph.get_source("display_name_c1"), nullptr);
  EXPECT_EQ(snapshot().graph.get_source("display_name_c2"), nullptr);
}

// ---- Audio avatars ------------------------------------------------------------------------

TEST(AvatarInitials, FromTheFirstAndLastWords) {
  const std::pair<const char*, const char*> cases[] = {
      {"Ada", "Ad"}, {"Ada Lovelace", "AL"}, {"  Ada \t Byron   King ", "AK"}, {"ada", "ad"},
      {"", ""},      {" \u3000 ", ""},       {"\xC3\x89mile Zola", "\xC3\x89Z"}, {"A", "A"}};
  for (const auto& [name, initials] : cases) EXPECT_EQ(utils::avatar_initials(name), initials) << name;
}

TEST_F(DerivedTest, AvatarsFillTheFrame) {
  add_camera("pic_cam", "c1", 1280, 720);
  add_camera("ini_cam", "c2", 1280, 720);
  doc().insert_client("c1", client("c1", "Ada Lovelace", std::nullopt, std::string("https://img.test/ada.png")));
  doc().insert_client("c2", client("c2", "Grace Hopper"));
  doc().settings.theme.primary_color = {1.0f, 1.0f, 1.0f};
  {
    std::lock_guard lock(layouts_->mutex);
    layouts_->widths = {{"AL", 120}, {"GH", 130}};
    layouts_->height = 60;
  }

  auto with_picture = run(utils::create_audio_avatar(context_, "pic_cam"));
  ASSERT_TRUE(with_picture) << with_picture.error().to_string();
  const sl::SourceGraph& p = *with_picture;
  EXPECT_TRUE(p.sources.empty() && p.nodes.empty());
  EXPECT_EQ(shape_width(p, "bg_avatar_pic_cam"), 1280u);
  EXPECT_EQ(p.dynamic_nodes.size(), 3u);
  const auto& image = graphics_of(p, "avatar_pic_cam");
  // The 400 x 200 picture fills 576 x 324 at (352, 198).
  EXPECT_FLOAT_EQ(image.scale_x * 400, 576);
  EXPECT_FLOAT_EQ(image.scale_y * 200, 324);
  EXPECT_FLOAT_EQ(image.x, 352);
  EXPECT_FLOAT_EQ(image.y, 198);
  const auto& voice = graphics_of(p, "voice_avatar_pic_cam");
  EXPECT_EQ(shape_width(p, "voice_avatar_pic_cam"), 324u);
  EXPECT_FLOAT_EQ(voice.x, 478);
  EXPECT_FLOAT_EQ(voice.y, 198);
  EXPECT_FLOAT_EQ(voice.alpha, 0.4f);
  EXPECT_FALSE(p.dynamic_sources.contains("ini_avatar_pic_cam"));

  auto with_initials = run(utils::create_audio_avatar(context_, "ini_cam"));
  ASSERT_TRUE(with_initials);
  const sl::SourceGraph& i = *with_initials;
  const auto& disc = graphics_of(i, "ini_bg_avatar_ini_cam");
  EXPECT_FLOAT_EQ(disc.scale_x * 130, 576);
  EXPECT_FLOAT_EQ(disc.x, 352);
  const auto* text = i.dynamic_sources.at("ini_avatar_ini_cam").get_if<sl::TextSource>();
  EXPECT_EQ(text->text, "GH");
  EXPECT_EQ(text->font_color, (sl::Rgba{0, 0, 0, 1}));  // on a white disc
  const auto& fitted = graphics_of(i, "ini_avatar_ini_cam");
  EXPECT_FLOAT_EQ(fitted.scale_x, 0.5f);  // 65 / 130
  EXPECT_FLOAT_EQ(fitted.x, 32.5f);
  EXPECT_FLOAT_EQ(fitted.y, 50.0f);

  // Both are in the document; nothing reached the engines or the other clients.
  EXPECT_NE(snapshot().graph.get_source("bg_avatar_ini_cam"), nullptr);
  EXPECT_TRUE(syncs().empty());
  EXPECT_TRUE(edits().empty());
  // The initials are measured under no id, so the compositor keeps no section for them.
  for (const auto& t : texts()) EXPECT_EQ(t.id, std::nullopt);
}

TEST_F(DerivedTest, AMissingPictureFallsBackToInitialsWithOneErrorLine) {
  add_camera("cam", "c1");
  doc().insert_client("c1", client("c1", "Ada", std::nullopt, std::string("https://img.test/missing.png")));
  platform::log::ScopedCapture capture;
  auto built = run(utils::create_audio_avatar(context_, "cam"));
  ASSERT_TRUE(built);
  EXPECT_TRUE(built->dynamic_sources.contains("ini_avatar_cam"));
  EXPECT_FALSE(built->dynamic_sources.contains("avatar_cam"));
  std::size_t lines = 0;
  for (const auto& r : capture.records()) {
    if (r.message.starts_with("create_audio_avatar.load_image.error ")) {
      ++lines;
      EXPECT_NE(r.message.find(R"(url="https://img.test/missing.png")"), std::string::npos) << r.message;
      EXPECT_EQ(r.level, spdlog::level::err);
    }
  }
  EXPECT_EQ(lines, 1u);
}

TEST_F(DerivedTest, AvatarUpdatesFollowMutesAndReportWhatTheyReplaced) {
  add_camera("muted", "c1");
  add_camera("live", "c1");
  doc().insert_client("c1", client("c1", "Ada"));
  doc().graph.sources.at("muted").video()->mute = true;
  doc().graph.sources.emplace("words", text_source("words"));

  auto first = run(utils::update_audio_avatars(context_, nullptr));
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->diff.sources.added.contains("bg_avatar_muted"));
  EXPECT_FALSE(first->diff.sources.added.contains("bg_avatar_live"));
  EXPECT_EQ(first->diff.sources.updated, (sl::IdSet{"muted", "live"}));
  const auto old_nodes = snapshot().graph.node_ids_of_source("bg_avatar_muted");
  ASSERT_EQ(old_nodes.size(), 1u);

  // Again, with a filter naming a text source too: the avatar is rebuilt; its old nodes are
  // reported removed, its sources updated.
  sl::ChangeSet filter = sl::ChangeSet::updated_many({"muted", "words", "nothing"});
  auto again = run(utils::update_audio_avatars(context_, &filter));
  ASSERT_TRUE(again) << again.error().error.to_string();
  EXPECT_TRUE(again->diff.nodes.removed.contains(old_nodes[0]));
  EXPECT_TRUE(again->diff.sources.updated.contains("bg_avatar_muted"));
  EXPECT_FALSE(again->diff.sources.removed.contains("bg_avatar_muted"));
  EXPECT_TRUE(std::any_of(again->removed_nodes.begin(), again->removed_nodes.end(),
                          [&](const sl::Node& n) { return n.id == old_nodes[0]; }));
  EXPECT_TRUE(again->removed_sources.empty());

  // Unmuted: the avatar goes, reported removed with its records.
  doc().graph.sources.at("muted").video()->mute = false;
  auto gone = run(utils::update_audio_avatars(context_, nullptr));
  ASSERT_TRUE(gone);
  EXPECT_TRUE(gone->diff.sources.removed.contains("bg_avatar_muted"));
  EXPECT_EQ(gone->removed_sources.size(), gone->diff.sources.removed.size());
  EXPECT_EQ(snapshot().graph.get_source("bg_avatar_muted"), nullptr);

  // A single removal: no such source is fine; a camera without video is not.
  auto none = run(utils::update_audio_avatar(context_, "nothing", true));
  ASSERT_TRUE(none);
  EXPECT_EQ(none->diff.sources.updated, (sl::IdSet{"nothing"}));
  doc().graph.sources.at("live").get_if<sl::DevicesSource>()->video.reset();
  auto refused = run(utils::update_audio_avatar(context_, "live", true));
  EXPECT_TRUE(fails_with(refused ? shared_lib::Result<void>{} : shared_lib::Result<void>(refused.error()),
                         ErrorType::Graph, ErrorCode::Error, "Source is not a video device source"));
}

// ---- Device switching ---------------------------------------------------------------------

sl::VideoSourceData cam_settings(const std::string& name, std::uint32_t w, std::uint32_t h) {
  sl::VideoSourceData v;
  v.device_name = name;
  v.width = w;
  v.height = h;
  return v;
}

TEST_F(DerivedTest, BadSwitchesChangeNothing) {
  add_camera("mine", kLocal);
  add_camera("theirs", kPeer);
  doc().graph.sources.emplace("words", text_source("words"));
  doc().graph.insert_node(node("words_n", "words", scene_id_, 0x300000u));
  sl::DevicesSource mic_only = *camera("mic_only", kLocal).get_if<sl::DevicesSource>();
  mic_only.video.reset();
  doc().graph.sources.emplace("mic_only", sl::Source{mic_only});
  doc().graph.insert_node(node("mic_only_n", "mic_only", scene_id_, 0x200000u));
  struct Case {
    const char* name;
    std::string node_id;
    bool audio, video, all;
    ErrorCode code;
    std::string message;
  };
  const Case cases[] = {
      {"both", "mine_n", true, true, false, ErrorCode::Unsupported, "Provide either audio or video source"},
      {"neither", "mine_n", false, false, false, ErrorCode::Unsupported, "Provide either audio or video source"},
      {"unknown node", "nope", false, true, false, ErrorCode::NotFound, "No node found"},
      {"not a camera", "words_n", false, true, false, ErrorCode::InvalidType, "Node source is not a DevicesSource"},
      {"another client's", "theirs_n", true, false, false, ErrorCode::InvalidType,
       "Cannot switch device source for a node that does not belong to the current client"},
      {"another client's, all scenes", "theirs_n", true, false, true, ErrorCode::InvalidType,
       "Cannot switch camera source for a node that does not belong to the current client"},
      {"camera of a microphone", "mic_only_n", false, true, true, ErrorCode::InvalidType, "Unreachable"},
  };
  const auto before = snapshot();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<sl::AudioSourceData> audio;
    if (c.audio) audio = sl::AudioSourceData::make("mic-b");
    std::optional<sl::VideoSourceData> video;
    if (c.video) video = cam_settings("cam-b", 1280, 720);
    auto r = run(utils::switch_node_device(shared_context(), c.node_id, audio, video, c.all));
    EXPECT_TRUE(fails_with(r, ErrorType::Graph, c.code, c.message));
  }
  EXPECT_EQ(snapshot(), before);
  EXPECT_TRUE(syncs().empty());
  EXPECT_TRUE(edits().empty());
  EXPECT_EQ(studio_events_.load(), 0);
}

TEST_F(DerivedTest, OneNodeSwitchesInPlaceMovesOrGetsANewSource) {
  // A private 4:3 camera with a uniformly scaled node.
  doc().insert_client(kLocal, client(kLocal, "Me"));
  add_camera("private", kLocal, 640, 480);
  doc().graph.sources.at("private").get_if<sl::DevicesSource>()->error = sl::source::SourceError::DeviceRemovedError;
  doc().graph.sources.at("private").video()->mute = true;
  sl::GraphicsNodeData g;
  g.x = 100;
  g.scale_x = g.scale_y = 0.5f;
  doc().graph.nodes.at("private_n").graphics = g;

  ASSERT_TRUE(run(utils::switch_node_device(shared_context(), "private_n", std::nullopt, cam_settings("cam-wide", 1280, 720), false)));
  auto state = snapshot();
  const auto* renewed = state.graph.get_source("private")->get_if<sl::DevicesSource>();
  EXPECT_EQ(renewed->video->device_name, "cam-wide");
  EXPECT_TRUE(renewed->video->mute);  // a muted camera stays muted
  EXPECT_FALSE(renewed->error);
  EXPECT_NE(renewed->stream_id, "stream-private");
  // The height on screen stays (480 × 0.5 = 720 × s), the width grows about the centre.
  const auto& placed = *state.graph.get_node("private_n")->graphics;
  EXPECT_FLOAT_EQ(placed.scale_y, 0.5f * 480 / 720);
  EXPECT_FLOAT_EQ(placed.scale_x, placed.scale_y);
  EXPECT_FLOAT_EQ(placed.x, 100 + (0.5f * 640 - 1280 * placed.scale_y) * 0.5f);
  // Muted: the switch rebuilt its avatar, shared the change and told the UI.
  EXPECT_NE(state.graph.get_source("bg_avatar_private"), nullptr);
  auto sent = wait_edits(1);
  ASSERT_TRUE(sent.back().is<S::SwitchNodeDevice>());
  const auto& record = *sent.back().get_if<S::SwitchNodeDevice>();
  EXPECT_FALSE(record.new_source);
  EXPECT_TRUE(record.updated_subgraph.sources.contains("private"));
  EXPECT_TRUE(record.updated_subgraph.nodes.contains("private_n"));
  EXPECT_TRUE(record.updated_subgraph.dynamic_sources.empty());
  EXPECT_EQ(studio_events_.load(), 1);

  // Shared by two nodes, no match: a new source for this node only.
  add_camera("shared", kLocal);
  doc().graph.insert_node(node("shared_n2", "shared", scene_id_, 0x700000u));
  ASSERT_TRUE(run(utils::switch_node_device(shared_context(), "shared_n", std::nullopt, cam_settings("cam-c", 1920, 1080), false)));
  state = snapshot();
  const std::string fresh = state.graph.get_node("shared_n")->source_id;
  EXPECT_NE(fresh, "shared");
  EXPECT_EQ(state.graph.get_node("shared_n2")->source_id, "shared");
  sent = wait_edits(2);
  ASSERT_TRUE(sent.back().get_if<S::SwitchNodeDevice>()->new_source);
  EXPECT_EQ(sent.back().get_if<S::SwitchNodeDevice>()->new_source->id(), fresh);

  // A source with the wanted devices exists: the node moves there, nothing new is made.
  const auto sources_before = state.graph.sources.size();
  ASSERT_TRUE(run(utils::switch_node_device(shared_context(), "shared_n2", std::nullopt, cam_settings("cam-c", 1920, 1080), false)));
  state = snapshot();
  EXPECT_EQ(state.graph.get_node("shared_n2")->source_id, fresh);
  EXPECT_EQ(state.graph.sources.size(), sources_before);
  sent = wait_edits(3);
  EXPECT_FALSE(sent.back().get_if<S::SwitchNodeDevice>()->new_source);
}

TEST_F(DerivedTest, AllScenesKeepEachSourcesOtherMedium) {
  add_camera("a", kLocal, 1920, 1080, "cam-a", "mic-1");
  add_camera("b", kLocal, 1920, 1080, "cam-a", "mic-2");
  add_camera("other", kLocal, 1920, 1080, "cam-z", "mic-3");
  ASSERT_TRUE(run(utils::switch_node_device(shared_context(), "a_n", std::nullopt, cam_settings("cam-b", 1280, 720), true)));
  const auto state = snapshot();
  for (const auto& [id, mic] : {std::pair{"a", "mic-1"}, std::pair{"b", "mic-2"}}) {
    const auto* s = state.graph.get_source(id)->get_if<sl::DevicesSource>();
    EXPECT_EQ(s->video->device_name, "cam-b") << id;
    EXPECT_EQ(s->audio->device_name, mic) << id;
  }
  EXPECT_EQ(state.graph.get_source("other")->video()->device_name, "cam-z");
  EXPECT_EQ(state.graph.get_source("a")->key(), state.graph.get_source("b")->key());
  const auto sent = wait_edits(1);
  const auto& record = *sent.back().get_if<S::SwitchNodeDevice>();
  EXPECT_EQ(record.updated_subgraph.sources.size(), 2u);
  EXPECT_TRUE(record.updated_subgraph.nodes.contains("b_n"));
}

TEST_F(DerivedTest, AFailedPushStillSharesTheSwitchAndTellsTheUi) {
  add_camera("mine", kLocal);
  media_answer_->store(MediaAnswer::Error);
  auto r = run(utils::switch_node_device(shared_context(), "mine_n", sl::AudioSourceData::make("mic-b"), std::nullopt, false));
  EXPECT_TRUE(fails_with(r, ErrorType::Device, ErrorCode::Error, "Stream failed"));
  EXPECT_EQ(snapshot().graph.get_source("mine")->audio()->device_name, "mic-b");
  const auto sent = wait_edits(1);
  EXPECT_TRUE(sent.back().is<S::SwitchNodeDevice>());
  EXPECT_EQ(studio_events_.load(), 1);
}

}  // namespace
}  // namespace Quorvinta::commands::studio::testing
