/*
 * Decides whether a websocket upgrade may reach the controller, and reads the settings that
 * decision rests on. `load_controller_access` takes the token and the allowed origins from
 * controller.json in the given directory, and `refusal` then weighs a request's Origin field and
 * the token it shows against them. A missing settings file yields a default access, while a file
 * that can't be read, is open to others or holds an unfit token yields an error text. Nothing is
 * kept between calls.
 */
#include "Quorvinta/commands/controller/access.hpp"

#include <boost/url/parse.hpp>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "Quorvinta/records/controller.hpp"
#include "Quorvinta/records/stores.hpp"
#include "platform/json/json.hpp"

namespace Quorvinta::commands::controller {

namespace rec = Quorvinta::records;
namespace pj = platform::json;

namespace {

bool same_secret(std::string_view a, std::string_view b) {
  // The sizes are compared first because CRYPTO_memcmp reads the same number of bytes from both
  // sides. Its running time does not depend on where the contents differ.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  // The size check comes first: std::equal walks the whole prefix and would read past the end of a
  // shorter text.
  return text.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
           // std::tolower is undefined for negative values, which a plain char above 0x7f can be,
           // hence the casts.
           return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
         });
}

// The token an Authorization field shows: empty unless it is a bearer token.
std::string bearer_token(std::string_view authorization) {
  // The space belongs to the prefix: "bearer abc" gives "abc", while "Bearerabc" does not match.
  constexpr std::string_view kBearer = "Bearer ";
  if (!starts_with_ignoring_case(authorization, kBearer)) return {};
  return std::string(authorization.substr(kBearer.size()));
}

// The decoded value of the target's first "token" parameter; none when the target has none or
// does not parse.
std::optional<std::string> query_token(std::string_view target) {
  auto url = boost::urls::parse_uri_reference(target);
  if (!url) return std::nullopt;
  const auto params = url->params();
  const auto found = params.find("token");
  if (found == params.end()) return std::nullopt;
  return (*found).value;
}

}  // namespace

// No value means the request may go on. The order matters: a listed origin passes without a token,
// then a missing token setting decides by the Origin field alone, and the token comparison comes
// last.
std::optional<Refusal> refusal(const ControllerAccess& access, const UpgradeFields& request) {
  const auto& origins = access.allowed_origins;
  const bool listed =
      request.origin && std::find(origins.begin(), origins.end(), *request.origin) != origins.end();
  if (listed) return std::nullopt;
  // With no token configured, a request that names an unlisted origin is forbidden and one without
  // an Origin field passes.
  if (!access.token) return request.origin ? std::optional(Refusal::Forbidden) : std::nullopt;
  // An Authorization field takes precedence: when it is there, the target's token is not looked
  // at, even if the field holds no bearer token.
  const auto shown = request.authorization ? bearer_token(*request.authorization) : query_token(request.target);
  if (shown && same_secret(*shown, *access.token)) return std::nullopt;
  return Refusal::Unauthorized;
}

shared_lib::Result<ControllerAccess, std::string> load_controller_access(const std::string& directory) {
  const std::string path = directory + "/controller.json";
  // O_NOFOLLOW makes a symbolic link in the last path component fail with ELOOP, and O_NONBLOCK
  // keeps the open from hanging on a FIFO that has no writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return ControllerAccess{};
    if (errno == ELOOP) return std::string("controller.json is readable by others");
    return std::string("Failed to read controller.json: ") + std::strerror(errno);
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat info {};
  // The checks use the open descriptor, not the path, so they speak of the very file read below.
  // Mode 0600 passes since 0600 & 077 is 0; 0640 leaves 040 and is refused.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid() ||
      (info.st_mode & 077) != 0)
    return std::string("controller.json is readable by others");
  std::string text;
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::string("Failed to read controller.json: ") + std::strerror(errno);
    }
    if (n == 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
    // Checked after each chunk, so the text outgrows the limit by at most one chunk before reading
    // stops. A text of exactly the limit passes.
    if (text.size() > rec::kControllerTextLimits.max_size)
      return std::string("Failed to read controller.json: larger than 64 KiB");
  }
  auto value = pj::Value::parse(text, rec::kControllerTextLimits);
  if (!value) return "Failed to read controller.json: " + value.error().message();
  auto stored = rec::read_stored<rec::ControllerSettingsV1>(*value);
  if (!stored) return "Failed to read controller.json: " + stored.error().error.message();
  const auto& settings = stored->record;
  if (settings.token) {
    const auto& token = *settings.token;
    // Space (0x20) and DEL (0x7f) fall outside the range, and bytes past ASCII fail whether char
    // is signed or not.
    const bool printable = std::all_of(token.begin(), token.end(), [](char c) { return c > 0x20 && c < 0x7f; });
    if (token.size() < 32 || token.size() > 256 || !printable)
      return std::string("Failed to read controller.json: the token must be 32 to 256 printable ASCII characters");
  }
  return ControllerAccess{settings.token, settings.allowed_origins};
}

}  // namespace Quorvinta::commands::controller
