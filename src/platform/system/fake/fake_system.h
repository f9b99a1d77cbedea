// In-memory `System` for tests of the portable logic. The private folder's files live in memory
// for the life of the fake (across runs); an open file keeps its bytes when its name is replaced
// or removed, as on a real file system. A test sets the folder and the result of program starts,
// may put or replace files, and reads back every start that the logic asked for.
// Thread-safety: every method, also of the folders and files it hands out, may be called from any
// thread; state is behind one lock, taken alone.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/system/system.h"

namespace ql::platform::fake {

class FakeSystem final : public System {
 public:
  struct Start {
    std::filesystem::path program;  // the folder's path and the file's name when it was opened
    std::string content;            // the bytes of the file that was started
    std::vector<std::string> args;
  };

  FakeSystem();

  // The path that `private_folder` shows, or the text it fails with (the default).
  void set_private_folder(std::expected<std::filesystem::path, std::string> folder);
  // What every following `start_program` returns (default: success with pid 4242).
  void set_start_result(std::expected<pid_t, std::string> result);
  std::vector<Start> starts() const;

  // Puts a new file under `name`, replacing the entry (files open under that name keep theirs).
  void put_file(const std::string& name, std::string content);

  std::expected<std::unique_ptr<PrivateFolder>, std::string> private_folder() override;
  std::expected<pid_t, std::string> start_program(PrivateFile& file,
                                                  const std::vector<std::string>& args) override;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace ql::platform::fake
