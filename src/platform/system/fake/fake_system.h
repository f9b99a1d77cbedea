// In-memory `System` for tests of the portable logic: a test sets the private folder and the
// result of the next process starts, and reads back every start that the logic asked for.
// Thread-safety: every method may be called from any thread; state is behind `lock_`.
#pragma once

#include <expected>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "platform/system/system.h"

namespace ql::platform {

class FakeSystem final : public System {
 public:
  struct Start {
    std::filesystem::path program;
    std::vector<std::string> args;
  };

  // What `private_folder` returns. The folder is not created.
  void set_private_folder(std::expected<std::filesystem::path, std::string> folder);
  // What every following `start_process` returns (default: success with pid 4242).
  void set_start_result(std::expected<pid_t, std::string> result);
  std::vector<Start> starts() const;

  std::expected<pid_t, std::string> start_process(const std::filesystem::path& program,
                                                  const std::vector<std::string>& args) override;
  std::expected<std::filesystem::path, std::string> private_folder() override;

 private:
  mutable std::mutex lock_;  // Taken alone, for the few fields below.
  std::expected<std::filesystem::path, std::string> folder_ =
      std::unexpected(std::string("no private folder set"));  // Guarded by lock_.
  std::expected<pid_t, std::string> start_result_ = pid_t{4242};  // Guarded by lock_.
  std::vector<Start> starts_;                                      // Guarded by lock_.
};

}  // namespace ql::platform
