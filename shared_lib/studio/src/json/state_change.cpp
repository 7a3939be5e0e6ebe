// The edit record's readers and writers, instantiated once from its description.
#include "shared_lib/studio/state_change.hpp"

namespace platform::json {

// Passes on the result of read_described, with no checks of its own.
bool Codec<shared_lib::studio::StateChange>::read(const Input& in,
                                                  shared_lib::studio::StateChange& out,
                                                  Error& err) {
  return detail::read_described(in, out, err);
}

// Works from the same description as read, so a field changed there changes both directions.
void Codec<shared_lib::studio::StateChange>::write(Writer& w,
                                                   const shared_lib::studio::StateChange& v) {
  detail::write_described(w, v);
}

// Returns the record as a Value in memory, where write sends it to a Writer.
Value Codec<shared_lib::studio::StateChange>::to_value(const shared_lib::studio::StateChange& v) {
  return detail::described_to_value(v);
}

}  // namespace platform::json
