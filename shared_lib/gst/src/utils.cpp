/*
 * Wraps GStreamer calls for building, linking and seeking pipelines so that a failure comes back
 * as an error value naming the objects involved. Functions given a weak pipeline first upgrade it
 * and hold the strong reference for the whole call; if the pipeline is gone, the upgrade's error
 * is returned. Elements are normally added first, then linked, then brought to their parent's
 * state. The larger parts are link_live_pad, which joins pads across bins while data may be
 * flowing, and framerate_range, which writes a range with an excluded upper end.
 */
#include "shared_lib/gst/utils.hpp"

#include <algorithm>
#include <cstdlib>
#include <numeric>

#include "shared_lib/utils/debug.hpp"

namespace shared_lib::gst::utils {

using errors::ApplicationError;
using errors::ErrorCode;
using errors::make_source;

std::string quoted(std::string_view text) {
  std::string out = "\"";
  ::shared_lib::utils::debug::escape_into(out, text);
  out += '"';
  return out;
}

// The returned pad reference belongs to the caller. The name is copied into a string first because
// a string_view need not end in a null byte.
Result<PadRef> get_static_pad(GstElement* element, std::string_view pad_name) {
  std::string name(pad_name);
  if (GstPad* pad = gst_element_get_static_pad(element, name.c_str())) return PadRef::adopt(pad);
  return ApplicationError::generic(ErrorCode::NotFound, "Failed to get pad " + name,
                                   object_name(element));
}

Result<void> set_element_state(GstElement* element, GstState state) {
  // ASYNC and NO_PREROLL count as success too, so returning without an error does not mean that
  // the element has reached the state yet.
  if (gst_element_set_state(element, state) == GST_STATE_CHANGE_FAILURE) {
    return ApplicationError::generic(ErrorCode::Error, "Element failed to change its state");
  }
  return {};
}

Result<void> remove_element(const WeakGstreamerPipeline& pipeline, GstElement* element) {
  auto strong = pipeline.upgrade();
  if (!strong) return std::move(strong).error();
  // A successful removal drops the bin's reference, which may be the last one; the element's name
  // is read only on the failure path, where the bin has not let go of it.
  if (!gst_bin_remove(GST_BIN(strong->get()), element)) {
    return ApplicationError::generic(
        ErrorCode::Error,
        "Failed to remove element " + quoted(object_name(element)) + " from pipeline",
        pipeline.name(), make_source("Failed to remove element"));
  }
  return {};
}

Result<void> sync_children_states(const WeakGstreamerPipeline& pipeline) {
  auto strong = pipeline.upgrade();
  if (!strong) return std::move(strong).error();
  if (!gst_bin_sync_children_states(GST_BIN(strong->get()))) {
    return ApplicationError::generic(ErrorCode::Error,
                                     "Failed to sync children states for pipeline",
                                     pipeline.name(), make_source("Failed to sync children states"));
  }
  return {};
}

namespace {

// A refused gst_bin_add releases a floating element (a duplicate name, say): this reference
// keeps it readable for the error. It neither sinks the element nor outlives the call.
ElementRef hold_while_adding(GstElement* element) {
  return ElementRef::adopt(GST_ELEMENT(gst_object_ref(element)));
}

}  // namespace

Result<void> add_elements(const GstreamerPipeline& pipeline,
                          const std::vector<GstElement*>& elements) {
  // Stops at the first refusal. Elements added before it stay in the pipeline, later ones are not
  // tried, and the message lists the whole request rather than the refused element alone.
  for (GstElement* element : elements) {
    ElementRef held = hold_while_adding(element);
    if (gst_bin_add(GST_BIN(pipeline.pipeline()), element)) continue;
    std::string list = "[";
    for (std::size_t i = 0; i < elements.size(); ++i) {
      if (i) list += ", ";
      list += quoted(object_name(elements[i]));
    }
    list += "]";
    return ApplicationError::generic(ErrorCode::Error,
                                     "Failed to add element " + list + " to pipeline",
                                     pipeline.name(), make_source("Failed to add elements"));
  }
  return {};
}

Result<void> add_bin_to_pipeline(const WeakGstreamerPipeline& pipeline, GstBin* bin) {
  auto strong = pipeline.upgrade();
  if (!strong) return std::move(strong).error();
  ElementRef held = hold_while_adding(GST_ELEMENT(bin));
  if (!gst_bin_add(GST_BIN(strong->get()), GST_ELEMENT(bin))) {
    return ApplicationError::generic(
        ErrorCode::Error, "Failed to add bin " + quoted(object_name(bin)) + " to pipeline",
        pipeline.name(), make_source("Failed to add element"));
  }
  return {};
}

Result<BusRef> get_bus(const GstreamerPipeline& pipeline) {
  if (GstBus* bus = gst_element_get_bus(pipeline.pipeline())) return BusRef::adopt(bus);
  return ApplicationError::generic(ErrorCode::Error, "Failed to get bus from pipeline",
                                   pipeline.name());
}

Result<void> add_element_to_pipeline(const GstreamerPipeline& pipeline, GstElement* element) {
  // Held past gst_bin_add because the message below reads the element's name after a refusal.
  ElementRef held = hold_while_adding(element);
  if (!gst_bin_add(GST_BIN(pipeline.pipeline()), element)) {
    return ApplicationError::generic(
        ErrorCode::Error, "Failed to add element " + quoted(object_name(element)) + " to pipeline",
        pipeline.name(), make_source("Failed to add element"));
  }
  return {};
}

Result<void> sync_element_state(GstElement* element) {
  // Brings a newly added element to its parent's state; it has to be in a bin already, since
  // without a parent there is no state to follow and the call fails.
  if (!gst_element_sync_state_with_parent(element)) {
    return ApplicationError::generic(ErrorCode::Error, "Failed to sync element state",
                                     object_name(element),
                                     make_source("Failed to sync state with parent"));
  }
  return {};
}

namespace {

std::string name_list(const std::vector<GstElement*>& elements) {
  std::string list = "[";
  for (std::size_t i = 0; i < elements.size(); ++i) {
    if (i) list += ", ";
    list += quoted(object_name(elements[i]));
  }
  list += "]";
  return list;
}

}  // namespace

Result<void> link_elements(const std::vector<GstElement*>& elements) {
  // Links neighbours in order: [a, b, c] gives a to b, then b to c. An empty or single-element
  // list succeeds with nothing to do. Links made before a failure are left in place.
  for (std::size_t i = 1; i < elements.size(); ++i) {
    if (gst_element_link(elements[i - 1], elements[i])) continue;
    return ApplicationError::generic(
        ErrorCode::Error, "Failed to link elements", std::nullopt,
        make_source("Failed to link " + quoted(object_name(elements[i - 1])) + " and " +
                    quoted(object_name(elements[i]))));
  }
  return {};
}

Result<void> add_elements_to_bin(GstBin* bin, const std::vector<GstElement*>& elements) {
  for (GstElement* element : elements) {
    ElementRef held = hold_while_adding(element);
    if (gst_bin_add(bin, element)) continue;
    return ApplicationError::generic(ErrorCode::Error, "Failed to add elements to bin",
                                     object_name(bin));
  }
  return {};
}

Result<void> add_elements_to_pipeline(const WeakGstreamerPipeline& pipeline,
                                      const std::vector<GstElement*>& elements) {
  // One upgrade serves the whole loop, so the pipeline cannot go away between two additions.
  auto strong = pipeline.upgrade();
  if (!strong) return std::move(strong).error();
  for (GstElement* element : elements) {
    ElementRef held = hold_while_adding(element);
    if (gst_bin_add(GST_BIN(strong->get()), element)) continue;
    return ApplicationError::generic(
        ErrorCode::Error, "Failed to add element " + name_list(elements) + " to pipeline",
        pipeline.name(), make_source("Failed to add elements"));
  }
  return {};
}

Result<void> add_bin(const GstreamerPipeline& pipeline, GstElement* element) {
  ElementRef held = hold_while_adding(element);
  if (!gst_bin_add(GST_BIN(pipeline.pipeline()), element)) {
    return ApplicationError::generic(ErrorCode::Error,
                                     "Failed to add bin " + object_name(element) + " to pipeline",
                                     pipeline.name(), make_source("Failed to add element"));
  }
  return {};
}

Result<void> add_ghost_pad(GstBin* bin, GstPad* target, GstPadDirection direction) {
  // The ghost pad takes its target's name, so a bin that already has a pad of that name refuses it
  // at gst_element_add_pad.
  std::string name = object_name(target);
  GstPad* ghost = gst_ghost_pad_new_no_target(name.c_str(), direction);
  PadRef owned = PadRef::share(ghost);
  if (!gst_ghost_pad_set_target(GST_GHOST_PAD(ghost), target)) {
    return ApplicationError::generic(ErrorCode::Error, "Failed to set target");
  }
  // Activated before it joins the bin: GStreamer does not activate a pad added to an element that
  // is already paused or playing, and an inactive pad refuses data.
  if (!gst_pad_set_active(ghost, TRUE)) {
    return ApplicationError::generic(ErrorCode::Error, "Failed to set ghost pad active",
                                     object_name(bin));
  }
  if (!gst_element_add_pad(GST_ELEMENT(bin), ghost)) {
    return ApplicationError::generic(ErrorCode::Error, "Failed to add ghost pad to bin",
                                     object_name(bin));
  }
  return {};
}

Result<PadRef> request_pad(GstElement* element, std::string_view template_name) {
  std::string name(template_name);
  // Dropping the returned reference does not give a request pad back; that takes
  // gst_element_release_request_pad on the element.
  if (GstPad* pad = gst_element_request_pad_simple(element, name.c_str())) {
    return PadRef::adopt(pad);
  }
  return ApplicationError::generic(ErrorCode::NotFound, "Failed to get pad " + name,
                                   object_name(element));
}

Result<void> remove_bin(const WeakGstreamerPipeline& pipeline, GstBin* bin) {
  auto strong = pipeline.upgrade();
  if (!strong) return std::move(strong).error();
  if (!gst_bin_remove(GST_BIN(strong->get()), GST_ELEMENT(bin))) {
    return ApplicationError::generic(
        ErrorCode::Error, "Failed to remove bin " + object_name(bin) + " from pipeline",
        pipeline.name(), make_source("Failed to remove element"));
  }
  return {};
}

Result<PadRef> compatible_pad(GstElement* element, GstPad* pad, GstCaps* caps) {
  // The pad found may be a new one, as GStreamer can request a pad from a template when no
  // existing pad fits.
  if (GstPad* found = gst_element_get_compatible_pad(element, pad, caps)) {
    return PadRef::adopt(found);
  }
  std::string name = object_name(element);
  return ApplicationError::generic(ErrorCode::NotFound, "Failed to get compatible pad " + name,
                                   name);
}

Result<void> link_pads(GstPad* src_pad, GstPad* sink_pad) {
  GstPadLinkReturn ret = gst_pad_link(src_pad, sink_pad);
  if (ret >= 0) return {};
  // Link results run from 0 for success down to GST_PAD_LINK_REFUSED at -6. A lower value is
  // raised to that one so that gst_pad_link_get_name below gets a value it knows.
  if (ret < GST_PAD_LINK_REFUSED) ret = GST_PAD_LINK_REFUSED;
  auto parent_name = [](GstPad* pad) {
    // gst_pad_get_parent returns a new reference, or null for a pad without a parent, hence the
    // conditional unref after the name is copied.
    GstObject* parent = gst_pad_get_parent(pad);
    std::string name = object_name(parent);
    if (parent) gst_object_unref(parent);
    return name;
  };
  return ApplicationError::generic(
      ErrorCode::Error, "Failed to link pads",
      "src_pad: " + parent_name(src_pad) + ", sink_pad: " + parent_name(sink_pad),
      make_source(gst_pad_link_get_name(ret)));
}

namespace {

// The bins holding the pad's element, innermost first.
std::vector<GstElement*> bins_above(GstPad* pad) {
  std::vector<GstElement*> bins;
  // The pad's direct parent is its element and is left out. For a ghost pad that parent is itself
  // a bin, so the list starts with the bin around it. The pointers are borrowed: the hierarchy has
  // to stay as it is while they are in use.
  GstObject* element = GST_OBJECT_PARENT(pad);
  for (GstObject* bin = element ? GST_OBJECT_PARENT(element) : nullptr; bin; bin = GST_OBJECT_PARENT(bin)) {
    bins.push_back(GST_ELEMENT(bin));
  }
  return bins;
}

// The ghost pads made for one link, removed again unless the link is made.
struct GhostsOnTheWay {
  std::vector<GstPad*> pads;  // owned by their bins
  bool kept = false;
  // Runs on every early return of link_live_pad, so a failed link leaves none of the recorded
  // ghost pads behind. The parent lookup adds a reference, which is given back after the removal.
  ~GhostsOnTheWay() {
    if (kept) return;
    for (GstPad* pad : pads) {
      gst_pad_set_active(pad, FALSE);
      if (GstElement* parent = gst_pad_get_parent_element(pad)) {
        gst_element_remove_pad(parent, pad);
        gst_object_unref(parent);
      }
    }
  }
  // An active ghost pad in `bin`, with `target` (or none yet).
  GstPad* add(GstElement* bin, GstPadDirection direction, GstPad* target) {
    // With a target the ghost takes its direction from it and `direction` goes unused; without one
    // the direction has to be given. A null name lets GStreamer choose a unique one.
    GstPad* ghost = target ? gst_ghost_pad_new(nullptr, target) : gst_ghost_pad_new_no_target(nullptr, direction);
    if (!ghost) return nullptr;
    gst_pad_set_active(ghost, TRUE);
    if (!gst_element_add_pad(bin, ghost)) return nullptr;
    // Recorded only once the bin has accepted the pad, so the destructor deals with pads that have
    // a parent.
    pads.push_back(ghost);
    return ghost;
  }
};

// Does ahead of time the caps test that a direct link would make, as the ghost pads in between are
// linked without checks. A query for current caps takes precedence over the template comparison
// when both bits are set; with neither bit the pads agree by definition. Missing caps on either
// end count as disagreement.
bool caps_agree(GstPad* src, GstPad* sink, GstPadLinkCheck checks) {
  const bool queried = (checks & GST_PAD_LINK_CHECK_CAPS) != 0;
  if (!queried && (checks & GST_PAD_LINK_CHECK_TEMPLATE_CAPS) == 0) return true;
  auto caps_of = [queried](GstPad* pad) {
    return queried ? gst_pad_query_caps(pad, nullptr) : gst_pad_get_pad_template_caps(pad);
  };
  GstCaps* from = caps_of(src);
  GstCaps* to = caps_of(sink);
  const bool agree = from && to && gst_caps_can_intersect(from, to);
  if (from) gst_caps_unref(from);
  if (to) gst_caps_unref(to);
  return agree;
}

}  // namespace

// Links two pads that may lie in different bins, adding a ghost pad on each bin boundary. With src
// in bin A and sink in bin B inside C, all under pipeline P, src_bins is {A} and sink_bins is {B,
// C}: ghosts go on B, then C, then A, and src is linked last. Data can therefore enter the new
// path only when the rest of it is complete.
GstPadLinkReturn link_live_pad(GstPad* src, GstPad* sink, GstPadLinkCheck checks) {
  const std::vector<GstElement*> above_src = bins_above(src);
  const std::vector<GstElement*> above_sink = bins_above(sink);
  // The innermost bin holding both ends; the bins below it on either side each need a ghost pad.
  auto common = std::find_first_of(above_src.begin(), above_src.end(), above_sink.begin(), above_sink.end());
  // No shared ancestor means that no chain of ghost pads could join the two ends; a pad without a
  // parent ends up here too.
  if (common == above_src.end()) return GST_PAD_LINK_WRONG_HIERARCHY;
  const auto sink_common = std::find(above_sink.begin(), above_sink.end(), *common);
  const std::vector<GstElement*> src_bins(above_src.begin(), common);
  const std::vector<GstElement*> sink_bins(above_sink.begin(), sink_common);
  // Both elements sit directly in the same bin, so no ghost is needed and GStreamer applies the
  // caller's checks itself.
  if (src_bins.empty() && sink_bins.empty()) return gst_pad_link_full(src, sink, checks);
  // Tested before any ghost pad exists, so a mismatch leaves both bins untouched.
  if (!caps_agree(src, sink, checks)) return GST_PAD_LINK_NOFORMAT;

  GhostsOnTheWay ghosts;
  // The sink's side carries nothing until `src` is linked: its ghosts get their targets at once.
  GstPad* entry = sink;
  for (GstElement* bin : sink_bins) {
    entry = ghosts.add(bin, GST_PAD_SINK, entry);
    if (!entry) return GST_PAD_LINK_REFUSED;
  }
  // The source's side, outermost ghost first, each the target of the one outside it; the
  // innermost gets `src` as its target last of all.
  GstPad* exit = nullptr;  // the innermost ghost of the source's side made so far
  for (auto bin = src_bins.rbegin(); bin != src_bins.rend(); ++bin) {
    GstPad* ghost = ghosts.add(*bin, GST_PAD_SRC, nullptr);
    if (!ghost) return GST_PAD_LINK_REFUSED;
    if (!exit) {
      // The outermost source ghost meets the outermost sink-side pad. It has no target yet, so it
      // has no real caps to compare; the caps were tested between the true ends above.
      if (GstPadLinkReturn linked = gst_pad_link_full(ghost, entry, GST_PAD_LINK_CHECK_NOTHING);
          linked != GST_PAD_LINK_OK) {
        return linked;
      }
    } else if (!gst_ghost_pad_set_target(GST_GHOST_PAD(exit), ghost)) {
      return GST_PAD_LINK_REFUSED;
    }
    exit = ghost;
  }
  GstPadLinkReturn linked = GST_PAD_LINK_OK;
  if (!exit) {
    // The source sits directly in the common bin, so the sink's outermost ghost is its peer and
    // the caller's checks apply in full.
    linked = gst_pad_link_full(src, entry, checks);
  } else {
    // What gst_ghost_pad_set_target does, with the caller's choice of a reconfigure event.
    GstProxyPad* internal = gst_proxy_pad_get_internal(GST_PROXY_PAD(exit));
    // The mask keeps only the bit that suppresses the reconfigure event, since hierarchy and caps
    // are settled by now. Linking src to the ghost's internal pad is what makes src its target.
    linked = gst_pad_link_full(src, GST_PAD(internal),
                               GstPadLinkCheck(checks & GST_PAD_LINK_CHECK_NO_RECONFIGURE));
    gst_object_unref(internal);
  }
  // Set only here, after the last link: until then the destructor takes the ghosts out again.
  ghosts.kept = linked == GST_PAD_LINK_OK;
  return linked;
}

Result<void> seek(const GstreamerPipeline& pipeline, std::uint64_t position_ms) {
  // Milliseconds become nanoseconds, so 1500 turns into 1500000000. The flush flag discards data
  // already queued, so playback resumes from the new position without first draining the old.
  if (!gst_element_seek_simple(pipeline.pipeline(), GST_FORMAT_TIME, GST_SEEK_FLAG_FLUSH,
                               gint64(position_ms * GST_MSECOND))) {
    return ApplicationError::generic(
        ErrorCode::Error, "Failed to seek pipeline to position " + std::to_string(position_ms),
        pipeline.name(), make_source("Failed to seek"));
  }
  return {};
}

FileLocation FileLocation::from_text(std::string_view text) {
  bool uri = text.size() >= 7 && text.substr(0, 7) == "file://";
  return FileLocation{uri ? Kind::Uri : Kind::Path, std::string(text)};
}

namespace {

struct Fraction {
  std::int64_t num;
  std::int64_t den;
};

// The largest fraction strictly below num/den whose terms both lie in 1..2147483647. A
// Stern-Brocot descent towards num/den keeps a left bound below it and a right bound at or
// above it, moving each by as many mediant steps at once as stay on its side and in range;
// when the next mediant is out of range no fraction in range lies between the bounds, so the
// left bound is the answer (in lowest terms, as every Stern-Brocot fraction is).
Fraction predecessor(std::int64_t num, std::int64_t den) {
  using Wide = __int128;
  constexpr std::int64_t kMax = 2147483647;
  std::int64_t a = 0, b = 1;  // left bound a/b < num/den
  std::int64_t c = 1, d = 0;  // right bound c/d >= num/den
  // How many times a step can be added to a bound before a term passes kMax. A zero step term sets
  // no limit, which also avoids dividing by it.
  auto limit = [](std::int64_t base_num, std::int64_t base_den, std::int64_t step_num,
                  std::int64_t step_den) {
    std::int64_t k = kMax;
    if (step_num > 0) k = std::min(k, (kMax - base_num) / step_num);
    if (step_den > 0) k = std::min(k, (kMax - base_den) / step_den);
    return k;
  };
  while (a + c <= kMax && b + d <= kMax) {
    // Cross-multiplied in 128 bits, because the sum of two such products need not be assumed to
    // fit in 64. Towards 30/1 the left bound goes 0/1, 29/1, then 2147483639/71582788, which is
    // the result.
    Wide above = Wide(c) * den - Wide(num) * d;  // >= 0: right bound minus target
    Wide below = Wide(num) * b - Wide(a) * den;  // > 0: target minus left bound
    if (Wide(a + c) * den < Wide(num) * (b + d)) {
      // Largest k with below - k * above still positive, so the left bound stays strictly under
      // the target. Once the right bound equals the target, above is 0 and only the range of the
      // terms limits k.
      Wide k = above == 0 ? Wide(kMax) : (below - 1) / above;
      k = std::min<Wide>(k, limit(a, b, c, d));
      a += std::int64_t(k) * c;
      b += std::int64_t(k) * d;
    } else {
      // Largest k that keeps the right bound at or above the target. The left bound is strictly
      // below it, so the divisor is never 0.
      Wide k = above / below;
      k = std::min<Wide>(k, limit(c, d, a, b));
      c += std::int64_t(k) * a;
      d += std::int64_t(k) * b;
    }
  }
  return {a, b};
}

}  // namespace

// Sets "framerate" to the rates from start up to but not including end. GStreamer ranges include
// both ends, so the upper end becomes the closest smaller fraction. On false the structure is
// unchanged.
bool framerate_range(GstStructure* structure, int start_num, int start_den, int end_num,
                     int end_den) {
  if (start_num < 0 || start_den <= 0 || end_num <= 0 || end_den <= 0) return false;
  Fraction upper = predecessor(end_num, end_den);
  // Happens for an end of 1/2147483647, which has no positive fraction in range below it.
  if (upper.num <= 0) return false;
  // start <= upper
  if (std::int64_t(start_num) * upper.den > upper.num * std::int64_t(start_den)) return false;
  GValue range = G_VALUE_INIT;
  g_value_init(&range, GST_TYPE_FRACTION_RANGE);
  gst_value_set_fraction_range_full(&range, start_num, start_den, int(upper.num), int(upper.den));
  // The structure takes over the value's contents, so `range` is not unset afterwards.
  gst_structure_take_value(structure, "framerate", &range);
  return true;
}

}  // namespace shared_lib::gst::utils
