// Lets a record hold a ready JSON value as a field (the controller reply's `data`): written
// as it stands, read as a copy of whatever JSON stands there.
#pragma once

#include "platform/json/codec.hpp"
#include "platform/json/value.hpp"

template <>
struct platform::json::Codec<platform::json::Value> {
  static bool read(const Input& in, Value& out, Error&) {
    out = in.ref().to_value();
    return true;
  }
  static void write(Writer& w, const Value& v) { w.raw_value(v.dump()); }
  static Value to_value(const Value& v) { return v; }
};
