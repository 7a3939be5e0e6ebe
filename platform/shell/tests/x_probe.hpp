// Looks at and types into X windows through a connection of its own (kept apart from the X
// headers, whose macros clash with ordinary names).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform::shell::testing {

struct XRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  friend bool operator==(const XRect&, const XRect&) = default;
};

class XProbe {
 public:
  explicit XProbe(const std::string& display);
  ~XProbe();
  XProbe(const XProbe&) = delete;
  XProbe& operator=(const XProbe&) = delete;

  bool ok() const { return display_ != nullptr; }
  // The pixel (0xRRGGBB) at (x, y) of `window`.
  std::optional<std::uint32_t> pixel(std::uint64_t window, int x, int y);
  // `window`'s rectangle within `top`.
  std::optional<XRect> rect_in(std::uint64_t window, std::uint64_t top);
  // Moves the pointer over `top`, gives it the focus and presses `keys` (keysym names, held
  // together), then releases them in reverse.
  void type(std::uint64_t top, const std::vector<std::string>& keys);

 private:
  void* display_ = nullptr;
};

}  // namespace platform::shell::testing
