// Converts the TFLite segmentation model into the files the engine embeds:
//   gpu_inference_convert_tflite <model.tflite> <dir>
// writes <dir>/layers_f16.json, layers_f32.json, weights_f16.bin, weights_f32.bin and
// program.json. An operation it cannot map fails the build with its name.
#include "tflite.hpp"

#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>

namespace {

// Replaces an existing file. The result is taken after flush(), so an error that shows up only
// when buffered bytes reach the disk is reported too.
bool write(const std::filesystem::path& path, const void* data, size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
  return static_cast<bool>(out.flush());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: gpu_inference_convert_tflite <model.tflite> <dir>\n";
    // Wrong usage exits with 2, a failed read, conversion or write with 1.
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::cerr << "gpu_inference_convert_tflite: cannot read " << argv[1] << " (scripts/install-deps fetches it)\n";
    return 1;
  }
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  gpu_inference::tflite::Converted model;
  try {
    // The span only views `bytes`, which must stay alive during the call. Conversion finishes
    // before the directory is touched, so a refused model writes no output.
    model = gpu_inference::tflite::convert(std::as_bytes(std::span(bytes.data(), bytes.size())));
  } catch (const gpu_inference::tflite::FormatError& e) {
    std::cerr << "gpu_inference_convert_tflite: " << argv[1] << ": " << e.what << "\n";
    return 1;
  }
  std::filesystem::path dir = argv[2];
  std::error_code ec;
  // The error code is not examined here: if the directory cannot be made, the first write below
  // fails and reports it.
  std::filesystem::create_directories(dir, ec);
  // Stops at the first failure, leaving the files already written in place.
  if (!write(dir / "layers_f16.json", model.layers_f16.data(), model.layers_f16.size()) ||
      !write(dir / "layers_f32.json", model.layers_f32.data(), model.layers_f32.size()) ||
      !write(dir / "weights_f16.bin", model.weights_f16.data(), model.weights_f16.size()) ||
      !write(dir / "weights_f32.bin", model.weights_f32.data(), model.weights_f32.size()) ||
      !write(dir / "program.json", model.program.data(), model.program.size())) {
    std::cerr << "gpu_inference_convert_tflite: cannot write into " << dir << "\n";
    return 1;
  }
  return 0;
}
