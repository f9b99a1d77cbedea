/*
 * Keeps an in-memory private folder and a log of program starts in one shared State that every
 * folder and file it hands out also holds, so they stay usable after the fake is gone. Each name
 * maps to a shared Node; an open file holds its Node, so replacing or removing the name leaves
 * that file's bytes alone. Every access takes the State's lock, while each file keeps its own
 * position. A start records the file's shown path, its current bytes and the arguments, then
 * returns the configured result.
 */
#include "platform/system/fake/fake_system.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>

#include "common/tracked_mutex.h"

namespace ql::platform::fake {

namespace fs = std::filesystem;

struct FakeSystem::State {
  // A separate shared object per file, so that open files outlive their entry in the map.
  struct Node {
    std::string bytes;  // Guarded by lock.
  };

  common::TrackedMutex lock;
  std::expected<fs::path, std::string> folder =
      std::unexpected(std::string("no private folder set"));     // Guarded by lock.
  std::expected<pid_t, std::string> start_result = pid_t{4242};  // Guarded by lock.
  std::map<std::string, std::shared_ptr<Node>> entries;          // Guarded by lock.
  std::vector<Start> starts;                                     // Guarded by lock.
};

namespace {

using State = FakeSystem::State;

class FakePrivateFile final : public PrivateFile {
 public:
  FakePrivateFile(std::shared_ptr<State> state, std::shared_ptr<State::Node> node, fs::path shown)
      : state_(std::move(state)), node_(std::move(node)), shown_(std::move(shown)) {}

  std::expected<std::size_t, std::string> read(std::span<unsigned char> into) override {
    std::lock_guard g(state_->lock);
    const std::string& bytes = node_->bytes;
    // Reading at or past the end yields 0; with 10 bytes, position 4 and an 8-byte buffer, n is 6
    // and position becomes 10.
    const std::size_t n =
        position_ < bytes.size() ? std::min(into.size(), bytes.size() - position_) : 0;
    std::memcpy(into.data(), bytes.data() + position_, n);
    position_ += n;
    return n;
  }

  std::expected<void, std::string> write(std::span<const unsigned char> bytes) override {
    std::lock_guard g(state_->lock);
    std::string& content = node_->bytes;
    // Writing past the end grows the content; any gap before the position is filled with zero
    // bytes.
    if (content.size() < position_ + bytes.size()) content.resize(position_ + bytes.size());
    std::memcpy(content.data() + position_, bytes.data(), bytes.size());
    position_ += bytes.size();
    return {};
  }

  const fs::path& shown() const { return shown_; }
  // Only start_program calls this, inside its locked section; the assertion enforces that.
  std::string content() const {  // Requires the state's lock held.
    state_->lock.assert_held();
    return node_->bytes;
  }

 private:
  std::shared_ptr<State> state_;
  std::shared_ptr<State::Node> node_;
  fs::path shown_;
  std::size_t position_ = 0;  // Used by one thread at a time.
};

class FakePrivateFolder final : public PrivateFolder {
 public:
  FakePrivateFolder(std::shared_ptr<State> state, fs::path path)
      : state_(std::move(state)), path_(std::move(path)) {}

  const fs::path& path() const override { return path_; }

  std::expected<std::unique_ptr<PrivateFile>, std::string> open_file(
      const std::string& name) override {
    std::lock_guard g(state_->lock);
    auto it = state_->entries.find(name);
    if (it == state_->entries.end()) {
      return std::unexpected(std::string("No such file or directory (os error 2)"));
    }
    return std::make_unique<FakePrivateFile>(state_, it->second, path_ / name);
  }

  std::expected<std::unique_ptr<PrivateFile>, std::string> create_file(
      const std::string& name) override {
    std::lock_guard g(state_->lock);
    // A new name gets a null pointer from operator[] and a fresh Node; an existing Node is reused
    // and cleared, so files already open under that name see it emptied.
    auto& node = state_->entries[name];
    if (!node) node = std::make_shared<State::Node>();
    node->bytes.clear();
    return std::make_unique<FakePrivateFile>(state_, node, path_ / name);
  }

  void remove_file(const std::string& name) override {
    std::lock_guard g(state_->lock);
    // Erasing drops only the map's reference; open files keep their Node and bytes.
    state_->entries.erase(name);
  }

 private:
  std::shared_ptr<State> state_;
  fs::path path_;
};

}  // namespace

FakeSystem::FakeSystem() : state_(std::make_shared<State>()) {}

void FakeSystem::set_private_folder(std::expected<fs::path, std::string> folder) {
  std::lock_guard g(state_->lock);
  state_->folder = std::move(folder);
}

void FakeSystem::set_start_result(std::expected<pid_t, std::string> result) {
  std::lock_guard g(state_->lock);
  state_->start_result = std::move(result);
}

std::vector<FakeSystem::Start> FakeSystem::starts() const {
  std::lock_guard g(state_->lock);
  return state_->starts;
}

void FakeSystem::put_file(const std::string& name, std::string content) {
  auto node = std::make_shared<State::Node>();
  node->bytes = std::move(content);
  std::lock_guard g(state_->lock);
  // Only the map's pointer is replaced, so files open under this name keep the old Node's content.
  state_->entries[name] = std::move(node);
}

std::expected<std::unique_ptr<PrivateFolder>, std::string> FakeSystem::private_folder() {
  std::lock_guard g(state_->lock);
  if (!state_->folder) return std::unexpected(state_->folder.error());
  // The folder keeps its own copy of the path; a later set_private_folder does not change folders
  // already handed out.
  return std::make_unique<FakePrivateFolder>(state_, *state_->folder);
}

std::expected<pid_t, std::string> FakeSystem::start_program(PrivateFile& file,
                                                            const std::vector<std::string>& args) {
  // A file that is not a FakePrivateFile makes this cast throw std::bad_cast; the lock must be
  // taken before content() is read.
  auto& fake = dynamic_cast<FakePrivateFile&>(file);
  std::lock_guard g(state_->lock);
  state_->starts.push_back({fake.shown(), fake.content(), args});
  return state_->start_result;
}

}  // namespace ql::platform::fake
