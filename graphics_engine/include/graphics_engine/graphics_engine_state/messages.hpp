// The compositor's message queue: what other components ask of it between frames, each message
// carrying its one-shot reply; and the handler that applies them with the engine state locked.
// Thread-safety: senders push from any thread (never waiting); the handler runs on the
// compositor loop's task, as the loop's per-tick step.
#pragma once

#include "graphics_engine/assets/decode.hpp"
#include "graphics_engine/assets/upload.hpp"
#include "graphics_engine/engine.hpp"
#include "platform/runtime/oneshot.hpp"
#include "shared_lib/studio/client.hpp"
#include "textbrush/fonts.hpp"

#include <boost/asio/awaitable.hpp>

#include <variant>

namespace graphics_engine {

template <typename T>
using Reply = platform::runtime::OneshotSender<Result<T>>;
template <typename T>
using ReplyReceiver = platform::runtime::OneshotReceiver<Result<T>>;

using shared_lib::windowing::ManagedWindowConfig;
enum class ThemeMode : std::uint8_t { Light = 0, Dark = 1, System = 2 };

// The reply of the two text messages: the section's id (fresh when none was given), the size
// of its ink and the font size used.
struct TextMeasurement {
  std::string id;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  float font_size = 0;
};

namespace message {
struct PlayNodeTransitions { std::vector<std::string> node_ids; Reply<void> reply; };
struct UpdateNodes { std::vector<studio::NodeTransition> transitions; Reply<void> reply; };
// A display name or headline fitted into a box: the font size follows from the box.
struct UpdateDisplayName {
  std::optional<std::string> id;
  std::string text;
  studio::FontQuery font;
  textbrush::Color color{};
  std::uint32_t width = 0, height = 0;
  Reply<TextMeasurement> reply;
};
struct UpdateTextSource {
  std::optional<std::string> id;
  std::string text;
  studio::FontQuery font;
  textbrush::Color color{};
  float font_size = 0;
  Reply<TextMeasurement> reply;
};
struct CreateManagedWindow { ManagedWindowConfig config; ThemeMode theme = ThemeMode::System; Reply<std::string> reply; };
struct GetSystemFonts { std::string language; Reply<std::vector<textbrush::fonts::FontFamily>> reply; };
struct CreateAudioAvatar { std::string image_url; Reply<assets::LoadedImage> reply; };
// None for a family the system does not have.
struct ResolveFontQuery { studio::FontQuery query; Reply<std::optional<studio::FontQuery>> reply; };
struct SelectScene {
  std::string previous_scene_id;
  std::vector<studio::NodeTransition> node_transitions;
  std::vector<studio::NodeTransition> kind_transitions;
  Reply<void> reply;
};
struct UpdateOutputConfig { std::uint32_t width = 0, height = 0; Reply<void> reply; };
struct SetVirtualBackground { std::string source_id; std::string image_path; Reply<void> reply; };
struct ResizeSurface { std::uint32_t width = 0, height = 0; Reply<void> reply; };
// One studio change set. The lists are shared with the sender and never modified.
struct SyncResources {
  std::shared_ptr<const std::vector<studio::Source>> changed_sources;
  std::shared_ptr<const std::vector<studio::Node>> changed_nodes;
  std::shared_ptr<const std::vector<studio::Client>> changed_clients;
  std::shared_ptr<const std::vector<studio::Source>> removed_sources;
  std::shared_ptr<const std::vector<studio::Node>> removed_nodes;
  std::vector<studio::NodeTransition> node_transitions;
  std::vector<studio::NodeTransition> kind_transitions;
  // Whether this client made the change (false from the studio listener): only then is the
  // image store's copy of a removed image deleted.
  bool local = false;
  Reply<void> reply;
};
struct SetNodeEffects {
  std::string node_id;
  std::vector<studio::GraphicsEffect> effects;
  std::vector<studio::GraphicsEffect> previous_effects;
  Reply<void> reply;
};
struct RefreshNodeUniform { std::string node_id; Reply<void> reply; };
struct RefreshSource { std::string source_id; Reply<void> reply; };
struct AddImageSource { std::string file_path; std::string team_id; Reply<assets::UploadedImage> reply; };
}  // namespace message

struct GraphicsMessage {
  std::variant<message::PlayNodeTransitions, message::UpdateNodes, message::UpdateDisplayName,
               message::UpdateTextSource, message::CreateManagedWindow, message::GetSystemFonts,
               message::CreateAudioAvatar, message::ResolveFontQuery, message::SelectScene,
               message::UpdateOutputConfig, message::SetVirtualBackground, message::ResizeSurface,
               message::SyncResources, message::SetNodeEffects, message::RefreshNodeUniform,
               message::RefreshSource, message::AddImageSource>
      value;
};

// The engine's sending half.
class GraphicsSender {
 public:
  explicit GraphicsSender(platform::runtime::MpscSender<GraphicsMessage> sender) : sender_(std::move(sender)) {}
  // Gives the message back when the receiving half is gone.
  std::optional<GraphicsMessage> try_send(GraphicsMessage message) { return sender_.send(std::move(message)); }
  // Pushes; when the queue is closed the receiver answers "Failed to send graphics message,
  // channel closed" instead.
  template <typename T>
  ReplyReceiver<T> send(GraphicsMessage message, ReplyReceiver<T> receiver);

  ReplyReceiver<void> resize(std::uint32_t width, std::uint32_t height);
  ReplyReceiver<void> update_nodes(std::vector<studio::NodeTransition> transitions);
  ReplyReceiver<void> set_node_effects(std::string node_id, std::vector<studio::GraphicsEffect> effects,
                                       std::vector<studio::GraphicsEffect> previous_effects);
  ReplyReceiver<void> refresh_node_uniform(std::string node_id);
  ReplyReceiver<void> set_virtual_background(std::string source_id, std::string image_path);
  ReplyReceiver<void> refresh_source(std::string source_id);
  ReplyReceiver<void> update_output_config(std::uint32_t width, std::uint32_t height);

 private:
  platform::runtime::MpscSender<GraphicsMessage> sender_;
};

// A new queue: the sender for the engine's owners, the receiver for the engine state.
std::pair<GraphicsSender, std::shared_ptr<MessageReceiver>> graphics_channel();

// Opens a managed output window (the shell's: managed_window_opener in start_up.hpp).
using CreateManagedWindowFn = std::function<boost::asio::awaitable<Result<shared_lib::windowing::ManagedWindow>>(
    const ManagedWindowConfig&, ThemeMode, const GpuResources&)>;

struct MessageHandlerContext {
  // None: CreateManagedWindow answers NotImplemented.
  CreateManagedWindowFn create_managed_window;
  const BindGroupLayouts* blur_layouts = nullptr;  // for blur uniforms
  const BindGroupLayouts* layouts = nullptr;
  // Asks the engine's own queue to build a source's texture again (RefreshSource); none: such
  // a refresh waits for the source's next change.
  std::function<void(std::string source_id)> refresh_source;
};

// Runs one step of the work prepared off the frame (see prepared_work.hpp), then applies every
// queued message and answers each once (or hands its reply to the task that will); returns when
// the queue is empty. It never awaits a pool, a file or the network. Any message marks the next
// frame to be drawn (see FrameChanges).
boost::asio::awaitable<void> message_handler(GraphicsEngineState& state, const MessageHandlerContext& context);

}  // namespace graphics_engine
