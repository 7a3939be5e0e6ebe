// The JSON form of an ApplicationError that the UI receives when a command fails.
#pragma once

#include "platform/json/value.hpp"
#include "shared_lib/errors/application.hpp"

namespace shared_lib::errors {

// {"errorCode": ..., "errorType": ..., "id": ... or null, "message": ...}; the source error is
// never written.
platform::json::Value inner_error_value(const InnerError& inner);

// {"<Variant>": {"<Kind>": inner}} for the kind-carrying variants, {"Graph": {"inner": inner}}
// for graph errors. A value tree: printed, its keys come out in byte order.
platform::json::Value invoke_error_value(const ApplicationError& error);

}  // namespace shared_lib::errors
