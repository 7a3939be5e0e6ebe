// The "studio_event" payload of a 500-source, 1000-node document, side by side with building
// the same document as an nlohmann::json object and dumping it.
#include "shared_lib/studio/studio_event.hpp"

#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>

#include <string>
#include <type_traits>

#include "ratio_reporter.hpp"

namespace {

using namespace shared_lib::studio;
namespace pj = platform::json;

// Everything is derived from `i`, without randomness, so each run writes the same document. The
// remainders vary the numbers between nodes: i = 100 gives x = 10.25 * 3 = 30.75, y = 7.5 * 47 =
// 352.5 and a scale of about 0.5.
GraphicsNodeData graphics(int i) {
  GraphicsNodeData g;
  g.x = 10.25f * static_cast<float>(i % 97);
  g.y = 7.5f * static_cast<float>(i % 53);
  g.rotation = static_cast<float>(i % 360) * 0.1f;
  g.scale_x = 0.3f + static_cast<float>(i % 7) * 0.1f;
  g.scale_y = g.scale_x;
  g.border = GraphicsNodeBorder{2, {1, 0.5f, 0.25f}};
  g.corner_radius = CornerRadius{0.1f, 0.1f, 0.1f, 0.1f};
  g.show_transition = Transition{animation::Translate{{0, 0}, {0, -40}}, 500, easing::EaseOut{},
                                 0, AnimationDirection::Forwards};
  g.hide_transition.duration = 500;
  g.crop = crop::Rect{0.1f, 0.1f, 0.8f, 0.8f};
  g.effects = {BlurEffect{4, i % 2 == 0}};
  return g;
}

// Deals five kinds of source in turn. The result depends on `i` alone, and make_studio relies on
// that: it calls this again for the same `i` and expects the same id.
Source make_source(int i) {
  const std::string id = "source_" + std::to_string(i) + "_aB3dE5fG7hJ9";
  switch (i % 5) {
    case 0: return Source{ImageSource{id, "key_aB3dE5fG7hJ9kL1mN3pQ5", "Image " + std::to_string(i),
                                      "https://cdn.example.org/images/" + id + ".png", 640, 360}};
    case 1: {
      TextSource t;
      t.id = id;
      t.key = "key_aB3dE5fG7hJ9kL1mN3pQ5";
      t.name = "Text";
      t.text = "Lower third number " + std::to_string(i);
      t.font_size = 36.5f;
      t.font_color = {1, 1, 1, 0.9f};
      t.width = 800;
      t.height = 120;
      return Source{t};
    }
    case 2: {
      DevicesSource d;
      d.id = id;
      d.key = "key_aB3dE5fG7hJ9kL1mN3pQ5";
      d.name = "Camera";
      d.client_id = "client_aB3dE5fG7hJ9kL1mN3";
      d.stream_id = "stream_aB3dE5fG7hJ9kL1mN3";
      d.is_extra = false;
      d.audio = AudioSourceData::make("Built-in microphone");
      d.video = VideoSourceData{"Integrated camera", 1280, 720, 29.97, false, std::nullopt};
      return Source{d};
    }
    case 3: return Source{GroupSource{id, "key_aB3dE5fG7hJ9kL1mN3pQ5", "Group", 1920, 1080}};
    default:
      return Source{ShapeSource{id, "key_aB3dE5fG7hJ9kL1mN3pQ5", "Shape", {0.2f, 0.4f, 0.6f, 1},
                                300, 200, ShapeType::Rectangle}};
  }
}

// One scene and 499 other sources; 1000 nodes on the scene, two per source.
StudioState make_studio() {
  StudioState s = StudioState::new_default();
  const std::string scene_id = s.settings.active_scene_id;
  // The default nodes and every source but the scene go first, so that the counts are exact: the
  // scene and 499 made sources are 500, and the nodes are those added below.
  s.graph.nodes.clear();
  for (auto it = s.graph.sources.begin(); it != s.graph.sources.end();) {
    // Erasing invalidates the iterator, so the loop goes on from the one `erase` returns and
    // increments only when it keeps the scene.
    if (it->first == scene_id) ++it;
    else it = s.graph.sources.erase(it);
  }
  for (int i = 0; i < 499; ++i) s.graph.sources.emplace(make_source(i).id(), make_source(i));
  for (int n = 0; n < 1000; ++n) {
    // Two rounds over 499 sources make 998 nodes; n = 998 and 999 wrap to sources 0 and 1, which
    // so get a third node.
    const Source source = make_source(n % 499);
    // The largest order value, 999 * 0x100000 = 0x3E700000, still fits 32 bits.
    Node node = Node::for_source(source, scene_id, static_cast<std::uint32_t>(n) * 0x100000u);
    node.graphics = graphics(n);
    s.graph.nodes.emplace(node.id, std::move(node));
  }
  for (int c = 0; c < 4; ++c) {
    Client client;
    client.id = "client_" + std::to_string(c);
    client.key = "k";
    client.display_name = "Guest " + std::to_string(c);
    s.clients.emplace(client.id, client);
  }
  return s;
}

// ---- The same document built as an nlohmann::json object, from the same descriptions --------

using nl = nlohmann::json;

// Declared ahead because record_to_nl and to_nl call each other. For numbers and standard
// containers, argument-dependent lookup would not find a later declaration in this namespace.
template <class T>
nl to_nl(const T& v);

template <class T>
struct is_opt : std::false_type {};
template <class T>
struct is_opt<std::optional<T>> : std::true_type {};

// Turns a described record into an object by walking its field descriptions, with to_nl for each
// value. The two keys set before the walk are added by type: a theme's font colour is computed
// from its primary colour, and a banner carries its own `type`.
template <class T>
nl record_to_nl(const T& v) {
  nl o = nl::object();
  if constexpr (std::is_same_v<T, Theme>) o["fontColor"] = to_nl(theme_font_color(v.primary_color));
  if constexpr (std::is_same_v<T, BannerSource>) o["type"] = "banner";
  pj::for_each_field(pj::description_of<T>, [&](const auto& f) {
    // This is tested at run time, so to_nl is still instantiated for the types of skipped fields;
    // that is why it needs a branch for time points.
    if (!f.in_json || !f.written) return;
    const auto& m = v.*(f.member);
    // An empty optional leaves its key out altogether, where to_nl on an empty optional outside a
    // record gives null.
    if constexpr (is_opt<std::remove_cvref_t<decltype(m)>>::value) {
      if (m) o[std::string(f.key)] = to_nl(*m);
    } else {
      o[std::string(f.key)] = to_nl(m);
    }
  });
  return o;
}

// Picks the JSON form by type at compile time, and the order of the branches matters. The types
// with a form of their own come before the general described ones, and strings before the
// containers, as a string can be iterated too and would end up an array of characters.
template <class T>
nl to_nl(const T& v) {
  if constexpr (std::is_same_v<T, SceneTransition>) {
    return nl{{"type", std::string(scene_transition_form::tag(v))}};
  } else if constexpr (std::is_same_v<T, source::capture_type::Unknown>) {
    return nl(v.value);
  } else if constexpr (pj::Described<T>) {
    constexpr auto& d = pj::description_of<T>;
    using D = std::remove_cvref_t<decltype(d)>;
    if constexpr (D::shape == pj::describe::ShapeKind::Record) {
      return record_to_nl(v);
    } else if constexpr (D::shape == pj::describe::ShapeKind::Enumeration) {
      return nl(std::string(pj::enum_entry(v)->json));
    } else {
      return pj::visit_variant(v, [&](const pj::describe::Variant& var, const auto& alt) -> nl {
        using A = std::remove_cvref_t<decltype(alt)>;
        const std::string tag(var.tag);
        // External tagging puts the tag outside the value: a unit alternative becomes the bare
        // string "tag", one with a payload becomes {"tag": payload}. Otherwise the tag is a key
        // among the alternative's own fields.
        if (d.tagging == pj::describe::Tagging::External) {
          if (var.kind == pj::describe::VariantKind::Unit) return nl(tag);
          // Checked at compile time, since to_nl would fall through to its container loop and fail
          // to compile for an alternative that is neither described nor iterable.
          if constexpr (pj::Described<A> || std::is_same_v<A, source::capture_type::Unknown>)
            return nl{{tag, to_nl(alt)}};
          return nl();
        }
        nl o = nl::object();
        // The fields come first because this assignment replaces the whole object; a tag set
        // earlier would be lost.
        if constexpr (pj::Described<A>) o = record_to_nl(alt);
        o[std::string(d.tag_key)] = tag;
        return o;
      });
    }
  } else if constexpr (is_opt<T>::value) {
    return v ? to_nl(*v) : nl();
  } else if constexpr (std::is_same_v<T, std::chrono::steady_clock::time_point>) {
    return nl();  // memory-only fields (skipped above); never written
  } else if constexpr (std::is_same_v<T, std::string> || std::is_arithmetic_v<T>) {
    // Only strings and arithmetic types reach the library's own conversion.
    return nl(v);
  } else if constexpr (requires { v.begin()->second; }) {
    // Whatever has iterators to pairs is taken for a map and becomes an object; the remaining
    // types have to be iterable and become arrays.
    nl o = nl::object();
    for (const auto& [k, x] : v) o[k] = to_nl(x);
    return o;
  } else {
    nl a = nl::array();
    for (const auto& x : v) a.push_back(to_nl(x));
    return a;
  }
}

// Takes the walked nodes as an argument so that the caller decides whether the walk is timed. The
// three keys are those BM_StudioEventWriteOnly writes and have to stay the same for the comparison
// to hold.
nl message_to_nl(const StudioState& studio, const std::vector<SourceNode>& nodes) {
  return nl{{"type", "studioState"}, {"studio", to_nl(studio)}, {"activeSourceNodes", to_nl(nodes)}};
}

// Built on the first call and then shared read-only, so all the benchmarks here work on one and
// the same document.
const StudioState& studio() {
  static const StudioState s = make_studio();
  return s;
}

// The payload as the event sends it: walk of the active scene and text, from the document.
void BM_StudioEventPayload(benchmark::State& state) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = studio_state_message_text(studio());
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  // This second walk only counts the nodes and runs after the loop, outside the timing.
  state.counters["nodes"] = static_cast<double>(studio().active_source_nodes().size());
}
BENCHMARK(BM_StudioEventPayload)->Unit(benchmark::kMicrosecond);

