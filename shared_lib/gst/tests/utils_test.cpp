/*
 * Drives the element, pad, linking and caps helpers with real GStreamer objects and pins both
 * their results and the exact message, code and id of their errors. Refusals are provoked through
 * GStreamer's own rules: an element that already has a parent, a name that is taken, caps with
 * nothing in common, or a pipeline already released. Ownership runs through all of it: new
 * elements are floating, so each test either lets a bin take them or sinks and releases them
 * itself. The live-link tests share two helpers, one that builds nested bins and one that follows
 * a pad through ghost pads to its far end.
 */
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>

#include "platform/log/capture.hpp"
#include "platform/runtime/testing/wait.hpp"

#include "shared_lib/gst/media_types.hpp"
#include "shared_lib/gst/utils.hpp"
#include "test_support.hpp"

namespace shared_lib::gst {
namespace {

using errors::ErrorCode;
using media_types::AudioCodec;
using media_types::AudioLayout;
using media_types::AudioSettings;
using media_types::SampleFormat;
using media_types::VideoCodec;

// The variable exists for its initializer, which registers the environment before the tests run.
// googletest takes ownership of the object, so nothing here deletes it.
const auto* const environment = ::testing::AddGlobalTestEnvironment(new testing::MediaEnvironment);

// Consumes the caps: the reference is dropped here, so a freshly built GstCaps can be passed
// straight in and must not be used afterwards. The text is copied into a std::string because
// GStreamer's buffer has to go back through g_free.
std::string caps_text(GstCaps* caps) {
  gchar* text = gst_caps_to_string(caps);
  std::string result(text);
  g_free(text);
  gst_caps_unref(caps);
  return result;
}

// The result is floating, so it has no real owner until a bin adds it or gst_object_ref_sink
// claims it. It is null when the factory is not installed.
GstElement* element(const char* factory, const char* name) {
  return gst_element_factory_make(factory, name);
}

TEST(ElementUtils, AddElementsStopsAtTheFirstRefusalAndNamesThemAll) {
  auto pipeline = pipeline::GstreamerPipeline::create({.name = "adds"});
  ASSERT_TRUE(pipeline);
  // An empty list is a success, not an error.
  EXPECT_TRUE(utils::add_elements(*pipeline, {}));

  GstElement* other = gst_bin_new("other");
  GstElement* first = element("queue", "first");
  GstElement* taken = element("queue", "taken");
  GstElement* third = element("queue", "third");
  // Having a parent already is what makes the pipeline refuse this element; its name is free
  // there.
  gst_bin_add(GST_BIN(other), taken);
  // The refusal falls in the middle on purpose: "first" goes in and stays in, "taken" is refused,
  // and "third" is not tried. The message still lists all three, so it does not tell which one
  // failed.
  auto added = utils::add_elements(*pipeline, {first, taken, third});
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().inner().message,
            "Failed to add element [\"first\", \"taken\", \"third\"] to pipeline");
  EXPECT_EQ(added.error().inner().id, std::optional<std::string>("adds"));
  EXPECT_EQ(GST_ELEMENT_PARENT(first), pipeline->pipeline());
  EXPECT_EQ(GST_ELEMENT_PARENT(third), nullptr);
  // "third" was left without a parent and is still floating. Sinking turns the floating reference
  // into one the test owns, and the unref then frees it. The same is done for "other", which takes
  // "taken" with it.
  gst_object_unref(gst_object_ref_sink(third));
  gst_object_unref(gst_object_ref_sink(other));
}

TEST(ElementUtils, FailuresNameTheirObjects) {
  auto pipeline = pipeline::GstreamerPipeline::create({.name = "fails"});
  ASSERT_TRUE(pipeline);
  // Sunk at once, so the test holds a real reference and can release the element after the refused
  // removal.
  auto* stray = GST_ELEMENT(gst_object_ref_sink(element("queue", "stray")));
  // The element was never added to this pipeline, so the bin has nothing to remove. The error's id
  // is the pipeline's name, while the message carries the element's.
  auto removed = utils::remove_element(pipeline->downgrade(), stray);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().inner().message, "Failed to remove element \"stray\" from pipeline");
  EXPECT_EQ(removed.error().inner().id, std::optional<std::string>("fails"));
  gst_object_unref(stray);

