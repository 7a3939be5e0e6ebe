/*
 * Fills buffers from the kernel's generator and maps their bytes to id characters, dropping the
 * bytes that would skew the draw.
 */
#include "shared_lib/utils/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace shared_lib::utils {

void random_bytes(void* out, std::size_t size) {
  auto* bytes = static_cast<unsigned char*>(out);
  while (size > 0) {
    ssize_t got = getrandom(bytes, size, 0);
    // getrandom may deliver fewer bytes than asked, hence the loop; a signal can also interrupt
    // it, which is retried.
    if (got < 0) {
      if (errno == EINTR) continue;
      std::fputs("fatal: the operating system's random source failed\n", stderr);
      std::abort();
    }
    bytes += got;
    size -= static_cast<std::size_t>(got);
  }
}

std::string random_string(std::size_t length) {
  constexpr unsigned kAlphabetSize = sizeof(kIdAlphabet) - 1;  // 62
  // Bytes of 248 and above would favour the first characters; they are drawn again.
  constexpr unsigned kLimit = 256 - 256 % kAlphabetSize;
  std::string out;
  out.reserve(length);
  unsigned char buffer[64];
  while (out.size() < length) {
    random_bytes(buffer, sizeof buffer);
    for (unsigned char b : buffer) {
      // kLimit is 256 - 8 = 248: byte 247 maps to index 61, the last character, and 248 is
      // skipped.
      if (b >= kLimit) continue;
      out.push_back(kIdAlphabet[b % kAlphabetSize]);
      if (out.size() == length) break;
    }
  }
  return out;
}

}  // namespace shared_lib::utils
