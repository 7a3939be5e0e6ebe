// Writes the model's layer lists and seeded weight blobs (16- and 32-bit) into a directory:
//   gpu_inference_make_weights <dir> [seed]
#include "gpu_inference/model.hpp"

#include <cstdlib>
#include <fstream>
#include <iostream>

namespace {
// Checks the stream after flush(), so a late disk error also returns false.
bool write(const std::string& path, const void* data, size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
  return static_cast<bool>(out.flush());
}
}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::cerr << "usage: gpu_inference_make_weights <dir> [seed]\n";
    return 2;
  }
  std::string dir = argv[1];
  // Without the argument the seed is 1. Text that does not start with a number makes strtoul
  // return 0, which is then used as the seed.
  uint32_t seed = argc == 3 ? static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10)) : 1;
  using gpu_inference::TensorDataType;
  // Both types are generated from the same seed, each with its own layer list and blob, and the
  // suffix keeps their files apart.
  for (auto [type, suffix] : {std::pair{TensorDataType::F16, "f16"}, std::pair{TensorDataType::F32, "f32"}}) {
    auto layers = gpu_inference::segmentation_model_layers(type);
    auto list = gpu_inference::serialize_layers(layers);
    auto blob = gpu_inference::synthetic_blob(layers, type, seed);
    // The directory must already exist, since opening a file does not create it.
    if (!write(dir + "/layers_" + suffix + ".json", list.data(), list.size()) ||
        !write(dir + "/weights_" + suffix + ".bin", blob.data(), blob.size())) {
      std::cerr << "gpu_inference_make_weights: cannot write into " << dir << "\n";
      return 1;
    }
  }
  return 0;
}
