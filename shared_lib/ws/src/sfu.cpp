/*
 * Tells whether a credential is set without revealing its text.
 */
#include "shared_lib/ws/sfu.hpp"

namespace shared_lib::ws::sfu {

std::string masked_credential(const std::optional<std::string>& credential) {
  return credential ? "***" : "none";
}

}  // namespace shared_lib::ws::sfu
