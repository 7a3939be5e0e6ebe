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
    const auto dir = std::filesystem::temp_directory_path() / ("textbrush-fonts-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir / "cache");
    const auto file = dir / "fonts.conf";
    std::ofstream out(file);
    out << "<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"fonts.dtd\">\n<fontconfig>\n"
        << "  <dir>/usr/share/fonts/truetype/dejavu</dir>\n"
        << "  <dir>/usr/share/fonts/opentype/inter</dir>\n"
        << "  <dir>/usr/share/fonts/truetype/wqy</dir>\n"
        << "  <dir>/usr/share/fonts/truetype/noto</dir>\n"
        << "  <include ignore_missing=\"yes\">/etc/fonts/conf.d</include>\n"
        << "  <cachedir>" << (dir / "cache").string() << "</cachedir>\n"
        << "</fontconfig>\n";
    out.close();
    ::setenv("FONTCONFIG_FILE", file.c_str(), 1);
  });
}

}  // namespace textbrush::testing
