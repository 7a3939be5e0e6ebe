/*
 * Answers questions about a studio source and edits it, whatever kind it holds. A Source wraps a
 * variant, and many methods visit it and choose a branch by kind at compile time, so that a field
 * only some kinds have is touched only where it exists. Kinds without the field give null, nullopt
 * or an error instead. size() builds on try_size(), size_f32() on size(), and the const audio and
 * video accessors on the mutable ones.
 */
#include "shared_lib/studio/source.hpp"

#include "platform/log/log.hpp"

namespace shared_lib::studio::source {
namespace {

using errors::ErrorCode;

// Entry i is the tag of the variant's alternative i, so this order must follow the variant's;
// tag() relies on nothing else.
constexpr std::string_view kTags[] = {"banner", "browser", "comment", "devices", "file",
                                      "group",  "image",   "layout",  "placeholder",
                                      "scene",  "screen",  "shape",   "text"};

// Merges several lambdas into one callable for std::visit; the using line puts their call
// operators into a single overload set.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
// Lets the lambda types be deduced from the braces, since they have no names to write out.
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

// A client id that is missing from clients counts as not a guest.
bool client_is_guest(const Clients& clients, const std::string& client_id) {
  auto it = clients.find(client_id);
  return it != clients.end() && it->second.role == ClientRole::Guest;
}

}  // namespace

// The position in kLayoutNames becomes the enum value, so that table must follow the order of
// LayoutName. The match is exact, and an unknown text gives nullopt.
std::optional<LayoutName> layout_name_from_str(std::string_view text) {
  for (std::size_t i = 0; i < kLayoutNames.size(); ++i) {
    if (kLayoutNames[i] == text) return static_cast<LayoutName>(i);
  }
  return std::nullopt;
}

// Everything but the device name keeps the struct's own default values.
AudioSourceData AudioSourceData::make(std::string device_name) {
  AudioSourceData data;
  data.device_name = std::move(device_name);
  return data;
}

Result<std::pair<std::uint32_t, std::uint32_t>, GraphError> DevicesSource::video_size() const {
  if (!video) {
    return GraphError::make(ErrorCode::InvalidType,
                            "Failed to get video size, device source does not have video", id);
  }
  return std::pair{video->width, video->height};
}

std::string_view Source::tag() const { return kTags[value.index()]; }

// The lambda spells out its reference return type, because a deduced one would return a copy and
// leave the outer reference dangling. The result refers into the held kind and ends with it.
const std::string& Source::id() const {
  return std::visit([](const auto& s) -> const std::string& { return s.id; }, value);
}

const std::string& Source::key() const {
  return std::visit([](const auto& s) -> const std::string& { return s.key; }, value);
}

// Moving inside the lambda is sound because the visit runs it once, for the held kind.
void Source::set_key(std::string key) {
  std::visit([&](auto& s) { s.key = std::move(key); }, value);
}

void Source::set_name(std::string name) {
  std::visit(
      [&](auto& s) {
        using T = std::decay_t<decltype(s)>;
        // These three kinds have no text name (a layout's is a LayoutName), so the assignment is
        // dropped at compile time and the call leaves them as they were.
        if constexpr (!std::is_same_v<T, BannerSource> && !std::is_same_v<T, CommentSource> &&
                      !std::is_same_v<T, LayoutSource>) {
          s.name = std::move(name);
        }
      },
      value);
}

// Tells whether the stored error changed: setting a new error twice gives true, then false, and
// nullopt clears it. Kinds other than devices store nothing, log an error and give false.
bool Source::set_error(std::optional<SourceError> error) {
  if (auto* devices = get_if<DevicesSource>()) {
    bool changed = devices->error != error;
    devices->error = error;
    return changed;
  }
  platform::log::get("shared_lib::studio::source")
      .error("Unexpected source.set_error() usage for source type. {}. Missing implementation?",
             tag());
  return false;
}

// Null means that the kind has no client; otherwise the pointer leads into this source.
const std::string* Source::client_id() const {
  return std::visit(
      [](const auto& s) -> const std::string* {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, BrowserSource> || std::is_same_v<T, DevicesSource> ||
                      std::is_same_v<T, FileSource> || std::is_same_v<T, ScreenSource>) {
          return &s.client_id;
        } else {
          return nullptr;
        }
      },
      value);
}