// Writing only, the walk done beforehand: the like-for-like comparison with the next one.
void BM_StudioEventWriteOnly(benchmark::State& state) {
  const std::vector<SourceNode> nodes = studio().active_source_nodes();
  for (auto _ : state) {
    // A fresh string each time, so growing the buffer is part of the measured cost, as it is for
    // the string `dump` returns.
    std::string out;
    pj::Writer w(out);
    w.begin_object();
    w.key("type");
    w.string("studioState");
    w.key("studio");
    pj::write(w, studio());
    w.key("activeSourceNodes");
    pj::write(w, nodes);
    w.end_object();
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_StudioEventWriteOnly)->Unit(benchmark::kMicrosecond);

// nlohmann::json: build the same message as a json object, then dump it.
void BM_NlohmannBuildAndDump(benchmark::State& state) {
  // The walk is left out of this timing, while BM_StudioEventPayload includes its own, so the
  // ratio printed in main counts the walk on our side only.
  const std::vector<SourceNode> nodes = studio().active_source_nodes();
  std::size_t bytes = 0;
  for (auto _ : state) {
    // The built object is a temporary, so freeing its tree is timed along with building and
    // dumping it.
    std::string text = message_to_nl(studio(), nodes).dump();
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_NlohmannBuildAndDump)->Unit(benchmark::kMicrosecond);

// nlohmann::json: dump of the already built object alone.
void BM_NlohmannDumpOnly(benchmark::State& state) {
  const nl built = message_to_nl(studio(), studio().active_source_nodes());
  for (auto _ : state) {
    std::string text = built.dump();
    benchmark::DoNotOptimize(text.data());
  }
}
BENCHMARK(BM_NlohmannDumpOnly)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  std::printf("studio_event_bench: the \"studio_event\" text of a 500-source, 1000-node document, beside "
              "nlohmann::json building the same message and dumping it\n");
  // The benchmarks are looked up by the names BENCHMARK takes from their functions, so renaming a
  // function means changing the strings here.
  return bench::run_with_goals(argc, argv, [](const bench::RatioReporter& r) {
    // The event's whole payload (walk and text) against a general JSON library building and
    // dumping the same message: ours at most half of it.
    r.print_ratio("studio_event payload / nlohmann::json build and dump", "BM_StudioEventPayload",
                  "BM_NlohmannBuildAndDump", "<= 0.5");
  });
}
