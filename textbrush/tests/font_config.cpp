#include "font_config.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <unistd.h>

namespace textbrush::testing {

void use_test_fonts() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Beside the test program, in the build tree: every test process of the program shares the
    // configuration and the font cache, and none leaves anything in the temporary directory.
    const auto dir = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "test-fonts";
    std::filesystem::create_directories(dir / "cache");
    const auto file = dir / "fonts.conf";
    // Written aside and renamed into place: a process reading it never sees it half written.
    const auto written = dir / ("fonts.conf." + std::to_string(::getpid()));
    {
      std::ofstream out(written);
      out << "<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"fonts.dtd\">\n<fontconfig>\n"
          << "  <dir>/usr/share/fonts/truetype/dejavu</dir>\n"
          << "  <dir>/usr/share/fonts/opentype/inter</dir>\n"
          << "  <dir>/usr/share/fonts/truetype/wqy</dir>\n"
          << "  <dir>/usr/share/fonts/truetype/noto</dir>\n"
          << "  <include ignore_missing=\"yes\">/etc/fonts/conf.d</include>\n"
          << "  <cachedir>" << (dir / "cache").string() << "</cachedir>\n"
          << "</fontconfig>\n";
    }
    std::filesystem::rename(written, file);
    ::setenv("FONTCONFIG_FILE", file.c_str(), 1);
  });
}

}  // namespace textbrush::testing
