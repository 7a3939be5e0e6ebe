// A shape source's fill colour and kind. A circle rounds every node showing the shape (corner
// radius 540 on each corner), a rectangle squares them; the record carries only the kind, and a
// peer that applies it makes the same node changes.
#include <string>

#include "Quorvinta/records/source_property_args.hpp"
#include "command_groups.hpp"
#include "source_property_steps.hpp"

namespace Quorvinta::commands::studio {

namespace {

namespace rec = Quorvinta::records;
namespace sp = source_properties;
using shared_lib::errors::ApplicationError;
using shared_lib::errors::ErrorCode;
using S = sl::StateChange;

// Exact, with case: anything else is refused before the shape is looked up.
Result<sl::ShapeType> parse_shape_type(const std::string& text) {
  if (text == "circle") return sl::ShapeType::Circle;
  if (text == "rectangle") return sl::ShapeType::Rectangle;
  return ApplicationError::generic(ErrorCode::InvalidType, "Invalid shape type");
}

}  // namespace

void add_shape_commands(platform::shell::CommandTable& table) {
  add_entry(table, sp::redraw_entry<rec::SetShapeColorArgs>(
                       "set_shape_color",
                       [](const rec::SetShapeColorArgs& args, const std::string& key,
                          sl::SourceGraph& graph) -> Result<S> {
                         if (auto set = graph.set_shape_color(args.id, key, args.color); !set) {
                           return ApplicationError(std::move(set).error());
                         }
                         return S{S::SetShapeColor{args.id, key, args.color}};
                       }));
  add_entry(table, sp::redraw_entry<rec::SetShapeTypeArgs>(
                       "set_shape_type",
                       [](const rec::SetShapeTypeArgs& args, const std::string& key,
                          sl::SourceGraph& graph) -> Result<S> {
                         auto shape_type = parse_shape_type(args.shape_type);
                         if (!shape_type) return std::move(shape_type).error();
                         if (auto set = graph.set_shape_type(args.id, key, *shape_type); !set) {
                           return ApplicationError(std::move(set).error());
                         }
                         return S{S::SetShapeType{args.id, key, *shape_type}};
                       }));
}

}  // namespace Quorvinta::commands::studio
