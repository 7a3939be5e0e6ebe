// The embedder: packs a directory of UI files into the shell's blob (each file compressed with
// Brotli) and writes an assembly file that includes the blob with .incbin, so the program
// carries its UI and never reads it from disk.
//
//   quorvinta_embed <dir> <out.blob> <out.S> <symbol>
//
// The symbol names the blob's first byte; <symbol>_size holds its length (std::size_t).
#include "platform/shell/assets.hpp"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

namespace fs = std::filesystem;
using platform::shell::AssetFile;

namespace {

bool valid_symbol(const std::string& s) {
  if (s.empty() || std::isdigit(static_cast<unsigned char>(s[0]))) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; });
}

// Written only when it changed, so dependants are not rebuilt for nothing.
bool write_if_changed(const fs::path& path, const std::string& data) {
  std::ifstream in(path, std::ios::binary);
  if (in) {
    std::ostringstream old;
    old << in.rdbuf();
    if (old.str() == data) return true;
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
  return static_cast<bool>(out.flush());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::cerr << "usage: quorvinta_embed <dir> <out.blob> <out.S> <symbol>\n";
    return 2;
  }
  fs::path dir = argv[1], blob_path = argv[2], asm_path = argv[3];
  std::string symbol = argv[4];
  if (!valid_symbol(symbol)) {
    std::cerr << "quorvinta_embed: bad symbol " << symbol << "\n";
    return 2;
  }
  std::error_code ec;
  std::vector<fs::path> paths;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
    if (it->is_regular_file()) paths.push_back(it->path());
  if (ec) {
    std::cerr << "quorvinta_embed: cannot list " << dir << ": " << ec.message() << "\n";
    return 1;
  }
  std::sort(paths.begin(), paths.end());
  std::vector<AssetFile> files;
  for (const auto& p : paths) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream data;
    data << in.rdbuf();
    if (!in) {
      std::cerr << "quorvinta_embed: cannot read " << p << "\n";
      return 1;
    }
    std::string rel = fs::relative(p, dir).generic_string();
    files.push_back({rel, platform::shell::media_type_for(rel), data.str()});
  }
  std::string blob = platform::shell::pack_assets(files);
  // The program checks the index again at start; a bad one fails the build here first.
  auto checked = platform::shell::Assets::load(blob);
  if (!checked) {
    std::cerr << "quorvinta_embed: " << checked.error().message() << "\n";
    return 1;
  }
  std::string s = "\t.section .rodata\n\t.global " + symbol + "\n\t.type " + symbol + ", @object\n\t.balign 16\n" +
                  symbol + ":\n\t.incbin \"" + fs::absolute(blob_path).string() + "\"\n" + symbol + "_end:\n\t.global " +
                  symbol + "_size\n\t.type " + symbol + "_size, @object\n\t.balign 8\n" + symbol + "_size:\n\t.quad " +
                  symbol + "_end - " + symbol + "\n\t.section .note.GNU-stack,\"\",@progbits\n";
  if (!write_if_changed(blob_path, blob) || !write_if_changed(asm_path, s)) {
    std::cerr << "quorvinta_embed: cannot write the output\n";
    return 1;
  }
  return 0;
}
