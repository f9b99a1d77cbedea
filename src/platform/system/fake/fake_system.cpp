#include "platform/system/fake/fake_system.h"

#include <utility>

namespace ql::platform {

void FakeSystem::set_private_folder(std::expected<std::filesystem::path, std::string> folder) {
  std::lock_guard g(lock_);
  folder_ = std::move(folder);
}

void FakeSystem::set_start_result(std::expected<pid_t, std::string> result) {
  std::lock_guard g(lock_);
  start_result_ = std::move(result);
}

std::vector<FakeSystem::Start> FakeSystem::starts() const {
  std::lock_guard g(lock_);
  return starts_;
}

std::expected<pid_t, std::string> FakeSystem::start_process(const std::filesystem::path& program,
                                                            const std::vector<std::string>& args) {
  std::lock_guard g(lock_);
  starts_.push_back({program, args});
  return start_result_;
}

std::expected<std::filesystem::path, std::string> FakeSystem::private_folder() {
  std::lock_guard g(lock_);
  return folder_;
}

}  // namespace ql::platform
