// Who may connect to the controller server: the settings read from controller.json, and the
// decision on one upgrade request.
//
// The rule: without a token, a peer that sends no Origin (a native program) or a listed Origin;
// with a token, the token (with any Origin) or a listed Origin. The token is read from the
// "Authorization: Bearer" field when the request has an Authorization field, else from the
// target's "token" query parameter. A web page always sends an Origin, so no page reaches the
// controller unless the user listed its origin or gave it the token.
//
// Pure: nothing here touches a socket; `refusal` is decided from the request's fields alone, and
// the token is compared in constant time.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared_lib/errors/result.hpp"

namespace Quorvinta::commands::controller {

struct ControllerAccess {
  std::optional<std::string> token;
  std::vector<std::string> allowed_origins;
};

// Reads "controller.json" in `directory` once: absent gives no token and no origins. Fails with
// "controller.json is readable by others" unless it is a regular file (not a link) of this user
// with mode 0600 or stricter, and with a reading error when its content is not the settings
// record or its token is not 32 to 256 printable ASCII characters.
shared_lib::Result<ControllerAccess, std::string> load_controller_access(const std::string& directory);

// What the decision reads of an upgrade request.
struct UpgradeFields {
  std::optional<std::string_view> origin;         // the Origin field, when sent
  std::optional<std::string_view> authorization;  // the Authorization field, when sent
  std::string_view target;                         // the request target: path and query
};

enum class Refusal {
  Unauthorized,  // a token is configured and none valid was shown: 401
  Forbidden,     // an Origin that is not listed, and no token configured: 403
};

// None when the request is admitted.
std::optional<Refusal> refusal(const ControllerAccess& access, const UpgradeFields& request);

}  // namespace Quorvinta::commands::controller
