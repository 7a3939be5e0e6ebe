#include "platform/shell/testing/test_context.hpp"

#include "platform/json/value.hpp"

#include <atomic>
#include <cstdlib>
#include <random>

namespace platform::shell::testing {

std::string test_config(int width, int height) {
  platform::json::Value c = platform::json::Value::object();
  c["productName"] = "Quorvinta";
  c["version"] = "0.0.1-test";
  c["identifier"] = "com.quorvinta.test";
  platform::json::Value w = platform::json::Value::object();
  w["label"] = "main";
  w["url"] = "index.html";
  w["title"] = "Quorvinta";
  w["width"] = width;
  w["height"] = height;
  w["minWidth"] = 200;
  w["minHeight"] = 150;
  c["windows"].push_back(std::move(w));
  return c.dump();
}

std::string test_assets(const std::string& app_js, const std::string& child_js) {
  std::vector<AssetFile> files = {
      {"index.html", "text/html",
       "<!doctype html><html><head><meta charset=\"utf-8\"><link rel=\"stylesheet\" href=\"style.css\">"
       "<script>window.inlineRan = true;</script>"
       "<script src=\"app.js\"></script></head><body><p id=\"t\">test page</p></body></html>"},
      {"child.html", "text/html",
       "<!doctype html><html><head><meta charset=\"utf-8\"><link rel=\"stylesheet\" href=\"style.css\">"
       "<script src=\"child.js\"></script></head><body></body></html>"},
      {"child.js", "text/javascript", child_js.empty() ? "window.childLoaded = true;" : child_js},
      {"app.js", "text/javascript", app_js.empty() ? "window.appLoaded = true;" : app_js},
      {"style.css", "text/css", "html,body{background:transparent}"},
      {"data.txt", "text/plain", std::string(100, 'x')},
  };
  return pack_assets(files);
}

TempDir::TempDir() {
  std::random_device rd;
  path = std::filesystem::temp_directory_path() / ("quorvinta-shell-" + std::to_string(rd()) + std::to_string(::getpid()));
  std::filesystem::create_directories(path);
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::permissions(path, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path, ec);
}

RunningShell::RunningShell(bool display, std::vector<Migration>* migrations, const std::string& app_js,
                           std::function<void(Shell&)> before_run, const std::string& child_js)
    : assets_(test_assets(app_js, child_js)), runtime_(platform::runtime::Runtime::Options{2, 2, "shell-test"}) {
  runtime_.start();
  Shell::Options o;
  o.runtime = &runtime_;
  o.display = display;
  o.context = Context{test_config(), assets_};
  o.dirs = AppDirs::under(dir_.path);
  o.sql_migrations = migrations;
  shell_ = std::make_unique<Shell>(std::move(o));
  if (before_run) before_run(*shell_);
  thread_ = std::thread([this] {
    code_ = shell_->run();
    ended_ = true;
  });
}

int RunningShell::stop(int code) {
  if (thread_.joinable()) {
    shell_->exit(code);
    thread_.join();
  }
  return code_.load();
}

RunningShell::~RunningShell() {
  stop(0);
  runtime_.stop();
  shell_.reset();
}

}  // namespace platform::shell::testing