  auto* tee = GST_ELEMENT(gst_object_ref_sink(element("tee", "splitter")));
  auto pad = utils::get_static_pad(tee, "src_%u");  // only on request
  ASSERT_FALSE(pad);
  EXPECT_EQ(pad.error().inner().error_code, ErrorCode::NotFound);
  EXPECT_EQ(pad.error().inner().message, "Failed to get pad src_%u");
  // For pad lookups the id is the element's name, and the pad's name appears in the message.
  EXPECT_EQ(pad.error().inner().id, std::optional<std::string>("splitter"));
  EXPECT_TRUE(utils::get_static_pad(tee, "sink"));
  gst_object_unref(tee);

  // A pipeline that is gone: the upgrade's NotFound, unchanged.
  auto weak = pipeline->downgrade();
  // Assigning an error to the result destroys the pipeline it held. That was the last strong
  // handle, so the weak one can no longer be upgraded.
  pipeline = errors::ApplicationError::generic(ErrorCode::Error, "released");
  auto synced = utils::sync_children_states(weak);
  ASSERT_FALSE(synced);
  EXPECT_EQ(synced.error().inner().error_code, ErrorCode::NotFound);
}

// A fresh element is floating: when gst_bin_add refuses it (its name is taken), it is
// released inside that call, and the error must not read it afterwards (run under ASan).
TEST(ElementUtils, AFreshElementWithATakenNameIsNamedAndReleased) {
  auto pipeline = pipeline::GstreamerPipeline::create({.name = "twins"});
  ASSERT_TRUE(pipeline);
  ASSERT_TRUE(utils::add_element_to_pipeline(*pipeline, element("queue", "twin")));
  // One row for each helper that adds to a pipeline, wrapped in a common signature so that the
  // same ownership check runs over them all. The wording differs: lists are shown in brackets, and
  // add_bin leaves the name unquoted.
  struct Case {
    const char* adder;
    std::function<Result<void>(GstElement*)> add;
    const char* message;
  };
  const Case cases[] = {
      {"add_element_to_pipeline",
       [&](GstElement* fresh) { return utils::add_element_to_pipeline(*pipeline, fresh); },
       "Failed to add element \"twin\" to pipeline"},
      {"add_elements",
       [&](GstElement* fresh) { return utils::add_elements(*pipeline, {fresh}); },
       "Failed to add element [\"twin\"] to pipeline"},
      {"add_bin_to_pipeline",
       [&](GstElement* fresh) {
         return utils::add_bin_to_pipeline(pipeline->downgrade(), GST_BIN(fresh));
       },
       "Failed to add bin \"twin\" to pipeline"},
      {"add_elements_to_pipeline",
       [&](GstElement* fresh) {
         return utils::add_elements_to_pipeline(pipeline->downgrade(), {fresh});
       },
       "Failed to add element [\"twin\"] to pipeline"},
      {"add_bin",
       [&](GstElement* fresh) { return utils::add_bin(*pipeline, fresh); },
       "Failed to add bin twin to pipeline"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.adder);
    // The two helpers whose names start with "add_bin" are given a real bin, since one of the
    // lambdas casts with GST_BIN. The others get a plain element. Both kinds are called "twin",
    // which collides with the queue added above.
    GstElement* fresh = std::string_view(c.adder).starts_with("add_bin")
                            ? gst_bin_new("twin")
                            : element("identity", "twin");
    ASSERT_TRUE(g_object_is_floating(fresh));
    // GObject sets fresh to null when the object is finalized, which lets the test observe the
    // release without reading freed memory. The helper receives a copy of the pointer, so clearing
    // this variable does not change its argument.
    g_object_add_weak_pointer(G_OBJECT(fresh), reinterpret_cast<gpointer*>(&fresh));
    auto added = c.add(fresh);
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error().inner().message, c.message);
    EXPECT_EQ(added.error().inner().id, std::optional<std::string>("twins"));
    EXPECT_EQ(fresh, nullptr);  // released by the refusal, not kept by the helper
  }
}

