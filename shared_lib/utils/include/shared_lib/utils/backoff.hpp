// Exponential back-off with jitter, shared by every retry loop (HTTP retries, websocket reconnects).
// Thread-safe: a pure function apart from drawing fresh random bits.
#pragma once

#include <cstdint>

namespace shared_lib::utils {

// min(max, base * 2^attempt) plus a uniform jitter of 0 to 20 % of that (rounded down), in
// milliseconds. When attempt >= 32 or base * 2^attempt does not fit in 32 bits the result is
// exactly `max`, without jitter. base 0 gives 0. Never fails.
std::uint64_t backoff_delay(std::uint32_t base, std::uint32_t max, std::uint32_t attempt);

}  // namespace shared_lib::utils
