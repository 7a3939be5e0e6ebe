// The context's engine deadline as the one deadline helper takes it (see
// shared_lib/errors/events.hpp): every engine answer a studio command awaits is bounded by it.
//
// Thread-safety: a task of the shared runtime; the step must own what it uses (by value), or
// use what outlives it (the context).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <utility>

#include "Quorvinta/commands/studio/context.hpp"
#include "shared_lib/errors/events.hpp"
#include "shared_lib/errors/result.hpp"

namespace Quorvinta::commands::studio::detail {

inline shared_lib::errors::events::EngineDeadline deadline_of(const StudioCommandContext& context) {
  return {context.engine_deadline, context.clock};
}

// The step bounded by the context's deadline; past it, the generic time-out.
template <class T>
boost::asio::awaitable<shared_lib::Result<T>> within_deadline(const StudioCommandContext& context,
                                                              boost::asio::awaitable<shared_lib::Result<T>> step) {
  return shared_lib::errors::events::within_deadline<T>(std::move(step), deadline_of(context));
}

}  // namespace Quorvinta::commands::studio::detail