// Meeting a pipeline that is gone is expected: the weak-handle operations say NotFound and
// write no line.
TEST(ElementUtils, WeakHandleOperationsOnAGonePipelineLogNothing) {
  // Declared outside the block and filled inside it, so the weak handle outlives the only strong
  // one, which dies at the closing brace.
  std::optional<pipeline::WeakGstreamerPipeline> weak;
  {
    auto made = pipeline::GstreamerPipeline::create({.name = "gone"});
    ASSERT_TRUE(made);
    weak = made->downgrade();
  }
  ElementRef loose = ElementRef::share(element("queue", "loose"));
  BinRef bin = BinRef::share(GST_BIN(gst_bin_new("loose-bin")));
  // Starts after the setup, so that only lines written by the operations below can be captured.
  platform::log::ScopedCapture capture;
  const std::pair<const char*, std::function<Result<void>()>> cases[] = {
      {"remove_element", [&] { return utils::remove_element(*weak, loose.get()); }},
      {"sync_children_states", [&] { return utils::sync_children_states(*weak); }},
      {"add_bin_to_pipeline", [&] { return utils::add_bin_to_pipeline(*weak, bin.get()); }},
      {"remove_bin", [&] { return utils::remove_bin(*weak, bin.get()); }},
      {"set_state", [&] { return weak->set_state(GST_STATE_PLAYING); }},
  };
  // Each operation has to upgrade the weak handle before it can do its work, so all of them return
  // the same error, naming the pipeline from what the weak handle remembers.
  for (const auto& [operation, run] : cases) {
    SCOPED_TRACE(operation);
    auto result = run();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().inner().error_code, ErrorCode::NotFound);
    EXPECT_EQ(result.error().inner().message,
              "Weak pipeline with name 'gone' not found or has been dropped");
  }
  // Checked once after the loop, so a line from any of the operations fails the test.
  EXPECT_TRUE(capture.records().empty());
}

TEST(ElementUtils, LinkAndCompatiblePadFailures) {
  auto* audio = GST_ELEMENT(gst_object_ref_sink(element("audiotestsrc", "tone")));
  auto* video = GST_ELEMENT(gst_object_ref_sink(element("videoconvert", "convert")));
  GstPad* audio_src = gst_element_get_static_pad(audio, "src");
  GstPad* video_sink = gst_element_get_static_pad(video, "sink");
  // One pad offers raw audio and the other accepts raw video, so their caps have nothing in common
  // and the link is refused. The id names the elements that own the pads, since "src" and "sink"
  // alone would say little.
  auto linked = utils::link_pads(audio_src, video_sink);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().inner().message, "Failed to link pads");
  EXPECT_EQ(linked.error().inner().id,
            std::optional<std::string>("src_pad: tone, sink_pad: convert"));
  // The only free sink pad of the converter takes video, so nothing on it matches the audio source
  // and the search ends in NotFound.
  auto compatible = utils::compatible_pad(video, audio_src);
  ASSERT_FALSE(compatible);
  EXPECT_EQ(compatible.error().inner().error_code, ErrorCode::NotFound);
  EXPECT_EQ(compatible.error().inner().message, "Failed to get compatible pad convert");
  EXPECT_EQ(compatible.error().inner().id, std::optional<std::string>("convert"));
  gst_object_unref(audio_src);
  gst_object_unref(video_sink);
  gst_object_unref(audio);
  gst_object_unref(video);
}

TEST(ElementUtils, AddElementsToBinStopsAtAnElementWithAParent) {
  BinRef bin = BinRef::share(GST_BIN(gst_bin_new("holder")));
  GstElement* other = gst_bin_new("other");
  GstElement* first = element("queue", "first");
  GstElement* taken = element("queue", "taken");
  GstElement* third = element("queue", "third");
  gst_bin_add(GST_BIN(other), taken);
  // Same arrangement as for the pipeline: the parent of "taken" stops the run halfway. Here the
  // message lists no elements, and only the id tells which bin was concerned.
  auto added = utils::add_elements_to_bin(bin.get(), {first, taken, third});
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().inner().message, "Failed to add elements to bin");
  EXPECT_EQ(added.error().inner().id, std::optional<std::string>("holder"));
  // Nothing is rolled back: what was added before the refusal stays in the bin, the refused
  // element keeps its old parent, and the rest is left untouched. A caller that wants all or
  // nothing has to undo the first part itself.
  EXPECT_EQ(GST_ELEMENT_PARENT(first), GST_ELEMENT(bin.get()));
  EXPECT_EQ(GST_ELEMENT_PARENT(taken), other);
  EXPECT_EQ(GST_ELEMENT_PARENT(third), nullptr);
  gst_object_unref(gst_object_ref_sink(third));
  gst_object_unref(gst_object_ref_sink(other));
}

