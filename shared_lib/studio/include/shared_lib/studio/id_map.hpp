// Maps and sets keyed by id text, hashed with a seed drawn once per run, so that iteration
// order differs between runs (and between maps of different histories): nothing may depend on
// it. One seed for every map keeps copies, comparisons and moves between maps well-defined.
// Thread-safety: plain containers; the seed is set before first use, thread-safely.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace shared_lib::studio {

// The run's hash seed (random, drawn on first use).
std::uint64_t run_hash_seed();
// A fresh random-looking seed (cheap; for private tables).
std::uint64_t next_hash_seed();

// A fast keyed hash of id texts (ids are short ASCII strings): whole 8-byte words, the tail
// read as one overlapping word.
inline std::uint64_t hash_id(std::string_view s, std::uint64_t seed) {
  auto mix = [](std::uint64_t a, std::uint64_t b) {
    unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
    return static_cast<std::uint64_t>(r) ^ static_cast<std::uint64_t>(r >> 64);
  };
  auto load64 = [](const char* p) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
  };
  auto load32 = [](const char* p) {
    std::uint32_t w;
    std::memcpy(&w, p, 4);
    return std::uint64_t{w};
  };
  constexpr std::uint64_t k0 = 0xa0761d6478bd642fULL, k1 = 0xe7037ed1a0b428dbULL;
  const char* p = s.data();
  const std::size_t n = s.size();
  std::uint64_t h = seed ^ (n * k0);
  if (n >= 8) {
    std::size_t i = 0;
    for (; i + 8 < n; i += 8) h = mix(h ^ load64(p + i), k1);
    h = mix(h ^ load64(p + n - 8), k1 ^ k0);
  } else if (n >= 4) {
    h = mix(h ^ (load32(p) << 32 | load32(p + n - 4)), k1);
  } else if (n > 0) {
    const std::uint64_t w = (std::uint64_t{static_cast<unsigned char>(p[0])} << 16) |
                            (std::uint64_t{static_cast<unsigned char>(p[n / 2])} << 8) |
                            static_cast<unsigned char>(p[n - 1]);
    h = mix(h ^ w, k1);
  }
  return mix(h, k0);
}

struct IdHash {
  using is_transparent = void;
  std::uint64_t seed = run_hash_seed();
  std::size_t operator()(std::string_view s) const { return hash_id(s, seed); }
  std::size_t operator()(const std::string& s) const { return hash_id(s, seed); }
  std::size_t operator()(const char* s) const { return hash_id(s, seed); }
};

struct IdEqual {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const { return a == b; }
};

template <class T>
using IdMap = std::unordered_map<std::string, T, IdHash, IdEqual>;
using IdSet = std::unordered_set<std::string, IdHash, IdEqual>;

}  // namespace shared_lib::studio
