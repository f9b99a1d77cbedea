/*
 * Runs one update on its own thread: checks the offered version, finds or downloads the installer,
 * verifies its SHA-256, then starts it and asks the application to exit. `start_update_thread` and
 * `update_thread` guard the run with the shared flag. `run_update` sends each progress state
 * itself and returns only a failure text, which `update_thread` turns into the single "error"
 * event. One `HttpClient` serves both the description request and the installer request.
 */
#include "update/update_run.h"

#include <thread>
#include <utility>

#include "common/env.h"
#include "update/installer.h"
#include "update/version_description.h"

namespace ql::update {
namespace {

using common::Json;

Json state_event(const char* state, const std::string& version) {
  Json event = Json::object();
  event["state"] = state;
  event["version"] = version;
  return event;
}

void pause(const UpdateContext& context, std::chrono::milliseconds duration) {
  if (context.seams.pause) {
    context.seams.pause(duration);
  } else {
    std::this_thread::sleep_for(duration);
  }
}

}  // namespace

bool start_update_thread(UpdateContext context) {
  // The exchange tests and sets in one step, so two callers at once cannot both see 0 and start
  // two runs.
  if (context.running->exchange(1) != 0) return false;
  std::thread(update_thread, std::move(context)).detach();
  return true;
}

void update_thread(UpdateContext context) {
  auto result = run_update(context);
  if (!result) {
    Json event = Json::object();
    event["message"] = result.error();
    event["state"] = "error";
    context.send_update_status(event);
  }
  // Clearing the flag only after the error event keeps a second run from starting while the first
  // is still reporting.
  context.running->exchange(0);
}

std::expected<void, std::string> run_update(const UpdateContext& context) {
  const auto& send = context.send_update_status;
  HttpSettings http = context.seams.http;
  http.user_agent = context.user_agent;
  HttpClient client(std::move(http));

  Json start = Json::object();
  start["pct"] = 0;
  start["state"] = "downloading";
  send(start);

  auto description =
      fetch_version_description(client, context.base_url, context.seams.system_now());
  if (!description) return std::unexpected(description.error());

  const std::string version = offered_version(*description);
  // An equal or older version ends the run with "none", and the installer fields are never read.
  if (!is_newer(version, context.current_version)) {
    send(state_event("none", version));
    return {};
  }

  auto fields = read_installer_fields(*description);
  if (!fields) return std::unexpected(fields.error());

  // The version text names the installer file, so it must not be able to leave the folder.
  if (!is_plain_version(version)) {
    return std::unexpected(std::string("в описании недопустимый номер версии"));
  }
  const std::shared_ptr<platform::System>& system = context.system;
  if (!system)
    return std::unexpected(save_error_text("no system layer to save the installer with"));
  // The folder stays open for the rest of the run: every step below works inside the folder
  // that was checked here, whatever happens to its path meanwhile.
  auto folder = system->private_folder();
  if (!folder) return std::unexpected(save_error_text(folder.error()));
  const std::string name = installer_file_name(version);
  const std::filesystem::path path = (*folder)->path() / name;

  // The open file that was verified, cached or downloaded, is the one that is started.
  std::unique_ptr<platform::PrivateFile> installer =
      cached_installer(**folder, name, fields->sha256);
  if (!installer) {
    const DownloadRequest request{installer_url(context.base_url, fields->url), fields->size, name,
                                  version};
    auto downloaded = download_installer(client, **folder, request, send, context.seams.steady_now);
    if (!downloaded) return std::unexpected(downloaded.error());

    send(state_event("verifying", version));
    // `fields->sha256` is already lower case, like the `finish_hex` output, so upper-case digits
    // in the description do not fail this test.
    if (downloaded->sha256 != fields->sha256) {
      downloaded->file.reset();
      (*folder)->remove_file(name);
      return std::unexpected(std::string(
          "скачанный файл повреждён (контрольная сумма не совпала), попробуйте ещё раз"));
    }
    installer = std::move(downloaded->file);
  }

  // With this variable set, the run stops after verification and reports the file's path instead
  // of starting it.
  if (common::env_var("QLCHATS_UPDATE_DRYRUN")) {
    Json event = state_event("dryrun", version);
    event["file"] = display_path(path);
    send(event);
    return {};
  }

  send(state_event("installing", version));
  pause(context, std::chrono::milliseconds(900));
  auto started = system->start_program(*installer, {"/P", "/R", "/UPDATE"});
  if (!started) return std::unexpected(launch_error_text(started.error()));
  pause(context, std::chrono::milliseconds(1500));
  // Exit is asked for only after a successful start and the second pause; a start failure returns
  // its text, and the application keeps running.
  context.app_exit(0);
  return {};
}

}  // namespace ql::update