TEST(ElementUtils, AddElementsToPipelineNamesEveryElementAndUpgradesFirst) {
  auto pipeline = pipeline::GstreamerPipeline::create({.name = "weak-adds"});
  ASSERT_TRUE(pipeline);
  GstElement* other = gst_bin_new("other");
  GstElement* first = element("queue", "one");
  GstElement* taken = element("queue", "two");
  gst_bin_add(GST_BIN(other), taken);
  // "two" already sits in another bin, so "one" is added and the call then fails, with both names
  // in the message.
  auto added = utils::add_elements_to_pipeline(pipeline->downgrade(), {first, taken});
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().inner().message, "Failed to add element [\"one\", \"two\"] to pipeline");
  EXPECT_EQ(added.error().inner().id, std::optional<std::string>("weak-adds"));
  EXPECT_EQ(GST_ELEMENT_PARENT(first), pipeline->pipeline());
  gst_object_unref(gst_object_ref_sink(other));

  auto weak = pipeline->downgrade();
  pipeline = errors::ApplicationError::generic(ErrorCode::Error, "released");
  ElementRef loose = ElementRef::share(element("queue", "loose"));
  auto gone = utils::add_elements_to_pipeline(weak, {loose.get()});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().inner().message,
            "Weak pipeline with name 'weak-adds' not found or has been dropped");
  // The upgrade failed before any element was handled, so this one still has no parent.
  EXPECT_EQ(GST_ELEMENT_PARENT(loose.get()), nullptr);
}

TEST(ElementUtils, PadHelpers) {
  ElementRef tee = ElementRef::share(element("tee", "splitter"));
  // The name is a template: the tee makes a new source pad for it on each request.
  auto requested = utils::request_pad(tee.get(), "src_%u");
  ASSERT_TRUE(requested);
  EXPECT_EQ(GST_PAD_DIRECTION(requested->get()), GST_PAD_SRC);
  // A tee has no request template for sink pads, so there is nothing to create the pad from.
  auto refused = utils::request_pad(tee.get(), "sink_%u");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().inner().error_code, ErrorCode::NotFound);
  EXPECT_EQ(refused.error().inner().message, "Failed to get pad sink_%u");
  EXPECT_EQ(refused.error().inner().id, std::optional<std::string>("splitter"));
  // A requested pad stays on the tee until it is released there; dropping our reference alone
  // would not remove it.
  gst_element_release_request_pad(tee.get(), requested->get());

  BinRef bin = BinRef::share(GST_BIN(gst_bin_new("ghosts")));
  GstElement* queue = element("queue", "inner");
  gst_bin_add(bin.get(), queue);
  auto target = utils::get_static_pad(queue, "sink");
  ASSERT_TRUE(target);
  ASSERT_TRUE(utils::add_ghost_pad(bin.get(), target->get(), GST_PAD_SINK));
  // No name was passed to add_ghost_pad, yet the lookup by "sink" succeeds: the ghost pad takes
  // the name of its target. The clash further down depends on this.
  auto ghost = utils::get_static_pad(GST_ELEMENT(bin.get()), "sink");
  ASSERT_TRUE(ghost);
  EXPECT_TRUE(GST_IS_GHOST_PAD(ghost->get()));
  EXPECT_TRUE(gst_pad_is_active(ghost->get()));
  EXPECT_EQ(GST_PAD_DIRECTION(ghost->get()), GST_PAD_SINK);
  // Returns a new reference, hence the unref after the comparison.
  GstPad* ghost_target = gst_ghost_pad_get_target(GST_GHOST_PAD(ghost->get()));
  EXPECT_EQ(ghost_target, target->get());
  gst_object_unref(ghost_target);
  // The bin holds the only reference besides ours.
  EXPECT_EQ(GST_OBJECT_REFCOUNT_VALUE(ghost->get()), 2);
  // The same target again: it already has a peer.
  auto retarget = utils::add_ghost_pad(bin.get(), target->get(), GST_PAD_SINK);
  ASSERT_FALSE(retarget);
  EXPECT_EQ(retarget.error().inner().message, "Failed to set target");
  // This failure comes from the ghost pad and its target, and unlike the other errors here it
  // carries no id.
  EXPECT_EQ(retarget.error().inner().id, std::nullopt);
  // Another "sink" pad: the bin refuses the name.
  GstElement* second = element("queue", "second");
  // The second queue's pad has no peer, so setting the target succeeds this time and the attempt
  // gets as far as the bin, where "sink" already exists.
  gst_bin_add(bin.get(), second);
  auto second_target = utils::get_static_pad(second, "sink");
  ASSERT_TRUE(second_target);
  auto twice = utils::add_ghost_pad(bin.get(), second_target->get(), GST_PAD_SINK);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().inner().message, "Failed to add ghost pad to bin");
  EXPECT_EQ(twice.error().inner().id, std::optional<std::string>("ghosts"));
}

