// Random ids and keys drawn from the operating system's CSPRNG.
// Thread-safe: every call reads the kernel's generator directly.
#pragma once

#include <cstddef>
#include <string>

namespace shared_lib::utils {

// The 62 characters ids are made of.
inline constexpr char kIdAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// `length` characters drawn uniformly from `kIdAlphabet` (rejection sampling over getrandom).
// The process stops if the operating system cannot provide random bytes.
std::string random_string(std::size_t length);

// Fills `size` bytes from the kernel's generator; the process stops if it cannot.
void random_bytes(void* out, std::size_t size);

}  // namespace shared_lib::utils
