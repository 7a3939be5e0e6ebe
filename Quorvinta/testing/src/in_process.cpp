#include "Quorvinta/testing/in_process.hpp"

#include "Quorvinta/dispatcher/dispatcher.hpp"
#include "Quorvinta/store/store.hpp"
#include "Quorvinta/run/run.hpp"
#include "platform/shell/testing/test_context.hpp"
#include "shared_lib/browser/engine.hpp"

namespace Quorvinta::testing {

namespace {

// The page host as the program in this build tree finds it.
shared_lib::browser::engine::StartOptions built_browser(const std::string& helper_path) {
  shared_lib::browser::engine::StartOptions browser;
  browser.helper_path = helper_path.empty() ? std::string(QUORVINTA_HELPER_BUILT) : helper_path;
  browser.assets_dir = std::string(QUORVINTA_BROWSER_ASSETS_BUILT) + "/";
  return browser;
}

}  // namespace

InProcessProgram::InProcessProgram(InProcessOptions options)
    : assets_(options.assets.empty() ? platform::shell::testing::test_assets() : std::move(options.assets)),
      migrations_(Quorvinta::run::migrations()),
      runtime_(platform::runtime::Runtime::Options{4, 4, "inproc"}) {
  runtime_.start();
  platform::shell::Shell::Options shell_options;
  shell_options.runtime = &runtime_;
  shell_options.display = true;
  shell_options.context = platform::shell::Context{Quorvinta::run::shell_config_json(), assets_};
  shell_options.dirs = platform::shell::AppDirs::under(options.root);
  shell_options.sql_migrations = &migrations_;
  shell_ = std::make_unique<platform::shell::Shell>(std::move(shell_options));

  if (options.auth_token) {
    // Under the key the start-up will find, as a login of an earlier run would have left it.
    auto key = Quorvinta::store::load_or_create_session_key();
    auto session = Quorvinta::store::open_session_store(*shell_, key.cipher);
    (void)Quorvinta::store::set_auth_token(*session, *options.auth_token);
  }

  Quorvinta::app::AppOptions app;
  app.service = std::move(options.service);
  app.steps = Quorvinta::app::real_steps(std::move(options.media_dir), built_browser(options.helper_path));
  if (options.adjust_steps) options.adjust_steps(app.steps);
  shell_->set_invoke_handler(Quorvinta::dispatcher::invoke_handler);
  shell_->on_window_event(Quorvinta::run::on_window_event);
  shell_->on_run_event(Quorvinta::app::on_exit);
  // The program's set-up without the controller server: its port belongs to the program tests.
  shell_->on_setup([app = std::move(app)](platform::shell::Shell& shell) mutable {
    Quorvinta::run::open_main_window_and_start(shell, std::move(app));
  });
  thread_ = std::thread([this] {
    shell_->run();
    ended_ = true;
  });
}

InProcessProgram::~InProcessProgram() {
  if (!stopped_) stop(std::chrono::seconds(60));
}

std::shared_ptr<Quorvinta::app::AppState> InProcessProgram::wait_for_state(std::chrono::milliseconds timeout) {
  std::shared_ptr<Quorvinta::app::AppState> state;
  platform::shell::testing::wait_until([&] { return (state = shell_->state<Quorvinta::app::AppState>()) != nullptr; },
                                       timeout);
  return state;
}

platform::shell::Reply InProcessProgram::invoke(std::string name, platform::json::Value arguments) {
  return runtime_.block_on(shell_->invoke(std::move(name), platform::shell::Body{std::move(arguments)}));
}

bool InProcessProgram::stop(std::chrono::milliseconds timeout) {
  if (stopped_) return true;
  stopped_ = true;
  // The code an exit past its limit ends the process with: a failure to the test's runner.
  shell_->exit(1);
  if (!platform::shell::testing::wait_until([&] { return ended_.load(); }, timeout)) {
    // Left to the end of the process: joining would hang the test, destroying the shell under
    // its running loop would crash it.
    thread_.detach();
    (void)shell_.release();
    return false;
  }
  thread_.join();
  Quorvinta::app::end_run(runtime_, std::move(shell_));
  return true;
}

}  // namespace Quorvinta::testing