TEST(ElementUtils, LinkElementsLinksInOrderAndNamesTheRefusedPair) {
  auto pipeline = pipeline::GstreamerPipeline::create({.name = "links"});
  ASSERT_TRUE(pipeline);
  GstElement* a = element("audiotestsrc", "a");
  GstElement* b = element("audioconvert", "b");
  GstElement* c = element("videoconvert", "c");
  // Elements can only be linked inside a common parent, so they are added before linking.
  ASSERT_TRUE(utils::add_elements(*pipeline, {a, b, c}));
  EXPECT_TRUE(utils::link_elements({}));
  // "a" and "b" both handle raw audio and link. "b" to "c" would join audio to video and is
  // refused. The message is general; the diagnostic of the nested error names the pair.
  auto linked = utils::link_elements({a, b, c});
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().inner().message, "Failed to link elements");
  ASSERT_TRUE(linked.error().inner().error);
  EXPECT_EQ(linked.error().inner().error->diagnostic, "Failed to link \"b\" and \"c\"");
  GstPad* a_src = gst_element_get_static_pad(a, "src");
  EXPECT_TRUE(gst_pad_is_linked(a_src));  // the pair before stays linked
  gst_object_unref(a_src);
}

// Where data pushed from `pad` ends up, through every ghost pad on the way: the last pad
// reached, or none when the path ends at a pad with no peer.
GstPad* path_end(GstPad* pad) {
  // GST_PAD_PEER reads the field without taking a reference, so the pad returned is borrowed and
  // good only while the links stand. Callers compare it and do not unref it.
  GstPad* peer = GST_PAD_PEER(pad);
  while (peer && GST_IS_PROXY_PAD(peer)) {
    // A ghost pad and its internal pad are two sides of one passage: what enters one leaves by the
    // other, whose peer is the next stop. From a tee in one bin to a sink in another, the walk
    // meets the internal side of the first ghost pad, crosses to the ghost pad itself, reaches the
    // second ghost pad, crosses to its internal side and ends at the sink's pad. If a crossing
    // leads to a pad with no peer, the loop ends with null.
    GstProxyPad* internal = gst_proxy_pad_get_internal(GST_PROXY_PAD(peer));
    peer = GST_PAD_PEER(GST_PAD(internal));
    gst_object_unref(internal);
  }
  return peer;
}

// bins: the names of the bins nested under `top`, outermost first; the innermost gets `element`.
GstElement* nest(GstElement* top, const std::vector<const char*>& bins, GstElement* element) {
  // Each new bin is added to the one before it, which takes over its floating reference. With
  // {"outer", "inner"} the element ends up in top/outer/inner and "inner" is returned; with an
  // empty list the element goes straight into top and top is returned.
  GstElement* parent = top;
  for (const char* name : bins) {
    GstElement* bin = gst_bin_new(name);
    gst_bin_add(GST_BIN(parent), bin);
    parent = bin;
  }
  gst_bin_add(GST_BIN(parent), element);
  return parent;
}

