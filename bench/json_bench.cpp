// Reading and writing a studio-shaped document (about 2 MB: maps keyed by 24-character ids,
// nested records, floats and strings) through described records, beside nlohmann::json parsing
// and dumping the same text in the same run. Prints our/their ratios at the end.
#include <array>
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "platform/json/json.hpp"
#include "ratio_reporter.hpp"

namespace bench {

namespace pj = platform::json;

struct Border {
  std::uint32_t width = 0;
  std::array<float, 3> color{};
};

struct UserCrop {
  float left = 0, right = 0, top = 0, bottom = 0;
};

// A default Crop holds Fit, the variant's first alternative, so a Graphics whose crop is never
// assigned describes the plain fit case. Putting UserCrop first would change that default.
struct Crop {
  struct Fit {};
  std::variant<Fit, UserCrop> value;
};

enum class Overflow { Visible, Hidden };

struct Graphics {
  float x = 0, y = 0, rotation = 0, scale_x = 1, scale_y = 1;
  bool lock_aspect_ratio = true;
  std::optional<Border> border;
  float alpha = 1;
  Crop crop;
  std::vector<std::array<float, 4>> effects;
  Overflow overflow = Overflow::Visible;
};

struct Node {
  std::string id, key, name;
  bool active = false;
  std::uint32_t sort_order = 0;
  std::string source_id, parent_source_id;
  std::optional<Graphics> graphics;
};

struct AudioData {
  std::string device_name;
  std::uint32_t sample_rate = 48000, channels = 2;
  double volume = 1.0;
  bool mute = false;
};

struct TextSource {
  std::string id, key, name, text;
  float font_size = 12;
  std::array<float, 4> font_color{};
  std::uint32_t width = 0, height = 0;
};

struct DeviceSource {
  std::string id, key, name, client_id, stream_id;
  std::optional<AudioData> audio;
};

struct Source {
  std::variant<TextSource, DeviceSource> value;
};

// Nodes and sources are keyed by their own id, which the records also carry inside. A node points
// at its source through source_id, and scene_order lists node ids, so the three members have to be
// filled together.
struct Studio {
  std::unordered_map<std::string, Node> nodes;
  std::unordered_map<std::string, Source> sources;
  std::vector<std::string> scene_order;
};

namespace json_forms {
using namespace pj::describe;

// The string is the JSON key and the member pointer says where the value lives. The overloads sit
// in their own namespace so that short names such as value and unit do not leak into bench. The
// using-declaration after it makes them findable by argument-dependent lookup on the described
// type, and covers only overloads declared before it, so a new one belongs inside json_forms.
constexpr auto json_description(pj::type_tag<Border>) {
  return record<Border>("Border", field("width", &Border::width), field("color", &Border::color));
}

constexpr auto json_description(pj::type_tag<UserCrop>) {
  return record<UserCrop>("UserCrop", field("left", &UserCrop::left), field("right", &UserCrop::right),
                          field("top", &UserCrop::top), field("bottom", &UserCrop::bottom));
}

// The entries name no C++ type and stand in the order of the variant's alternatives, Fit then
// UserCrop. Keep both orders in step.
constexpr auto json_description(pj::type_tag<Crop>) {
  return internally_tagged<Crop>("Crop", "type", &Crop::value, unit("fit", "Fit"),
                                 newtype("userCrop", "UserCrop"));
}

constexpr auto json_description(pj::type_tag<Overflow>) {
  return enumeration<Overflow>("Overflow", value(Overflow::Visible, "visible", "Visible"),
                               value(Overflow::Hidden, "hidden", "Hidden"));
}

constexpr auto json_description(pj::type_tag<Graphics>) {
  return record<Graphics>("GraphicsNodeData", field("x", &Graphics::x), field("y", &Graphics::y),
                          field("rotation", &Graphics::rotation),
                          field("scaleX", &Graphics::scale_x), field("scaleY", &Graphics::scale_y),
                          field("lockAspectRatio", &Graphics::lock_aspect_ratio),
                          field("border", &Graphics::border), field("alpha", &Graphics::alpha),
                          field("crop", &Graphics::crop), field("effects", &Graphics::effects),
                          field("overflow", &Graphics::overflow));
}

constexpr auto json_description(pj::type_tag<Node>) {
  return record<Node>("Node", field("id", &Node::id), field("key", &Node::key),
                      field("name", &Node::name), field("active", &Node::active),
                      field("sortOrder", &Node::sort_order), field("sourceId", &Node::source_id),
                      field("parentSourceId", &Node::parent_source_id),
                      field("graphics", &Node::graphics));
}

constexpr auto json_description(pj::type_tag<AudioData>) {
  return record<AudioData>("AudioSourceData", field("deviceName", &AudioData::device_name),
                           field("sampleRate", &AudioData::sample_rate),
                           field("channels", &AudioData::channels),
                           field("volume", &AudioData::volume), field("mute", &AudioData::mute));
}

constexpr auto json_description(pj::type_tag<TextSource>) {
  return record<TextSource>(
      "TextSource", field("id", &TextSource::id), field("key", &TextSource::key),
      field("name", &TextSource::name), field("text", &TextSource::text),
      field("fontSize", &TextSource::font_size), field("fontColor", &TextSource::font_color),
      field("width", &TextSource::width), field("height", &TextSource::height));
}

constexpr auto json_description(pj::type_tag<DeviceSource>) {
  return record<DeviceSource>(
      "DevicesSource", field("id", &DeviceSource::id), field("key", &DeviceSource::key),
      field("name", &DeviceSource::name), field("clientId", &DeviceSource::client_id),
      field("streamId", &DeviceSource::stream_id), field("audio", &DeviceSource::audio));
}

constexpr auto json_description(pj::type_tag<Source>) {
  return internally_tagged<Source>("Source", "type", &Source::value, newtype("text", "Text"),
                                   newtype("devices", "Devices"));
}

constexpr auto json_description(pj::type_tag<Studio>) {
  return record<Studio>("StudioState", field("nodes", &Studio::nodes),
                        field("sources", &Studio::sources), field("sceneOrder", &Studio::scene_order));
}
}  // namespace json_forms
using json_forms::json_description;

// Takes 24 draws from the shared generator per call. The array holds 63 chars with its terminating
// null, so the modulus of 62 reaches every letter and digit but never the null.
std::string make_id(std::mt19937& rng) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string s(24, ' ');
  for (auto& c : s) c = kAlphabet[rng() % 62];
  return s;
}

