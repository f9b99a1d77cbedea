// A private temporary folder per test, removed afterwards.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

namespace ql::test {

class TempDir {
 public:
  // mkdtemp rewrites the six X characters in place, which is why it is given pattern.data(), and
  // it creates the folder for the owner only. A failure is recorded as a test failure, but
  // construction still goes on and sets the path.
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "ql-services-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    // Owner access is added back first, so remove_all can enter the top folder even if a test
    // closed it. Errors from both steps are ignored, so the destructor never throws.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // Joins with a plain slash, so nested names such as "made/on/demand" work as well.
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Sets an environment variable for the scope and restores the old value afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // Remembers whether the variable existed, so an unset variable is told apart from one set to
    // an empty value.
    if (const char* old = getenv(name)) old_ = old, had_old_ = true;
    // A null value unsets the variable for the scope.
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (had_old_) {
      setenv(name_.c_str(), old_.c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::string old_;
  bool had_old_ = false;
};

}  // namespace ql::test
