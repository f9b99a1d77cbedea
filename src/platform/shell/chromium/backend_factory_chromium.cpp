/*
 * Builds the Chromium shell backend. The factory keeps the command line and browser path;
 * `app_build` makes a `ChromiumShell`, claims the single instance and, unless the run was handed
 * to another instance, keeps and starts the shell. `app_run` dereferences `shell_`, so it must
 * follow an `app_build` that returned a shell.
 */
#include "platform/shell/chromium/backend_factory_chromium.h"

#include "platform/shell/chromium/shell_chromium.h"

namespace ql::platform::chromium {

namespace {

class ChromiumBackend : public ShellBackend {
 public:
  ChromiumBackend(std::vector<std::string> args, std::string browser)
      : args_(std::move(args)), browser_(std::move(browser)) {}

  std::expected<BuildResult, std::string> app_build(ShellBuilder builder,
                                                    ShellContext context) override {
    auto shell =
        std::make_shared<ChromiumShell>(args_, browser_, std::move(builder), std::move(context));
    bool handed_over = false;
    std::string error;
    if (!shell->claim_single_instance(handed_over, error)) return std::unexpected(error);
    // Handed over: nothing is kept or started, and the result carries no shell.
    if (handed_over) return BuildResult{nullptr, true};
    shell_ = shell;
    shell->start();
    return BuildResult{shell, false};
  }

  // Runs the shell kept by `app_build`.
  int app_run(const AppHandle&) override { return shell_->run(); }

 private:
  std::vector<std::string> args_;
  std::string browser_;
  std::shared_ptr<ChromiumShell> shell_;
};

}  // namespace

std::unique_ptr<ShellBackend> make_chromium_backend(std::vector<std::string> args,
                                                    std::string browser) {
  return std::make_unique<ChromiumBackend>(std::move(args), std::move(browser));
}

}  // namespace ql::platform::chromium