// Builds the same records for the same count in each call, because the generator starts from a
// fixed seed. All values come from one stream of draws, so adding, removing or moving a draw
// changes everything generated after it. The index picks the optional parts: node 12, for example,
// has a border and an effect, keeps the default crop and gets a device source.
Studio make_studio(std::size_t count) {
  std::mt19937 rng(42);
  std::uniform_real_distribution<float> pos(-2000.0f, 2000.0f);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  Studio s;
  for (std::size_t i = 0; i < count; ++i) {
    Node n;
    n.id = make_id(rng);
    n.key = make_id(rng);
    // The quotation marks inside the name make both writers escape and both parsers unescape.
    n.name = "Camera node " + std::to_string(i) + " \"main\"";
    n.active = i % 3 != 0;
    n.sort_order = static_cast<std::uint32_t>(i * 1000);
    n.source_id = make_id(rng);
    // A fresh id that is not entered in sources; it only adds a realistic string to the record.
    n.parent_source_id = make_id(rng);
    Graphics g;
    g.x = pos(rng);
    g.y = i % 2 ? pos(rng) : 100.0f;
    g.rotation = i % 5 ? 0.0f : unit(rng) * 360.0f;
    g.scale_x = unit(rng);
    g.scale_y = 1.0f;
    if (i % 4 == 0) g.border = Border{4, {unit(rng), 0.5f, 0.0f}};
    g.alpha = i % 7 ? 1.0f : 0.3f;
    if (i % 2) g.crop.value = UserCrop{0.1f, 0.2f, 0.0f, unit(rng)};
    if (i % 6 == 0) g.effects.push_back({unit(rng), 1.0f, 0.0f, 0.5f});
    n.graphics = g;
    Source src;
    if (i % 2) {
      TextSource t;
      t.id = n.source_id;
      t.key = make_id(rng);
      t.name = "Lower third " + std::to_string(i);
      // Mixes a multi-byte UTF-8 character and a newline into the text, so string handling cannot
      // be measured on plain ASCII alone.
      t.text = "Welcome to the show \xE2\x80\x94 episode " + std::to_string(i) + "\nwith guests";
      t.font_size = 48.0f + unit(rng);
      t.font_color = {1.0f, unit(rng), 0.0f, 1.0f};
      t.width = 1920;
      t.height = 1080;
      src.value = t;
    } else {
      DeviceSource d;
      d.id = n.source_id;
      d.key = make_id(rng);
      d.name = "Microphone " + std::to_string(i);
      d.client_id = make_id(rng);
      d.stream_id = make_id(rng);
      d.audio = AudioData{"USB Audio Device (" + std::to_string(i) + ")", 48000, 2, unit(rng), i % 3 == 0};
      src.value = d;
    }
    // The source goes in under the id the node refers to. This and the scene_order entry must be
    // made before the node is moved away below, since both read strings from it.
    s.sources.emplace(n.source_id, std::move(src));
    s.scene_order.push_back(n.id);
    // Passing n.id beside std::move(n) works because the move is only a cast; the stored pair
    // copies its key first and takes over the node after that.
    s.nodes.emplace(n.id, std::move(n));
  }
  return s;
}

