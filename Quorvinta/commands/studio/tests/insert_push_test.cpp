// Sort orders, insertion, the push to the engines, removals and the banner builders.
#include "helpers_fixture.hpp"

#include <future>

namespace Quorvinta::commands::studio::testing {
namespace {

using S = sl::StateChange;

// Adds one coroutine to the shared fixture. It is static and takes what it uses as parameters, so
// tasks spawned on the runtime keep the shared counters alive themselves. The context comes as a
// plain pointer, which has to stay valid until `finished` is counted.
class InsertPushTest : public HelpersTest {
 protected:
  // `pushes` times: renames the source "tick" to the next number, then pushes the change.
  static boost::asio::awaitable<void> push_burst(const StudioCommandContext* context,
                                                 std::shared_ptr<platform::runtime::RwLock<sl::StudioState>> studio,
                                                 int pushes, std::shared_ptr<std::atomic<int>> counter,
                                                 std::shared_ptr<std::atomic<int>> finished,
                                                 std::shared_ptr<std::atomic<int>> failed) {
    for (int i = 0; i < pushes; ++i) {
      {
        // The guard lives in its own block, so the document is unlocked again before the push
        // starts. Another task may therefore rename "tick" between this edit and this task's push.
        auto guard = co_await studio->write();
        // The counter goes up under the write lock, so the numbers grow in the order of the edits
        // and the name in the document never goes back.
        guard->graph.get_source("tick")->set_name(std::to_string(++*counter));
      }
      sl::StudioDiff diff;
      diff.sources.updated.insert("tick");
      auto pushing = utils::apply_studio_diff({}, {}, {}, {}, *context, std::move(diff));
      auto pushed = co_await std::move(pushing);
      // Failures are counted for the test to check later: gtest's ASSERT macros contain a plain
      // return, which a coroutine cannot have.
      if (!pushed) ++*failed;
    }
    // Counted after the last push was answered, so a task that is counted here no longer uses
    // `context`.
    ++*finished;
  }
};

// A group `parent` with children of these sort orders.
void add_children(sl::StudioState& state, const std::string& parent, const std::vector<std::uint32_t>& orders) {
  sl::GroupSource group;
  group.id = parent;
  group.key = "k";
  group.width = group.height = 100;
  // The sources go straight into the map, and each child's source is there before the node that
  // refers to it.
  state.graph.sources.emplace(parent, sl::Source{group});
  for (std::size_t i = 0; i < orders.size(); ++i) {
    // Ids follow from the position: parent "p" gets sources "p_c0", "p_c1" and nodes "p_c0_n",
    // "p_c1_n", the names the tests look up.
    const std::string id = parent + "_c" + std::to_string(i);
    sl::ShapeSource shape;
    shape.id = id;
    shape.key = "k";
    shape.width = shape.height = 10;
    state.graph.sources.emplace(id, sl::Source{shape});
    state.graph.insert_node(node(id + "_n", id, parent, orders[i]));
  }
}

// A new node goes 0x100000 below the lowest child, or below 0xFFFFFFFF when there is none, which
// gives 0xFFEFFFFF. Orders 0 to 2 are reserved: children there do not count, and the result must
// be above them.
TEST_F(InsertPushTest, SortOrdersFollowTheSpacingRule) {
  struct Case {
    const char* name;
    std::vector<std::uint32_t> orders;
    std::uint32_t expected;
  };
  // Traced: the lowest of the spaced children is 0x300000, less 0x100000 gives 0x200000. From
  // 0x100003 the same step gives 3, the lowest order that is not reserved.
  const Case cases[] = {
      {"no children", {}, 0xFFEFFFFFu},
      {"only reserved children", {0, 1, 2}, 0xFFEFFFFFu},
      {"spaced children", {0xFFEFFFFFu, 0x300000u}, 0x200000u},
      {"just enough room", {0x100003u}, 3u},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The index in the table names the parent, so each case starts without the children of the one
    // before.
    const std::string parent = std::string("p_") + std::to_string(&c - cases);
    add_children(doc(), parent, c.orders);
    auto order = run(utils::next_node_sort_order(context_, parent));
    ASSERT_TRUE(order);
    EXPECT_EQ(*order, c.expected);
  }
  // Nothing was re-spaced, so nothing was sent.
  EXPECT_TRUE(edits().empty());
}

TEST_F(InsertPushTest, NoRoomRebalancesAfterTellingTheOtherClients) {
  // One less than the smallest child that still leaves room: 0x100002 less 0x100000 is 2, a
  // reserved order, so the children must be spaced anew first.
  add_children(doc(), "p", {0xFFEFFFFFu, 0x800000u, 0x100002u});
  auto order = run(utils::next_node_sort_order(context_, "p"));
  ASSERT_TRUE(order) << order.error().to_string();
  // After re-spacing, three children sit at 0xFFEFFFFF, 0xFFDFFFFF and 0xFFCFFFFF, and the new
  // node takes the next step down. The children keep their order among themselves.
  EXPECT_EQ(*order, 0xFFBFFFFFu);
  const auto state = snapshot();
  EXPECT_EQ(state.graph.get_node("p_c0_n")->sort_order, 0xFFEFFFFFu);
  EXPECT_EQ(state.graph.get_node("p_c1_n")->sort_order, 0xFFDFFFFFu);
  EXPECT_EQ(state.graph.get_node("p_c2_n")->sort_order, 0xFFCFFFFFu);
  const auto sent = wait_edits(1);
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_TRUE(sent[0].is<S::RebalanceNodeSortOrder>());
  EXPECT_EQ(sent[0].get_if<S::RebalanceNodeSortOrder>()->parent_source_id, "p");
}

TEST_F(InsertPushTest, AFullParentFailsAfterOneRebalance) {
  // Steps of 0x100000 down from 0xFFEFFFFF give 4095 places, the last at 0xFFFFF. With 4096
  // children even a rebalance leaves no place for one more, so the call has to give up rather than
  // try again.
  add_children(doc(), "full", std::vector<std::uint32_t>(4096, 5u));
  auto order = run(utils::next_node_sort_order(context_, "full"));
  EXPECT_TRUE(fails_with(order ? shared_lib::Result<void>{} : shared_lib::Result<void>(order.error()), ErrorType::Graph,
                         ErrorCode::Error, "Cannot get next node sort order, graph might be full"));
  // The rebalance was sent to the other clients although the call itself failed.
  EXPECT_EQ(wait_edits(1).size(), 1u);
}

TEST_F(InsertPushTest, TheFirstLayoutAmongTheSceneChildrenIsTheParent) {
  // new_default's scene holds one layout; a group placed before it does not count, even with a
  // layout inside.
  sl::GroupSource group;
  group.id = "group";
  group.key = "k";
  doc().graph.sources.emplace("group", sl::Source{group});
  // Higher orders come first, so 0xFFFFFFF0 puts the group ahead of the layout. A search that went
  // down into the group would meet "inner" before the scene's own layout.
  doc().graph.insert_node(node("group_n", "group", scene_id_, 0xFFFFFFF0u));
  doc().graph.sources.emplace("inner", layout("inner"));
  doc().graph.insert_node(node("inner_n", "inner", "group", 0xFFEFFFFFu));
  const std::string top_layout = snapshot().graph.find_layout(scene_id_)->id;
  // Checks the premise: if the lookup itself returned the inner layout, the comparison below would
  // prove nothing.
  ASSERT_NE(top_layout, "inner");

  auto under = run(utils::next_node_sort_order_in_layout(context_, true));
  ASSERT_TRUE(under);
  EXPECT_EQ(under->first, top_layout);
  // With false the scene itself is the parent, whatever layouts it holds.
  auto in_scene = run(utils::next_node_sort_order_in_layout(context_, false));
  ASSERT_TRUE(in_scene);
  EXPECT_EQ(in_scene->first, scene_id_);
}

TEST_F(InsertPushTest, APushTellsEachEngineOnceInOrderFromOneCopy) {
  auto sub = sl::SourceGraph::from_parts(camera("peer_cam", kPeer), node("peer_cam_n", "peer_cam", scene_id_, 0x800000u));
  sub.absorb(sl::SourceGraph::from_parts(camera("my_cam", kLocal), node("my_cam_n", "my_cam", scene_id_, 0x700000u)));
  // Both flags are on: the engines are pushed to and the edit goes out on the link. The checks
  // below cover both.
  ASSERT_TRUE(run(utils::add_subgraph({}, context_, std::move(sub), true, true)));

  // Side by side: each engine told once, WebRTC before the media layer (they share the push's
  // queue); the others in no order of theirs.
  const auto told = order();
  // No compositor is running here. Its message is taken from the queue when the store or the audio
  // engine makes its note, so its place in the list tells when it was read, not when it was sent.
  EXPECT_THAT(told, ::testing::UnorderedElementsAre("webrtc", "media", "compositor", "store", "audio"));
  EXPECT_LT(std::find(told.begin(), told.end(), "webrtc"), std::find(told.begin(), told.end(), "media"));
  const auto pushed = syncs();
  ASSERT_EQ(pushed.size(), 1u);
  std::vector<std::string> changed;
  for (const auto& source : *pushed[0].changed_sources) changed.push_back(source.id());
  EXPECT_THAT(changed, ::testing::UnorderedElementsAre("peer_cam", "my_cam"));
  EXPECT_EQ(pushed[0].changed_nodes->size(), 2u);
  EXPECT_FALSE(pushed[0].local);
  {
    std::lock_guard lock(seen_->mutex);
    // WebRTC and the media streams get the same copy; the audio engine shares the compositor's list.
    ASSERT_EQ(seen_->media.size(), 1u);
    ASSERT_EQ(seen_->webrtc.size(), 1u);
    // Addresses are compared, not contents: an equal second copy of the document would fail here.
    EXPECT_EQ(seen_->webrtc[0].studio.get(), seen_->media[0].get());
    EXPECT_EQ(seen_->webrtc[0].previous, nullptr);
    ASSERT_EQ(seen_->audio.size(), 1u);
    EXPECT_EQ(seen_->audio[0].changed.get(), pushed[0].changed_sources.get());
    // The message to the audio engine carries the whole monitored set, while the check after this
    // block reads what the settings store kept.
    EXPECT_EQ(*seen_->audio[0].monitored, (std::unordered_set<std::string>{"peer_cam"}));
  }
  // Another client's camera is monitored, this client's own is not.
  EXPECT_EQ(monitored(), (std::unordered_set<std::string>{"peer_cam"}));
  const auto sent = wait_edits(1);
  ASSERT_TRUE(sent[0].is<S::AddSubgraph>());
  EXPECT_EQ(sent[0].get_if<S::AddSubgraph>()->subgraph.sources.size(), 2u);

  // The next push names the copy before it as the previous one.
  ASSERT_TRUE(run(utils::apply_studio_diff({}, {}, {}, {}, context_, sl::StudioDiff{})));
  std::lock_guard lock(seen_->mutex);
  ASSERT_EQ(seen_->webrtc.size(), 2u);
  // The notes hold the first copy alive, so a later copy cannot land on its address and match by
  // chance.
  EXPECT_EQ(seen_->webrtc[1].previous.get(), seen_->webrtc[0].studio.get());
}

// The media layer's failure is the push's answer, but only after the compositor, the store
// and the audio engine were told: none of them is kept from the change by it.
TEST_F(InsertPushTest, AFailedMediaSyncIsTheAnswerAfterEveryEngineIsTold) {
  struct Case {
    const char* name;
    MediaAnswer answer;
    bool close_queue;
    std::string message;
  };
  const Case cases[] = {{"error answer", MediaAnswer::Error, false, "Stream failed"},
                        {"reply dropped", MediaAnswer::Drop, false, "Failed to receive notification, channel closed"},
                        {"queue closed", MediaAnswer::Ok, true, "Failed to send MediaStream command message"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    media_answer_->store(c.answer);
    // A copy of the context, so that the closed queue of the last case stays out of the fixture's
    // own context. The other members still point to the same engines and store.
    StudioCommandContext context = context_;
    if (c.close_queue) {
      // Moving the receiver into a block-local destroys it at the closing brace, as a structured
      // binding cannot be ended early. The sender is then left with nobody to receive.
      auto [tx, rx] = platform::runtime::unbounded_channel<mse::MediaStreamCommand>();
      { auto closed = std::move(rx); }
      context.media_stream_sender = std::make_shared<mse::Sender>(std::move(tx));
    }
    const std::size_t index = static_cast<std::size_t>(&c - cases);
    auto store_writes = [this] {
      std::lock_guard lock(seen_->mutex);
      // Counts the raw notes, since order() folds neighbouring "store" entries into one and would
      // hide a further write.
      return std::count(seen_->order.begin(), seen_->order.end(), "store");
    };
    const auto stored_before = store_writes();
    sl::StudioDiff diff;
    diff.sources.added.insert("anything");
    // Removed sources are handed over whole, because the document no longer holds them to look up.
    // "gone" was never in this one.
    auto pushed = run(utils::apply_studio_diff({camera("gone", kPeer)}, {}, {}, {}, context, diff));
    ASSERT_FALSE(pushed);
    EXPECT_EQ(pushed.error().inner().message, c.message);
    const auto pushed_syncs = syncs();
    // The notes add up over the cases, one sync for each: the third case, index 2, expects three
    // in all.
    ASSERT_EQ(pushed_syncs.size(), index + 1);
    ASSERT_EQ(pushed_syncs.back().removed_sources->size(), 1u);
    EXPECT_EQ(pushed_syncs.back().removed_sources->front().id(), "gone");
    EXPECT_GT(store_writes(), stored_before) << "the store kept the change";
    // Taken last, because syncs() and store_writes() lock this mutex themselves and std::mutex
    // cannot be locked twice by one thread.
    std::lock_guard lock(seen_->mutex);
    ASSERT_EQ(seen_->audio.size(), index + 1);
    EXPECT_EQ(seen_->audio.back().removed->size(), 1u);
  }
}

// The engines of a push are told side by side: while the media layer builds (its answer kept
// back), the compositor already has its SyncResources and the audio engine its diff; the push
// answers once the media layer does, or with the time-out past the engine deadline.
TEST_F(InsertPushTest, ASlowMediaLayerKeepsNoOtherEngineFromThePush) {
  for (const bool answers : {true, false}) {
    SCOPED_TRACE(answers ? "the media layer answers late" : "the media layer never answers");
    // The kept slot stays in the notes. Were it destroyed, the push would fail at once with
    // "channel closed" and the time-out would not be reached.
    media_answer_->store(MediaAnswer::Keep);
    StudioCommandContext context = context_;
    // The late answer gets 10 seconds so that the deadline does not cut in, while the round
    // without an answer needs only 200 ms to run into it.
    context.engine_deadline = answers ? std::chrono::seconds(10) : std::chrono::milliseconds(200);
    // Both rounds use the same notes, so each compares with the counts from its own start.
    const std::size_t syncs_before = syncs().size();
    std::size_t audio_before = 0, kept_before = 0;
    {
      std::lock_guard lock(seen_->mutex);
      audio_before = seen_->audio.size();
      kept_before = seen_->kept_media.size();
    }
    sl::StudioDiff diff;
    diff.sources.added.insert("anything");
    auto done = std::make_shared<std::promise<shared_lib::Result<void>>>();
    auto pushed = done->get_future();
    // Spawned, since run() would block this thread until the push answers, and the test must act
    // before that. The lambda captures nothing: parameters are kept in the coroutine's frame,
    // while captures would go with the lambda object at the end of this statement.
    rt_.spawn([](StudioCommandContext context, sl::StudioDiff diff,
                 std::shared_ptr<std::promise<shared_lib::Result<void>>> done) -> boost::asio::awaitable<void> {
      auto pushing = utils::apply_studio_diff({camera("gone", kPeer)}, {}, {}, {}, context, std::move(diff));
      done->set_value(co_await std::move(pushing));
    }(context, std::move(diff), done));

    ASSERT_TRUE(Quorvinta::multiplayer::test::wait_until([&] {
      std::lock_guard lock(seen_->mutex);
      return seen_->kept_media.size() > kept_before;
    })) << "the media layer was asked";
    const auto told = sync_after(syncs_before);
    ASSERT_TRUE(told) << "the compositor has its SyncResources before the media layer answers";
    ASSERT_EQ(told->removed_sources->size(), 1u);
    EXPECT_EQ(told->removed_sources->front().id(), "gone");
    ASSERT_TRUE(Quorvinta::multiplayer::test::wait_until([&] {
      std::lock_guard lock(seen_->mutex);
      return seen_->audio.size() > audio_before;
    })) << "the audio engine has its diff before the media layer answers";

    if (answers) {
      // Checked in this round only; in the other one the 200 ms may already be over and the push
      // answered.
      EXPECT_NE(pushed.wait_for(std::chrono::milliseconds(0)), std::future_status::ready) << "the push awaits the media layer";
      std::lock_guard lock(seen_->mutex);
      // The last slot is the one this round's push waits on. Sending to it lets the push finish.
      seen_->kept_media.back().send(shared_lib::Result<void>{});
    }
    ASSERT_EQ(pushed.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    const auto result = pushed.get();
    if (answers) {
      EXPECT_TRUE(result) << result.error().to_string();
    } else {
      EXPECT_TRUE(fails_with(result, ErrorType::Application, ErrorCode::Timeout, "Timed out waiting for notification"));
    }
  }
}

// Eight tasks edit and push at once: WebRTC and the media layer hear the documents in the order
// they were made, so both end on the last one.
TEST_F(InsertPushTest, ABurstOfPushesReachesTheMediaLayerInTheOrderOfItsDocuments) {
  // A page: a source the media layer keeps its own streams for.
  sl::BrowserSource tick;
  tick.id = "tick";
  tick.key = "k";
  tick.name = "0";
  doc().graph.sources.emplace("tick", sl::Source{tick});
  constexpr int kTasks = 8, kPushes = 60;
  // Shared, so the tasks still have valid counters if an assertion ends the test early.
  auto counter = std::make_shared<std::atomic<int>>(0);
  auto finished = std::make_shared<std::atomic<int>>(0);
  auto failed = std::make_shared<std::atomic<int>>(0);
  for (int t = 0; t < kTasks; ++t) {
    // The tasks work with one and the same context, so their pushes compete for the same queue.
    rt_.spawn(push_burst(&context_, studio_, kPushes, counter, finished, failed));
  }
  ASSERT_TRUE(Quorvinta::multiplayer::test::wait_until([&] { return finished->load() == kTasks; }));
  EXPECT_EQ(failed->load(), 0);

  auto number = [](const std::shared_ptr<const sl::StudioState>& studio) {
    return std::stoi(studio->graph.get_source("tick")->get_if<sl::BrowserSource>()->name);
  };
  std::lock_guard lock(seen_->mutex);
  // Pushes are not merged: 8 tasks of 60 pushes give 480 messages.
  ASSERT_EQ(seen_->media.size(), static_cast<std::size_t>(kTasks * kPushes));
  ASSERT_EQ(seen_->webrtc.size(), seen_->media.size());
  for (std::size_t i = 1; i < seen_->media.size(); ++i) {
    // Equal numbers are allowed. If one task writes 5 and another 6 before either pushes, both
    // pushes may carry 6; a 6 followed by a 5 would be an old document arriving late.
    ASSERT_LE(number(seen_->media[i - 1]), number(seen_->media[i])) << "push " << i << " went out of order";
    // The chain has no gaps: each message names the copy sent just before it, so WebRTC can
    // compare neighbours.
    ASSERT_EQ(seen_->webrtc[i].previous.get(), seen_->webrtc[i - 1].studio.get()) << "push " << i;
  }
  // The last rename is number 480 and its own push carries it, so with rising numbers the final
  // message must show 480.
  EXPECT_EQ(number(seen_->media.back()), kTasks * kPushes);
}

// Settings a newer program stored fail no push: this run monitors from the defaults and the
// stored record stays as it was.
TEST_F(InsertPushTest, ANewerSettingsRecordFailsNoPush) {
  const std::string newer = R"({"monitoredSourceIds":["x"],"version":"V2"})";
  // Written through the backend, past the typed settings functions, to replace the record that
  // SetUp left.
  context_.audio_settings->handle.backend->set(std::string(Quorvinta::store::kRecordKey),
                                               *platform::json::Value::parse(newer));
  doc().graph.sources.emplace("peer_cam", camera("peer_cam", kPeer));
  sl::StudioDiff diff;
  diff.sources.added.insert("peer_cam");
  ASSERT_TRUE(run(utils::apply_studio_diff({}, {}, {}, {}, context_, diff)));
  // A second push meets the same newer record again and must neither fail nor write over it.
  ASSERT_TRUE(run(utils::apply_studio_diff({}, {}, {}, {}, context_, diff)));
  // The "x" of the stored record is absent: the set was built from the defaults plus the peer's
  // camera.
  EXPECT_EQ(monitored(), (std::unordered_set<std::string>{"peer_cam"}));
  // Compared as text, so the literal above has to be in the compact form that dump() writes.
  EXPECT_EQ(context_.audio_settings->handle.backend->get(Quorvinta::store::kRecordKey)->dump(), newer);
  std::lock_guard lock(seen_->mutex);
  ASSERT_EQ(seen_->audio.size(), 2u);
  EXPECT_TRUE(seen_->audio[1].monitored->contains("peer_cam"));
}

TEST_F(InsertPushTest, AStoppedCompositorDoesNotFailThePush) {
  {
    std::lock_guard lock(seen_->mutex);
    // Destroying the receiver closes the channel. The mutex is held because the store and audio
    // callbacks look at this pointer under it.
    graphics_rx_.reset();
  }
  sl::StudioDiff diff;
  diff.sources.removed.insert("peer_cam");
  ASSERT_TRUE(run(utils::apply_studio_diff({camera("peer_cam", kPeer)}, {}, {}, {}, context_, diff)));
  std::lock_guard lock(seen_->mutex);
  ASSERT_EQ(seen_->audio.size(), 1u);
  EXPECT_EQ(seen_->audio[0].removed->size(), 1u);
}

TEST_F(InsertPushTest, RemovalsTakeMonitoredIdsOutAndNameOnlyTheDocumentsImages) {
  auto peer = sl::SourceGraph::from_parts(camera("peer_cam", kPeer), node("peer_cam_n", "peer_cam", scene_id_, 0x800000u));
  ASSERT_TRUE(run(utils::add_subgraph({}, context_, std::move(peer), true, false)));
  ASSERT_EQ(monitored(), (std::unordered_set<std::string>{"peer_cam"}));
  (void)syncs();
  {
    std::lock_guard lock(seen_->mutex);
    // syncs() has just moved the queued message into the list, so clearing it here leaves the
    // removal's sync as the only one.
    seen_->syncs.clear();
  }

  // The removed part as a removal hands it over: a static camera and picture, a derived avatar
  // picture and node.
  sl::SourceGraph removed = run([](auto studio) -> boost::asio::awaitable<sl::SourceGraph> {
    // The write lock ends with this coroutine, before apply_removal runs. The camera is then out
    // of the document and lives on only in the returned graph.
    auto guard = co_await studio->write();
    co_return std::move(guard->remove_source_nodes("peer_cam").removed);
  }(studio_));
  sl::ImageSource picture{.id = "pic", .key = "k", .name = "Picture", .url = "https://img.test/p.png", .width = 4, .height = 4};
  removed.sources.emplace("pic", sl::Source{picture});
  sl::ImageSource avatar = picture;
  avatar.id = "avatar_x";
  // The same kind of picture, but among the derived sources; the map it is in makes the difference
  // for `local` below.
  removed.dynamic_sources.emplace("avatar_x", sl::Source{avatar});
  removed.dynamic_nodes.emplace("avatar_x_n", node("avatar_x_n", "avatar_x", "bg", 0));

  ASSERT_TRUE(run(utils::apply_removal({}, context_, removed)));
  const auto pushed = syncs();
  ASSERT_EQ(pushed.size(), 1u);
  std::vector<std::string> sources, nodes;
  for (const auto& s : *pushed[0].removed_sources) sources.push_back(s.id());
  for (const auto& n : *pushed[0].removed_nodes) nodes.push_back(n.id);
  // The compositor hears of static and derived entries alike, in one list.
  EXPECT_THAT(sources, ::testing::UnorderedElementsAre("peer_cam", "pic", "avatar_x"));
  EXPECT_THAT(nodes, ::testing::UnorderedElementsAre("peer_cam_n", "avatar_x_n"));
  // True because "pic" is a picture of the document itself.
  EXPECT_TRUE(pushed[0].local);
  EXPECT_TRUE(monitored().empty());

  // Only derived entries: no picture of the document goes.
  sl::SourceGraph derived;
  derived.dynamic_sources.emplace("avatar_x", sl::Source{avatar});
  ASSERT_TRUE(run(utils::apply_removal({}, context_, derived)));
  EXPECT_FALSE(syncs().back().local);
}

TEST_F(InsertPushTest, WithoutAnActiveCommentNothingIsTold) {
  ASSERT_TRUE(run(utils::remove_active_comment(context_)));
  EXPECT_TRUE(order().empty());
}

TEST_F(InsertPushTest, InsertionsThatStayLocalOrCloseACycleAreHandledApart) {
  // Only derived entries and no engines: the document changes, nobody hears of it.
  auto derived = sl::SourceGraph::from_dynamic_parts(camera("d_cam", kLocal), node("d_cam_n", "d_cam", scene_id_, 2));
  // The engines flag is off. The other flag is on, yet a graph of derived entries alone sends no
  // edit, which the end of this test shows.
  ASSERT_TRUE(run(utils::add_subgraph({}, context_, std::move(derived), false, true)));
  EXPECT_NE(snapshot().graph.get_source("d_cam"), nullptr);
  EXPECT_TRUE(order().empty());

  // A scene shown inside itself is refused before anything changes.
  sl::SceneSource scene;
  scene.id = "nested";
  scene.key = "k";
  scene.width = 1920;
  scene.height = 1080;
  // The node shows "nested" and has "nested" as its parent, the shortest possible cycle.
  sl::SourceGraph cyclic = sl::SourceGraph::from_parts(sl::Source{scene}, node("nested_n", "nested", "nested", 0x800000u));
  const auto before = snapshot();
  // Both flags are on, so had the graph been accepted, the engines and the link would have heard
  // of it.
  auto refused = run(utils::add_subgraph({}, context_, std::move(cyclic), true, true));
  EXPECT_TRUE(fails_with(refused, ErrorType::Graph, ErrorCode::Error, "Cycle detected"));
  EXPECT_EQ(snapshot(), before);
  EXPECT_TRUE(order().empty());

  // The link is idle: a later edit is the first one it was given.
  auto text = sl::SourceGraph::from_parts(camera("later", kPeer), node("later_n", "later", scene_id_, 0x800000u));
  ASSERT_TRUE(run(utils::add_subgraph({}, context_, std::move(text), false, true)));
  const auto sent = wait_edits(1);
  // Sends arrive late, so an empty list right after the earlier calls would prove little. One edit
  // in all, this one, shows that neither of them sent anything.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].get_if<S::AddSubgraph>()->subgraph.sources.contains("later"));
}

TEST_F(InsertPushTest, BannersAndTickersTakeTheReservedOrders) {
  // The banner's own order of 7 and its Ticker type are there to be ignored: the function called
  // decides the node's order, 0 for a ticker and 1 for a banner.
  sl::BannerSource banner{.id = "b1", .key = "k", .content = "Hello", .width = 1920, .height = 100, .sort_order = 7,
                          .banner_type = sl::BannerType::Ticker};
  const auto ticker = utils::ticker_subgraph(banner, scene_id_);
  const auto plain = utils::banner_subgraph(banner, scene_id_);
  for (const auto* graph : {&ticker, &plain}) {
    ASSERT_EQ(graph->sources.size(), 1u);
    ASSERT_EQ(graph->nodes.size(), 1u);
    EXPECT_TRUE(graph->dynamic_sources.empty());
    // The source is kept as given, its order of 7 included.
    EXPECT_EQ(*graph->sources.at("b1").get_if<sl::BannerSource>(), banner);
    const sl::Node& n = graph->nodes.begin()->second;
    EXPECT_EQ(n.source_id, "b1");
    EXPECT_EQ(n.parent_source_id, scene_id_);
    EXPECT_EQ(n.name, "Banner");
    ASSERT_TRUE(n.graphics);
    EXPECT_EQ(n.graphics->show_transition.duration, 1u);
    EXPECT_EQ(n.graphics->show_transition.direction, sl::AnimationDirection::Backwards);
    EXPECT_EQ(n.graphics->hide_transition.direction, sl::AnimationDirection::Forwards);
    EXPECT_TRUE(n.graphics->lock_aspect_ratio);
  }
  EXPECT_EQ(ticker.nodes.begin()->second.sort_order, 0u);
  EXPECT_EQ(plain.nodes.begin()->second.sort_order, 1u);
  const sl::Source source{banner};
  const auto a = utils::banner_node(source, scene_id_);
  const auto b = utils::banner_node(source, scene_id_);
  // Each call makes a fresh id and key, so two nodes for the same banner do not collide.
  EXPECT_NE(a.id, b.id);
  EXPECT_NE(a.key, b.key);
  EXPECT_EQ(utils::ticker_node(source, scene_id_).sort_order, 0u);
}

TEST(DynamicParts, TheLaterEntryOfAnIdWinsAndAddedGraphsMarkEverything) {
  sl::ShapeSource first;
  first.id = "same";
  first.key = "1";
  sl::ShapeSource second = first;
  second.key = "2";
  // Both sources have the id "same" and the second replaces the first, while the two nodes differ
  // in id and both stay.
  auto graph = sl::SourceGraph::from_dynamic_parts({sl::Source{first}, sl::Source{second}},
                                                   {node("n1", "same", "p", 0), node("n2", "same", "p", 0)});
  EXPECT_TRUE(graph.sources.empty());
  EXPECT_TRUE(graph.nodes.empty());
  ASSERT_EQ(graph.dynamic_sources.size(), 1u);
  EXPECT_EQ(graph.dynamic_sources.at("same").key(), "2");
  EXPECT_EQ(graph.dynamic_nodes.size(), 2u);
  // One static entry beside the derived ones, so the diff has to collect ids from both maps.
  graph.sources.emplace("static", camera("static", kLocal));
  const auto diff = sl::StudioDiff::from_added_graph(graph);
  EXPECT_EQ(diff.sources.added, (sl::IdSet{"same", "static"}));
  EXPECT_EQ(diff.nodes.added, (sl::IdSet{"n1", "n2"}));
  EXPECT_TRUE(diff.sources.removed.empty() && diff.sources.updated.empty() && diff.clients.added.empty());
  EXPECT_FALSE(diff.settings_changed);
}

}  // namespace
}  // namespace Quorvinta::commands::studio::testing
