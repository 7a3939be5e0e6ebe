// Points fontconfig at a test-written configuration with the fonts the tests rely on: DejaVu,
// Inter, WenQuanYi Zen Hei and Noto Color Emoji. Call before the first font operation.
#pragma once

namespace textbrush::testing {
void use_test_fonts();
}
