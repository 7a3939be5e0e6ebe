// Synthetic records that exercise every shape of the description mechanism.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "platform/json/json.hpp"

namespace sample {

enum class Shade { Light, Dark, System };

enum class Side { Left, Right };

// One is spelled "V1" in JSON by its description below, so the enumerator's name never tells you
// the text.
enum class Only { One };

// A payload in three unions: a newtype in Crop and Message, a struct variant in Capture. Renaming
// or reordering its fields changes expected texts in the tests of all three.
struct Size {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

struct Tile {
  std::string id;
  // Described without write_null(), unlike size below, so the record holds an optional of each
  // kind.
  std::optional<std::string> video_url;
  std::uint32_t sort_order = 0;
  float alpha = 1.0f;
  double volume = 0.0;
  bool active = false;
  Shade shade = Shade::Light;
  std::optional<Size> size;
  std::vector<std::string> tags;
  std::array<float, 4> color{};
  bool muted = false;              // defaulted: absent gives false
  // The same 500 stands in the lambda of Tile's description. Change both together, or a
  // default-constructed Tile and one read without "duration" would differ.
  std::uint64_t duration = 500;    // defaulted to 500
  // Skipped in JSON but still compared by operator==, so a Tile holding 0.25 here does not equal
  // the one read back from its own text.
  float last_progress = 0.0f;      // not in JSON
  friend bool operator==(const Tile&, const Tile&) = default;
};

// One field, for the singular texts.
struct Single {
  std::string name;
  friend bool operator==(const Single&, const Single&) = default;
};

// A record that writes a constant "type" entry of its own.
struct Banner {
  std::string id;
  std::uint32_t width = 0;
  friend bool operator==(const Banner&, const Banner&) = default;
};

// An internally tagged union with unit, newtype and struct variants.
struct Crop {
  // Empty, yet it needs its own operator==: Crop's defaulted comparison compares the variant,
  // which compares the alternatives.
  struct Fit {
    friend bool operator==(const Fit&, const Fit&) = default;
  };
  struct Inset {
    float left = 0, right = 0;
    friend bool operator==(const Inset&, const Inset&) = default;
  };
  struct Move {
    float x = 0;
    float y = 0;
    friend bool operator==(const Move&, const Move&) = default;
  };
  // The order must match the variant list in Crop's description, because tags and alternatives
  // pair up by position. Content input may also give the position as a number:
  // {"type":2,"x":1,"y":2} is read as Move. The order of the nested structs above has no such
  // meaning.
  std::variant<Fit, Size, Move, Banner, Inset> value;
  friend bool operator==(const Crop&, const Crop&) = default;
};

// An adjacently tagged union.
struct Message {
  struct Ping {
    friend bool operator==(const Ping&, const Ping&) = default;
  };
  // Position again ties this to the description: 0 is "size", 1 is "single", 2 is "ping".
  std::variant<Size, Single, Ping> value;
  friend bool operator==(const Message&, const Message&) = default;
};

// An externally tagged union.
struct Capture {
  struct Screen {
    friend bool operator==(const Screen&, const Screen&) = default;
  };
  // The middle alternative is a plain std::string, so a newtype payload need not be a record:
  // Capture{"x"} as a string is written as {"unknown":"x"}.
  std::variant<Screen, std::string, Size> value;
  friend bool operator==(const Capture&, const Capture&) = default;
};

// A union that is a std::variant itself, tagged by "version".
struct SettingsV1 {
  Shade shade = Shade::Light;
  // A set, so repeated ids in the input collapse: ["a","a","b"] leaves two entries.
  std::set<std::string> ids;
  friend bool operator==(const SettingsV1&, const SettingsV1&) = default;
};

using Versioned = std::variant<SettingsV1>;

// A document of maps keyed by id and nested records.
struct Document {
  std::map<std::string, Tile> tiles;
  // Iteration order is unspecified here, unlike the std::map members, so a text written from
  // several crops should not be compared with a fixed string. Comparing Documents with == does not
  // depend on that order.
  std::unordered_map<std::string, Crop> crops;
  std::map<Side, std::uint32_t> by_side;
  std::pair<float, float> uv{};
  std::vector<Message> messages;
  friend bool operator==(const Document&, const Document&) = default;
};

namespace json_forms {
using namespace platform::json::describe;

// These overloads are found by argument-dependent lookup: type_tag<Shade> makes namespace sample
// an associated namespace, and the using-declaration after json_forms makes the overloads visible
// there. The nested namespace keeps short names such as field, value and unit out of sample
// itself.
constexpr auto json_description(platform::json::type_tag<Shade>) {
  return enumeration<Shade>("Shade", value(Shade::Light, "light", "Light"),
                            value(Shade::Dark, "dark", "Dark"),
                            value(Shade::System, "system", "System"));
}

constexpr auto json_description(platform::json::type_tag<Side>) {
  return enumeration<Side>("Side", value(Side::Left, "left", "Left"),
                           value(Side::Right, "right", "Right"));
}

constexpr auto json_description(platform::json::type_tag<Only>) {
  return enumeration<Only>("Only", value(Only::One, "V1", "V1"));
}

constexpr auto json_description(platform::json::type_tag<Size>) {
  // Field order is both the order of the written text and the order of the array form:
  // ["size",1,2] gives width 1 and height 2.
  return record<Size>("Size", field("width", &Size::width), field("height", &Size::height));
}

constexpr auto json_description(platform::json::type_tag<Tile>) {
  // The unary plus turns the captureless lambda into a plain function pointer, and
  // std::uint64_t{500} gives it the field's exact type. JSON keys are camelCase and set here
  // alone, so renaming a member leaves the format unchanged.
  return record<Tile>("Tile",
                      field("id", &Tile::id),
                      field("videoUrl", &Tile::video_url),
                      field("sortOrder", &Tile::sort_order),
                      field("alpha", &Tile::alpha),
                      field("volume", &Tile::volume),
                      field("active", &Tile::active),
                      field("shade", &Tile::shade),
                      field("size", &Tile::size).write_null(),
                      field("tags", &Tile::tags),
                      field("color", &Tile::color),
                      field("muted", &Tile::muted).defaulted(),
                      field("duration", &Tile::duration).defaulted(+[] { return std::uint64_t{500}; }),
                      field("lastProgress", &Tile::last_progress).skip());
}

constexpr auto json_description(platform::json::type_tag<Single>) {
  return record<Single>("Single", field("name", &Single::name));
}

constexpr auto json_description(platform::json::type_tag<Banner>) {
  // The "type" entry comes from a function, not from a member. Returning a string_view is fine
  // because it points at a literal, which lives as long as the program.
  return record<Banner>("Banner",
                        computed("type", +[](const Banner&) { return std::string_view("banner"); }),
                        field("id", &Banner::id), field("width", &Banner::width));
}

// Works for a nested type too: the namespace around Crop is associated with Crop::Move, so lookup
// still reaches sample.
constexpr auto json_description(platform::json::type_tag<Crop::Move>) {
  return record<Crop::Move>("Move", field("x", &Crop::Move::x), field("y", &Crop::Move::y));
}

constexpr auto json_description(platform::json::type_tag<Crop::Inset>) {
  return record<Crop::Inset>("Inset", field("left", &Crop::Inset::left),
                             field("right", &Crop::Inset::right));
}

constexpr auto json_description(platform::json::type_tag<Crop>) {
  // Must list the variants in the order of Crop::value. The first string is the tag, the second
  // appears in messages such as "struct variant Crop::Move", while a newtype reports its payload's
  // own name, "struct Size". Banner already writes a "type" entry; merged_tag() leaves a single
  // one in the output.
  return internally_tagged<Crop>("Crop", "type", &Crop::value, unit("fit", "Fit"),
                                 newtype("size", "Size"), struct_variant("move", "Move"),
                                 newtype("banner", "Banner").merged_tag(),
                                 struct_variant("inset", "Inset"));
}

constexpr auto json_description(platform::json::type_tag<Message>) {
  // The unit variant has no payload, so it is written without a "data" key: {"type":"ping"}.
  return adjacently_tagged<Message>("Message", "type", "data", &Message::value,
                                    newtype("size", "Size"), newtype("single", "Single"),
                                    unit("ping", "Ping"));
}

constexpr auto json_description(platform::json::type_tag<Capture>) {
  // A unit is written as a bare string, "screen"; the other two as an object whose single key is
  // the tag.
  return externally_tagged<Capture>("Capture", &Capture::value, unit("screen", "Screen"),
                                    newtype("unknown", "Unknown"), struct_variant("sized", "Sized"));
}

constexpr auto json_description(platform::json::type_tag<SettingsV1>) {
  // Only ids may be absent: {"version":"V1"} still fails with a missing `shade`.
  return record<SettingsV1>("SettingsV1", field("shade", &SettingsV1::shade),
                            field("ids", &SettingsV1::ids).defaulted());
}

// A bare std::variant: its description is found through the alternative's namespace.
constexpr auto json_description(platform::json::type_tag<Versioned>) {
  return internally_tagged<Versioned>("Versioned", "version", struct_variant("V1", "V1"));
}

constexpr auto json_description(platform::json::type_tag<Document>) {
  // Keys differ from member names where needed: by_side is "bySide" in JSON.
  return record<Document>("Document", field("tiles", &Document::tiles),
                          field("crops", &Document::crops), field("bySide", &Document::by_side),
                          field("uv", &Document::uv), field("messages", &Document::messages));
}
}  // namespace json_forms
using json_forms::json_description;

}  // namespace sample
