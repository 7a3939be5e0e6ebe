// The commands that add a web page, a shape, a text or a picture to the active scene, each with
// the one node that shows it.
#include <cmath>

#include "Quorvinta/records/source_command_args.hpp"
#include "Quorvinta/store/local_sources.hpp"
#include "command_groups.hpp"
#include "compositor.hpp"
#include "new_sources.hpp"
#include "structure_steps.hpp"
#include "node_graphics.hpp"
#include "Quorvinta/commands/studio/utils.hpp"
#include "graphics_engine/assets/upload.hpp"

namespace Quorvinta::commands::studio {

namespace {

namespace ns = new_sources;
namespace gm = graphics_engine::message;
namespace rec = Quorvinta::records;
using shared_lib::Result;
using shared_lib::errors::ApplicationError;
using shared_lib::errors::ErrorCode;

// Both limits are inclusive: a side of 4096 passes and 4097 is refused.
constexpr std::uint32_t kMaxSourceSide = 4096;
constexpr float kMaxFontSize = 4096;
// Put on all four corners of a circle's node, whatever the circle's width.
constexpr float kCircleCornerRadius = 540;

ApplicationError invalid_size() { return ApplicationError::generic(ErrorCode::InvalidType, "Invalid source size"); }

// Zero is refused here, so a source with no area does not reach the document.
bool side_ok(std::uint32_t side) { return side >= 1 && side <= kMaxSourceSide; }

// The parent for a new node of the active scene and its place there; the fitted node for the
// source built under a read hold. `place` makes the node's graphics from the graph.
template <class Place>
boost::asio::awaitable<Result<void>> add_to_active_scene(const StudioCommandContext& context, sl::Source source,
                                                         Place place) {
  // This call runs before the read hold below is taken. Its pair gives the parent's id first and
  // the new node's sort order second.
  auto ordering = utils::next_node_sort_order_in_layout(context, false);
  auto parent = co_await std::move(ordering);
  if (!parent) co_return std::move(parent).error();
  sl::SourceGraph subgraph;
  {
    // The read hold covers the call to `place`, which reads the graph, and ends with this block.
    // Kept through the insertion, it would make any write hold taken there wait for ever.
    auto place_guard = co_await context.studio->read();
    Result<sl::Node> node = place(place_guard->graph, source, parent->first, parent->second);
    if (!node) co_return std::move(node).error();
    // `place` borrows the source, so the source is moved into the subgraph after the node is made.
    subgraph = sl::SourceGraph::from_parts(std::move(source), std::move(*node));
  }
  auto inserting = insert_and_announce(context, std::move(subgraph));
  co_return co_await std::move(inserting);
}

// The placement for sources that need no special graphics. It has the parameters
// `add_to_active_scene` passes to `place`, so the browser and image commands hand it over as it
// is.
Result<sl::Node> fit_visible(const sl::SourceGraph& graph, const sl::Source& source, const std::string& parent,
                             std::uint32_t sort_order) {
  return ns::visible_fit(graph, source, parent, sort_order);
}

// Sizes and address are checked before any id is made or setting stored. The address also serves
// as the source's name and as the name its video and audio data are built with.
boost::asio::awaitable<Result<void>> add_browser_source(const StudioCommandContext& context,
                                                        rec::ArgsOf<rec::AddBrowserSourceArgs> command) {
  rec::AddBrowserSourceArgs& args = command.args;
  if (!side_ok(args.width) || !side_ok(args.height)) co_return invalid_size();
  if (auto url_ok = ns::check_web_url(args.url); !url_ok) co_return std::move(url_ok).error();
  sl::BrowserSource browser;
  browser.id = ns::fresh_id();
  browser.stream_id = ns::fresh_id();
  browser.client_id = context.local_client_id;
  browser.key = ns::fresh_id();
  browser.name = args.url;
  browser.url = args.url;
  browser.video = sl::VideoSourceData{args.url, args.width, args.height, 0, false, std::nullopt};
  browser.audio = sl::AudioSourceData::make(args.url);
  // Kept as this user's choice: only this page at this address may reach this machine's network.
  if (auto kept = Quorvinta::store::set_local_page_url(*context.settings_store, browser.id, args.url); !kept) {
    // The choice is stored under the new source's id before the source is inserted, so a failed
    // store ends the command with the document unchanged.
    co_return std::move(kept).error();
  }
  auto adding = add_to_active_scene(context, sl::Source{std::move(browser)}, fit_visible);
  co_return co_await std::move(adding);
}

boost::asio::awaitable<Result<void>> add_shape_source(const StudioCommandContext& context,
                                                      rec::ArgsOf<rec::AddShapeSourceArgs> command) {
  const rec::AddShapeSourceArgs& args = command.args;
  const bool circle = args.shape_type == sl::ShapeType::Circle;
  // A circle is as high as it is wide, and its width even.
  const std::uint32_t width = circle ? args.width - args.width % 2 : args.width;
  // The requested height is ignored for a circle: 301 x 50 becomes 300 x 300. A rectangle keeps
  // both sides as given.
  const std::uint32_t height = circle ? width : args.height;
  // The check sees the rounded sides. A circle of width 4097 becomes 4096 and passes, while one of
  // width 1 rounds to 0 and is refused.
  if (!side_ok(width) || !side_ok(height) || (circle && args.width < 2)) co_return invalid_size();
  sl::ShapeSource shape;
  shape.id = ns::fresh_id();
  shape.key = ns::fresh_id();
  shape.name = circle ? "Circle" : "Rectangle";
  shape.color = args.color;
  shape.width = width;
  shape.height = height;
  shape.shape_type = args.shape_type;
  // Stays empty for a rectangle with corner radius 0, whose node then keeps the graphics that
  // `visible_fit` gave it.
  std::optional<float> radius;
  if (circle) {
    radius = kCircleCornerRadius;
  } else if (args.corner_radius != 0) {
    radius = static_cast<float>(args.corner_radius);
  }
  auto place = [radius](const sl::SourceGraph& graph, const sl::Source& source, const std::string& parent,
                        std::uint32_t sort_order) -> Result<sl::Node> {
    auto node = ns::visible_fit(graph, source, parent, sort_order);
    // A failed fit is returned as it came. On success this relies on `visible_fit` having given
    // the node graphics data, because the optional is dereferenced unchecked.
    if (node && radius) node->graphics->corner_radius = sl::CornerRadius{*radius, *radius, *radius, *radius};
    return node;
  };
  auto adding = add_to_active_scene(context, sl::Source{std::move(shape)}, place);
  co_return co_await std::move(adding);
}

// The compositor is asked twice, first for a usable font and then to lay the text out. The source
// is built from its answers, so a failure of either request adds nothing.
boost::asio::awaitable<Result<void>> add_text_source(const StudioCommandContext& context,
                                                     rec::ArgsOf<rec::AddTextSourceArgs> command) {
  rec::AddTextSourceArgs& args = command.args;
  // The finite test is needed for NaN, which compares false with everything and would pass both
  // range tests.
  if (!std::isfinite(args.font_size) || args.font_size <= 0 || args.font_size > kMaxFontSize) {
    co_return ApplicationError::graphics(ErrorCode::InvalidType, "Invalid font size");
  }
  if (auto bounded = check_text_argument("text", args.text); !bounded) co_return std::move(bounded).error();
  sl::FontQuery theme_font;
  {
    // The font name is copied and the hold let go before the compositor is asked, because the
    // compositor read-locks the studio itself and could be stalled behind a waiting writer.
    auto theme_guard = co_await context.studio->read();
    theme_font.family_name = theme_guard->settings.theme.font_name;
  }
  auto resolving = detail::ask_compositor<std::optional<sl::FontQuery>>(context, gm::ResolveFontQuery{theme_font, {}});
  auto resolved = co_await std::move(resolving);
  if (!resolved) co_return std::move(resolved).error();
  // Two outcomes are told apart: a failed request has already ended the command, while an answer
  // without a font falls back to the default one.
  const sl::FontQuery font = resolved->value_or(sl::FontQuery::make_default());

  auto rendering = detail::ask_compositor<graphics_engine::TextMeasurement>(
      context, gm::UpdateTextSource{std::nullopt, args.text, font, args.font_color, args.font_size, {}});
  auto rendered = co_await std::move(rendering);
  if (!rendered) co_return std::move(rendered).error();

  sl::TextSource text;
  // The request carried no id, so the source takes the one in the compositor's answer; a fresh id
  // here would not match what the compositor rendered.
  text.id = rendered->id;
  text.key = ns::fresh_id();
  text.name = "Text";
  text.text = std::move(args.text);
  text.font_query = font;
  // Size, width and height come from the same answer, so the stored values belong together.
  text.font_size = rendered->font_size;
  text.font_color = args.font_color;
  text.width = rendered->width;
  text.height = rendered->height;
  // The text keeps its rendered size, centred in the scene.
  auto centre = [](const sl::SourceGraph& graph, const sl::Source& source, const std::string& parent,
                   std::uint32_t sort_order) -> Result<sl::Node> {
    auto scene = graph.source_or_err(parent);
    if (!scene) return ApplicationError(std::move(scene).error());
    auto size = (*scene)->size_f32();
    if (!size) return ApplicationError(std::move(size).error());
    // Not checked for null: this placement is passed along with a text source just below and is
    // used nowhere else.
    const auto* t = source.get_if<sl::TextSource>();
    // In a 1920 x 1080 scene a 400 x 100 text lands at (760, 490). A text wider than the scene
    // gets a negative x and overhangs both sides equally.
    const float x = (size->first - static_cast<float>(t->width)) * 0.5f;
    const float y = (size->second - static_cast<float>(t->height)) * 0.5f;
    return sl::Node::for_source(source, parent, sort_order).with_graphics(detail::new_node_graphics(x, y));
  };
  auto adding = add_to_active_scene(context, sl::Source{std::move(text)}, centre);
  co_return co_await std::move(adding);
}

boost::asio::awaitable<Result<void>> add_image_source(const StudioCommandContext& context,
                                                      rec::AddImageSourceCommandArgs args) {
  const std::string& file_path = args.file_path;
  const std::string& team_id = args.team_id;
  // The path and the team id are both checked before the upload, so a refused argument uploads
  // nothing.
  if (auto picked = ns::check_picked_file(context, file_path); !picked) co_return std::move(picked).error();
  if (auto valid = check_text_argument("teamId", team_id); !valid) co_return std::move(valid).error();
  std::string name = ns::file_stem(file_path);
  auto uploading =
      detail::ask_compositor<graphics_engine::assets::UploadedImage>(context, gm::AddImageSource{file_path, team_id, {}});
  auto uploaded = co_await std::move(uploading);
  if (!uploaded) co_return std::move(uploaded).error();
  sl::ImageSource image;
  image.id = ns::fresh_id();
  image.key = ns::fresh_id();
  image.name = std::move(name);
  // The document stores the uploaded address and the size the upload reported, not the local path.
  image.url = std::move(uploaded->url);
  image.width = uploaded->width;
  image.height = uploaded->height;
  auto adding = add_to_active_scene(context, sl::Source{std::move(image)}, fit_visible);
  co_return co_await std::move(adding);
}

}  // namespace

void add_visual_source_commands(platform::shell::CommandTable& table) {
  ns::add<rec::ArgsOf<rec::AddBrowserSourceArgs>, &add_browser_source>(table, "add_browser_source");
  ns::add<rec::ArgsOf<rec::AddShapeSourceArgs>, &add_shape_source>(table, "add_shape_source");
  ns::add<rec::ArgsOf<rec::AddTextSourceArgs>, &add_text_source>(table, "add_text_source");
  ns::add<rec::AddImageSourceCommandArgs, &add_image_source>(table, "add_image_source");
}

}  // namespace Quorvinta::commands::studio
