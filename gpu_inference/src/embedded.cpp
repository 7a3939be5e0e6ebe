#include "gpu_inference/model.hpp"

#include "platform/shell/assets.hpp"

#include <cstring>

extern "C" const char gpu_inference_model[];
extern "C" const std::size_t gpu_inference_model_size;

namespace gpu_inference {

namespace {

const platform::shell::Assets& model_assets() {
  static const platform::shell::Assets assets = [] {
    auto loaded = platform::shell::Assets::load(std::string_view(gpu_inference_model, gpu_inference_model_size));
    return loaded ? std::move(loaded).value() : platform::shell::Assets();
  }();
  return assets;
}

std::string file(const std::string& name) {
  auto found = model_assets().get(name);
  return found ? found->body : std::string();
}

}  // namespace

ModelFiles embedded_model(TensorDataType type) {
  const char* suffix = type == TensorDataType::F16 ? "f16" : "f32";
  std::string blob = file(std::string("weights_") + suffix + ".bin");
  ModelFiles files{file(std::string("layers_") + suffix + ".json"), std::vector<std::byte>(blob.size()),
                   file("program.json")};
  std::memcpy(files.blob.data(), blob.data(), blob.size());
  return files;
}

}  // namespace gpu_inference