// Built once, on the first call, and then shared by reference, so all benchmarks work on the
// identical text.
const std::string& document() {
  static const std::string text = [] {
    std::size_t count = 2000;
    // A trial document gives the bytes per node, from which the count is scaled. If 2000 nodes
    // took 1000000 bytes, the new count would be 2000 * 2097152 / 1000000 = 4194. Multiplying
    // before dividing keeps the precision. The result is approximate, as larger indices print more
    // digits.
    std::string t = pj::to_text(make_studio(count));
    // Grow to about 2 MB.
    count = count * (2u << 20) / t.size();
    return pj::to_text(make_studio(count));
  }();
  return text;
}

void BM_OurRead(benchmark::State& state) {
  const std::string& text = document();
  for (auto _ : state) {
    // The typed result is destroyed at the end of each pass, so freeing it is part of the measured
    // time, as it is for the nlohmann tree.
    auto s = pj::from_text<Studio>(text);
    if (!s) state.SkipWithError(s.error().message().c_str());
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_OurRead)->Unit(benchmark::kMillisecond);

// Stops at the parsed Content without filling a Studio, so the gap to BM_OurRead shows what
// building the records costs.
void BM_OurParseOnly(benchmark::State& state) {
  const std::string& text = document();
  for (auto _ : state) {
    auto c = pj::Content::parse(text);
    benchmark::DoNotOptimize(c);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_OurParseOnly)->Unit(benchmark::kMillisecond);

void BM_TheirParse(benchmark::State& state) {
  const std::string& text = document();
  for (auto _ : state) {
    auto j = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(j);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_TheirParse)->Unit(benchmark::kMillisecond);

void BM_OurWrite(benchmark::State& state) {
  // Parsing happens before the loop and is not timed. The unchecked dereference relies on the text
  // having been written by to_text from the same record type.
  const Studio studio = *pj::from_text<Studio>(document());
  for (auto _ : state) {
    std::string out = pj::to_text(studio);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * document().size()));
}
BENCHMARK(BM_OurWrite)->Unit(benchmark::kMillisecond);

void BM_TheirDump(benchmark::State& state) {
  const auto j = nlohmann::json::parse(document());
  for (auto _ : state) {
    std::string out = j.dump();
    benchmark::DoNotOptimize(out);
  }
  // Counts the size of the shared document, not of the dumped string, so both writers' byte rates
  // rest on the same volume.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * document().size()));
}
BENCHMARK(BM_TheirDump)->Unit(benchmark::kMillisecond);

}  // namespace bench

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Initialize has already removed the flags it knows; whatever remains is reported and ends the
  // run.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // This first call also builds the document, ahead of any benchmark.
  std::printf("document: %zu bytes\n", bench::document().size());
  bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto& t = reporter.times;
  auto ratio = [&](const char* ours, const char* theirs, double goal) {
    // A benchmark left out by a filter has no entry. Returning here keeps operator[] from
    // inserting a zero time and dividing by it.
    if (t.count(ours) == 0 || t.count(theirs) == 0) return;
    // Time over time, so smaller is better: 4 ms against 10 ms gives 0.400, which meets a goal of
    // 0.50.
    const double r = t[ours] / t[theirs];
    std::printf("%-16s / %-16s = %.3f (goal <= %.2f)\n", ours, theirs, r, goal);
  };
  // The names must match the registered ones exactly; they carry no suffix here because these
  // benchmarks are registered without UseRealTime. Goals are only printed, and a missed one leaves
  // the exit code at 0.
  ratio("BM_OurRead", "BM_TheirParse", 0.5);
  ratio("BM_OurParseOnly", "BM_TheirParse", 0.5);
  ratio("BM_OurWrite", "BM_TheirDump", 0.25);
  benchmark::Shutdown();
  return 0;
}
