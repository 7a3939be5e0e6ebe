/*
 * Turns an error into nested JSON: the variant's name, then the kind's tag, then the details. The
 * source error is left out of it.
 */
#include "shared_lib/errors/invoke_error.hpp"

namespace shared_lib::errors {

platform::json::Value inner_error_value(const InnerError& inner) {
  platform::json::Value v = platform::json::Value::object();
  v["errorCode"] = name(inner.error_code);
  v["errorType"] = name(inner.error_type);
  v["message"] = inner.message;
  // A missing id stays in the object as null, so the key is present either way.
  v["id"] = inner.id ? platform::json::Value(*inner.id) : platform::json::Value();
  return v;
}

platform::json::Value invoke_error_value(const ApplicationError& error) {
  platform::json::Value middle = platform::json::Value::object();
  // A graph error has no kind, so the fixed key "inner" stands where the tag would be.
  if (const ErrorKind* kind = error.kind())
    middle[name(kind->tag)] = inner_error_value(kind->inner);
  else
    middle["inner"] = inner_error_value(error.inner());
  platform::json::Value outer = platform::json::Value::object();
  outer[name(error.variant())] = std::move(middle);
  return outer;
}

platform::json::Value ApplicationError::into_invoke_error() const {
  return invoke_error_value(*this);
}

}  // namespace shared_lib::errors
