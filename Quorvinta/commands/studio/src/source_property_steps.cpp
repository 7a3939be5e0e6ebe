/*
 * Checks font sizes, applies a record to the local document, and has the compositor redraw a
 * source, passing its failure back to the caller.
 */
#include "source_property_steps.hpp"

#include <cmath>

#include "compositor.hpp"

namespace Quorvinta::commands::studio::source_properties {

using shared_lib::errors::ApplicationError;
using shared_lib::errors::ErrorCode;

// NaN and infinity are refused too; 4096 passes, 0 does not.
Result<void> check_font_size(const std::string& id, float font_size) {
  if (!std::isfinite(font_size) || font_size <= 0.0f || font_size > kMaxFontSize) {
    return ApplicationError::graphics(ErrorCode::InvalidType, "Invalid font size", id);
  }
  return {};
}

Result<void> apply(sl::StudioState& studio, const sl::StateChange& record,
                   const std::string& local_client_id) {
  return studio.apply_state_change(record, local_client_id);
}

boost::asio::awaitable<Result<void>> refresh_source(const StudioCommandContext& context,
                                                    std::string source_id) {
  auto asking = detail::ask_compositor<void>(
      context, graphics_engine::message::RefreshSource{std::move(source_id), {}});
  co_return co_await std::move(asking);
}

// The step owns the id and passes a copy on each call, so a suspended refresh does not depend on
// the step's own string.
EngineStep refresh_step(std::string source_id) {
  return [source_id = std::move(source_id)](const StudioCommandContext& context) {
    return refresh_source(context, source_id);
  };
}

}  // namespace Quorvinta::commands::studio::source_properties