// A live source's tee and a sink, each in bins of its own under one pipeline, linked while the
// source plays. The moment the tee's pad is linked, the path beyond it already reaches the sink:
// no buffer ever meets a ghost pad with no peer (which answers with an error and stops the
// source for good).
TEST(LiveLinks, TheLivePadIsLinkedLastWhereverItsEndsLie) {
  struct Case {
    const char* name;
    std::vector<const char*> src_bins, sink_bins;
  };
  const Case cases[] = {
      {"the source in a bin", {"producer"}, {}},
      {"both in bins", {"producer"}, {"consumer"}},
      {"the source two deep", {"outer", "inner"}, {"consumer"}},
      {"the sink two deep", {}, {"outer", "inner"}},
      {"side by side", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pipeline = pipeline::GstreamerPipeline::create({.name = "live-links"});
    ASSERT_TRUE(pipeline);
    // allow-not-linked keeps the tee from reporting an error while it has no branch, so the source
    // is still running when the link is made. The description is itself a bin, so even "side by
    // side" has the tee one level below the pipeline.
    GstElement* source = gst_parse_bin_from_description(
        "videotestsrc is-live=true ! video/x-raw,width=32,height=24,framerate=30/1 ! tee name=tee "
        "allow-not-linked=true", FALSE, nullptr);
    ASSERT_TRUE(source);
    GstElement* source_parent = nest(pipeline->pipeline(), c.src_bins, source);
    GstElement* sink = element("fakesink", "sink");
    // With async off the sink does not wait for a first buffer before changing state, which it
    // could not get while unlinked. With sync off it does not wait for the clock. signal-handoffs
    // makes it emit the signal that feeds the counter.
    g_object_set(sink, "signal-handoffs", TRUE, "sync", FALSE, "async", FALSE, nullptr);
    // Incremented on the streaming thread and read from the test's thread, hence atomic.
    std::atomic<int> buffers{0};
    g_signal_connect(sink, "handoff", G_CALLBACK(+[](GstElement*, GstBuffer*, GstPad*, gpointer count) {
                       ++*static_cast<std::atomic<int>*>(count);
                     }), &buffers);
    GstElement* sink_parent = nest(pipeline->pipeline(), c.sink_bins, sink);
    ASSERT_TRUE(pipeline->set_state(GST_STATE_PLAYING));

    GstElement* tee = gst_bin_get_by_name(GST_BIN(source), "tee");
    auto tee_pad = utils::request_pad(tee, "src_%u");
    ASSERT_TRUE(tee_pad);
    auto sink_pad = utils::get_static_pad(sink, "sink");
    ASSERT_TRUE(sink_pad);
    struct Seen {
      GstPad* sink;
      bool complete = false;
    } seen{sink_pad->get()};
    // The signal is emitted synchronously while the tee's pad is being linked, so the callback
    // sees the path as it is at that moment. Had the tee been linked before the pads beyond it,
    // path_end would return null here and complete would stay false, even if the finished chain
    // looked right afterwards.
    g_signal_connect(tee_pad->get(), "linked", G_CALLBACK(+[](GstPad* pad, GstPad*, gpointer data) {
                       auto& seen = *static_cast<Seen*>(data);
                       seen.complete = path_end(pad) == seen.sink;
                     }), &seen);
    EXPECT_EQ(utils::link_live_pad(tee_pad->get(), sink_pad->get()), GST_PAD_LINK_OK);
    EXPECT_TRUE(seen.complete);
    EXPECT_EQ(path_end(tee_pad->get()), sink_pad->get());
    // One ghost pad in each bin between the two ends, none elsewhere.
    EXPECT_EQ(GST_ELEMENT(source_parent)->numpads, c.src_bins.empty() ? 0 : 1);
    EXPECT_EQ(GST_ELEMENT(sink_parent)->numpads, c.sink_bins.empty() ? 0 : 1);
    // Several buffers rather than one, to show that the stream goes on after the link.
    EXPECT_TRUE(platform::runtime::testing::wait_until([&] { return buffers.load() >= 3; }))
        << buffers.load() << " buffers";
    // Stops the streaming thread before buffers and seen go out of scope, since the callbacks hold
    // plain pointers to both.
    ASSERT_TRUE(pipeline->set_state(GST_STATE_NULL));
    gst_object_unref(tee);
  }
}

TEST(LiveLinks, ARefusedLinkLeavesNoGhostPad) {
  auto pipeline = pipeline::GstreamerPipeline::create({.name = "refused-links"});
  ASSERT_TRUE(pipeline);
  // Caps are fixed on both sides, raw video before the tee and raw audio in the capsfilter, so the
  // formats cannot agree wherever the two ends lie.
  GstElement* source = gst_parse_bin_from_description("videotestsrc ! video/x-raw,width=32,height=24 ! tee name=tee",
                                                      FALSE, nullptr);
  GstElement* source_parent = nest(pipeline->pipeline(), {"producer"}, source);
  GstElement* audio =
      gst_parse_bin_from_description("capsfilter name=audio caps=audio/x-raw ! fakesink", FALSE, nullptr);
  GstElement* audio_parent = nest(pipeline->pipeline(), {"consumer"}, audio);
  GstElement* tee = gst_bin_get_by_name(GST_BIN(source), "tee");
  auto tee_pad = utils::request_pad(tee, "src_%u");
  ASSERT_TRUE(tee_pad);
  GstElement* filter = gst_bin_get_by_name(GST_BIN(audio), "audio");
  auto audio_pad = utils::get_static_pad(filter, "sink");
  ASSERT_TRUE(audio_pad);
  EXPECT_EQ(utils::link_live_pad(tee_pad->get(), audio_pad->get()), GST_PAD_LINK_NOFORMAT);

  // An end in another pipeline: no bin holds both.
  auto other = pipeline::GstreamerPipeline::create({.name = "elsewhere"});
  ASSERT_TRUE(other);
  GstElement* away = element("fakesink", "away");
  nest(other->pipeline(), {"consumer"}, away);
  auto away_pad = utils::get_static_pad(away, "sink");
  ASSERT_TRUE(away_pad);
  EXPECT_EQ(utils::link_live_pad(tee_pad->get(), away_pad->get()), GST_PAD_LINK_WRONG_HIERARCHY);

  // Looked at after both refusals, so it covers the format failure as well as the missing common
  // bin: the tee's pad is free again and neither parent bin kept a pad.
  EXPECT_FALSE(gst_pad_is_linked(tee_pad->get()));
  EXPECT_EQ(GST_ELEMENT(source_parent)->numpads, 0);
  EXPECT_EQ(GST_ELEMENT(audio_parent)->numpads, 0);
  gst_object_unref(filter);
  gst_object_unref(tee);
}

TEST(ElementUtils, FileLocationsAreUrisOnlyWithTheExactPrefix) {
  using Kind = utils::FileLocation::Kind;
  const std::pair<const char*, Kind> cases[] = {
      {"file:///home/a.mp4", Kind::Uri}, {"FILE:///home/a.mp4", Kind::Path},
      {"C:\\videos\\a.mp4", Kind::Path}, {"file:/", Kind::Path},
      {"", Kind::Path},                  {"/home/a.mp4", Kind::Path}};
  for (const auto& [text, kind] : cases) {
    auto location = utils::FileLocation::from_text(text);
    EXPECT_EQ(location.kind, kind) << text;
    // The text is kept whole; a URI does not lose its prefix.
    EXPECT_EQ(location.text, text);
  }
}

TEST(CapsHelpers, AudioCapsCarryEveryFieldInOrder) {
  EXPECT_EQ(caps_text(media_types::to_caps(media_types::DEFAULT_AUDIO_SETTINGS)),
            "audio/x-raw, format=(string)S16LE, rate=(int)48000, channels=(int)2, "
            "layout=(string)interleaved");
  AudioSettings any{AudioCodec::Any, 44100, 1, 0, AudioLayout::NonInterleaved,
                    SampleFormat::Unknown, std::nullopt};
  EXPECT_EQ(caps_text(media_types::to_caps(any)),
            "audio/*, format=(string)UNKNOWN, rate=(int)44100, channels=(int)1, "
            "layout=(string)non-interleaved");
  // Only the rate and channel count of the settings show up here. The codec, sample format and
  // layout have no influence on the AAC caps.
  EXPECT_EQ(caps_text(media_types::to_aac_caps(any)),
            "audio/mpeg, rate=(int)44100, channels=(int)1, mpegversion=(int)4, "
            "stream-format=(string)raw, level=(string)2, base-profile=(string)lc, "
            "profile=(string)lc, framed=(boolean)true");
}

TEST(CapsHelpers, VideoCodecsMatchCapsNamesExactly) {
  EXPECT_EQ(media_types::video_codec_from_caps_name("video/x-h264"), VideoCodec::H264);
  EXPECT_EQ(media_types::video_codec_from_caps_name("video/*"), VideoCodec::Any);
  EXPECT_EQ(media_types::video_codec_from_caps_name("image/png"), VideoCodec::PngImage);
  EXPECT_EQ(media_types::video_codec_from_caps_name("video/x-vp9"), VideoCodec::Vp9);
  // One character short, different case, one character too long, and empty: neither a prefix nor a
  // loose match is accepted.
  for (const char* miss : {"video/x-h26", "Video/x-h264", "video/x-h2640", ""}) {
    EXPECT_FALSE(media_types::video_codec_from_caps_name(miss)) << miss;
  }
  EXPECT_EQ(media_types::mimetype_from_str("audio/x-opus"), AudioCodec::Opus);
  EXPECT_FALSE(media_types::mimetype_from_str("audio/x-opu"));
  EXPECT_FALSE(media_types::mimetype_from_str("AUDIO/X-RAW"));
  // Every audio codec's caps name leads back to that codec.
  for (int i = 0; i <= int(AudioCodec::Unknown); ++i) {
    // Relies on the enumerators running without gaps from 0 to Unknown, which is included. A value
    // added after Unknown would not be visited, and two codecs sharing a caps name would fail
    // here.
    auto codec = AudioCodec(i);
    EXPECT_EQ(media_types::mimetype_from_str(media_types::caps_name(codec)), codec)
        << media_types::caps_name(codec);
  }
}

TEST(CapsHelpers, FramerateRangeEndsJustBelowTheRate) {
  struct Case {
    int end_num, end_den, upper_num, upper_den;
  };
  // The upper end is the largest fraction below the rate whose parts fit in 32 signed bits. For
  // 30/1, 30 * 71582788 is 2147483640, and one less gives 2147483639/71582788. The next
  // denominator would need the numerator 2147483669, above the limit of 2147483647.
  const Case cases[] = {{30, 1, 2147483639, 71582788},
                        {60, 1, 2147483639, 35791394},
                        {30000, 1001, 0, 0}};  // checked by value below
  for (const auto& c : cases) {
    GstStructure* s = gst_structure_new_empty("video/x-raw");
    ASSERT_TRUE(utils::framerate_range(s, 1, 1, c.end_num, c.end_den));
    const GValue* range = gst_structure_get_value(s, "framerate");
    const GValue* max = gst_value_get_fraction_range_max(range);
    int num = gst_value_get_fraction_numerator(max), den = gst_value_get_fraction_denominator(max);
    // Zero marks the row without a fixed expectation; it is checked only by the comparisons that
    // follow.
    if (c.upper_num) {
      EXPECT_EQ(num, c.upper_num);
      EXPECT_EQ(den, c.upper_den);
    }
    // Strictly below the end, and nothing in range lies between.
    EXPECT_LT(__int128(num) * c.end_den, __int128(c.end_num) * den);
    // For 30/1 the two sides are 2147483640 and 2147483639, so the numerator cannot be any
    // smaller.
    EXPECT_GT(__int128(num + 1) * c.end_den, __int128(c.end_num) * den - c.end_den);
    gst_structure_free(s);
  }
  GstStructure* s = gst_structure_new_empty("video/x-raw");
  EXPECT_FALSE(utils::framerate_range(s, 1, 1, 1, 1));  // no frame rate below 1/1 from 1/1
  // A negative start is refused even though the end lies above it.
  EXPECT_FALSE(utils::framerate_range(s, -1, 1, 30, 1));
  gst_structure_free(s);
}

}  // namespace
}  // namespace shared_lib::gst