// Covers the same four kinds as client_id(), but returns a copy.
std::optional<std::string> Source::stream_id() const {
  return std::visit(
      [](const auto& s) -> std::optional<std::string> {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, BrowserSource> || std::is_same_v<T, DevicesSource> ||
                      std::is_same_v<T, FileSource> || std::is_same_v<T, ScreenSource>) {
          return s.stream_id;
        } else {
          return std::nullopt;
        }
      },
      value);
}

// Nullopt arises only for a devices or file source whose video is unset.
std::optional<std::pair<std::uint32_t, std::uint32_t>> Source::try_size() const {
  using Size = std::optional<std::pair<std::uint32_t, std::uint32_t>>;
  return std::visit(
      [](const auto& s) -> Size {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, BrowserSource> || std::is_same_v<T, ScreenSource>) {
          return std::pair{s.video.width, s.video.height};
        } else if constexpr (std::is_same_v<T, DevicesSource> || std::is_same_v<T, FileSource>) {
          if (!s.video) return std::nullopt;
          return std::pair{s.video->width, s.video->height};
        } else if constexpr (std::is_same_v<T, PlaceholderSource>) {
          // A placeholder has no size fields and counts as 1920 by 1080.
          return std::pair{std::uint32_t{1920}, std::uint32_t{1080}};
        } else {
          return std::pair{s.width, s.height};
        }
      },
      value);
}

// Turns a missing size into an error with the tag in its text, such as "devices source does not
// have size".
Result<std::pair<std::uint32_t, std::uint32_t>, GraphError> Source::size() const {
  if (auto size = try_size()) return *size;
  std::string message(tag());
  message += " source does not have size";
  return GraphError::make(ErrorCode::InvalidType, message, id());
}

Result<std::pair<float, float>, GraphError> Source::size_f32() const {
  auto size = this->size();
  if (!size) return std::move(size).error();
  return std::pair{static_cast<float>(size->first), static_cast<float>(size->second)};
}

// Borrows the mutable overload, which only reads, and returns its pointer as const, so the choice
// of kinds is written once.
const AudioSourceData* Source::audio() const { return const_cast<Source*>(this)->audio(); }

AudioSourceData* Source::audio() {
  return std::visit(
      [](auto& s) -> AudioSourceData* {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, BrowserSource> || std::is_same_v<T, DevicesSource> ||
                      std::is_same_v<T, FileSource> || std::is_same_v<T, ScreenSource>) {
          // Points at the value inside the optional, so resetting audio makes the pointer stale.
          return s.audio ? &*s.audio : nullptr;
        } else {
          return nullptr;
        }
      },
      value);
}

const VideoSourceData* Source::video() const { return const_cast<Source*>(this)->video(); }

// Browser and screen sources give a pointer in every case, as their video is a plain member;
// devices and files give null while theirs is unset.
VideoSourceData* Source::video() {
  return std::visit(
      [](auto& s) -> VideoSourceData* {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, BrowserSource> || std::is_same_v<T, ScreenSource>) {
          return &s.video;
        } else if constexpr (std::is_same_v<T, DevicesSource> || std::is_same_v<T, FileSource>) {
          return s.video ? &*s.video : nullptr;
        } else {
          return nullptr;
        }
      },
      value);
}

// A lambda for an exact kind wins over the generic one, which answers false for the kinds not
// listed.
bool Source::requires_explicit_removal(const Clients& clients) const {
  return std::visit(
      Overloaded{
          [](const SceneSource&) { return true; },
          [](const PlaceholderSource& s) { return s.assigned; },
          [&](const DevicesSource& s) {
            // An unset is_extra counts as not extra: unset or false gives true for every client,
            // while true leaves the answer to the guest check.
            return !s.is_extra.value_or(false) || client_is_guest(clients, s.client_id);
          },
          [&](const BrowserSource& s) { return client_is_guest(clients, s.client_id); },
          [&](const FileSource& s) { return client_is_guest(clients, s.client_id); },
          [&](const ScreenSource& s) { return client_is_guest(clients, s.client_id); },
          [](const auto&) { return false; },
      },
      value);
}

// A devices source with audio alone is not a camera.
bool Source::is_camera() const {
  const auto* devices = get_if<DevicesSource>();
  return devices != nullptr && devices->video.has_value();
}

bool Source::is_media() const { return is<FileSource>() || is<ScreenSource>(); }

}  // namespace shared_lib::studio::source
