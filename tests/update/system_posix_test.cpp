/*
 * Tests the POSIX system layer against the real file system: the per-user cache folder it creates
 * or refuses, how files in that folder are opened and created, and how such a file is started as a
 * program. The CacheFolder fixture points HOME and XDG_CACHE_HOME into a fresh temporary folder
 * and restores them afterwards. StartProgram adds a folder that is already opened and the bytes of
 * the descriptor probe, which writes what it inherited to the file named by QL_PROBE_OUT. Cases
 * that change owners need root and are skipped otherwise.
 */
#include "platform/system/posix/system_posix.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>

#include "support/scoped_env.h"
#include "update/local_server.h"
#include "update/other_user.h"

namespace ql::platform::posix {
namespace {

namespace fs = std::filesystem;
using ql::testing::ScopedEnv;
using ql::testing::TempDir;

// Reads the whole file as bytes; a file that cannot be opened reads as "".
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  // lstat reports a link itself rather than its target. 0xFFFF, above any mode masked by 07777,
  // marks a path that is missing.
  if (::lstat(path.c_str(), &st) != 0) return 0xFFFF;
  return st.st_mode & 07777;
}

int wait_exit(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal gives -1, which no exit code equals.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Only a view, valid while `text` lives.
std::span<const unsigned char> bytes_of(const std::string& text) {
  return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

std::string read_all(PrivateFile& file) {
  std::string text;
  unsigned char chunk[4096];
  for (;;) {
    auto n = file.read(chunk);
    // Stops at end of file or on a read error, returning what was read so far.
    if (!n || *n == 0) return text;
    text.append(reinterpret_cast<const char*>(chunk), *n);
  }
}

// A fresh home folder with the cache folder inside it, for one test.
class CacheFolder : public ::testing::Test {
 protected:
  fs::path home() const { return dir.path() / "home"; }
  fs::path expected() const { return home() / ".cache" / "quillory-chats" / "updates"; }
  std::unique_ptr<PrivateFolder> open_folder() {
    auto folder = system->private_folder();
    EXPECT_TRUE(folder.has_value()) << folder.error();
    return folder ? std::move(*folder) : nullptr;
  }

  TempDir dir;
  // The fixture's members start in declaration order, so the folder exists before HOME and
  // XDG_CACHE_HOME point into it. At the end they are destroyed in reverse order, so the variables
  // are put back before the folder is removed.
  ScopedEnv home_env{"HOME", (dir.path() / "home").string()};
  ScopedEnv cache_env{"XDG_CACHE_HOME", (dir.path() / "home" / ".cache").string()};
  std::unique_ptr<System> system = make_posix_system();
};

TEST_F(CacheFolder, IsCreatedWithMode0700WhateverTheUmask) {
  fs::create_directories(home());
  // A umask of 0777 would give new folders mode 0000, so passing shows the modes are set
  // explicitly. The old umask goes back before any assertion can end the test.
  const mode_t old_umask = ::umask(0777);
  auto folder = system->private_folder();
  ::umask(old_umask);
  ASSERT_TRUE(folder.has_value()) << folder.error();
  EXPECT_EQ((*folder)->path(), expected());
  EXPECT_EQ(mode_of(expected()), 0700u);
  EXPECT_EQ(mode_of(expected().parent_path()), 0700u);
  EXPECT_EQ(mode_of(home() / ".cache"), 0700u);
  EXPECT_TRUE(open_folder());
}

TEST_F(CacheFolder, RefusesProgramFoldersOthersCanChange) {
  const fs::path app = expected().parent_path();
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::string error_part;
    unsigned mode_after = 0;  // when not 0: the refused folder keeps this mode
  };
  // Each case starts from an empty home. The world-writable case also checks that the refused
  // folder keeps mode 0777, so refusing it leaves its mode as it was.
  const std::vector<Case> cases = {
      {"world-writable",
       [&] {
         fs::create_directories(expected());
         ::chmod(expected().c_str(), 0777);
       },
       "private folder " + expected().string() + " is writable by other users", 0777},
      {"group-writable parent",
       [&] {
         fs::create_directories(expected());
         ::chmod(app.c_str(), 0770);
       },
       "private folder " + app.string() + " is writable by other users"},
      {"symbolic link",
       [&] {
         fs::create_directories(app);
         fs::create_directories(dir.path() / "elsewhere");
         fs::create_directory_symlink(dir.path() / "elsewhere", expected());
       },
       "(os error 20)"},  // not followed: the link itself is no directory
      {"a file",
       [&] {
         fs::create_directories(app);
         std::ofstream(expected()) << "x";
       },
       "(os error 20)"},
      {"another user's",
       [&] {
         fs::create_directories(expected());
         ASSERT_EQ(::chown(expected().c_str(), 65534, 65534), 0);
       },
       "belongs to another user"},
  };
  for (const auto& c : cases) {
    // Changing an owner needs root, so this case is skipped for other users.
    if (c.error_part == "belongs to another user" && ::geteuid() != 0) continue;  // needs root
    SCOPED_TRACE(c.name);
    fs::remove_all(home());
    c.prepare();
    auto folder = system->private_folder();
    ASSERT_FALSE(folder.has_value());
    EXPECT_NE(folder.error().find(c.error_part), std::string::npos) << folder.error();
    if (c.mode_after != 0) {
      EXPECT_EQ(mode_of(expected()), c.mode_after);
    }
  }
}

// Every folder from the home folder down (from the root for a cache elsewhere) must be one that
// only the user or root can change; a sticky folder counts as such.
TEST_F(CacheFolder, RefusesACacheAnyOfWhoseFoldersOthersCanWrite) {
  // A uid with no account is looked for only when running as root, since only root can give a
  // folder to it; 0 skips the owner checks at the end.
  const uid_t other = ::geteuid() == 0 ? update::testing::unused_uid() : 0;
  struct Case {
    const char* name;
    std::function<void()> prepare;
    fs::path cache;
    std::string error;   // empty: accepted
    fs::path home = {};  // default: home()
  };
  const fs::path root = dir.path();
  const std::vector<Case> cases = {
      {"world-writable folder in the home folder",
       [&] {
         fs::create_directories(home() / "shared");
         ::chmod((home() / "shared").c_str(), 0777);
       },
       home() / "shared" / "cache",
       "cache folder " + (home() / "shared").string() + " is writable by other users"},
      {"group-writable home folder",
       [&] {
         fs::create_directories(home());
         ::chmod(home().c_str(), 0770);
       },
       home() / ".cache", "cache folder " + home().string() + " is writable by other users"},
      {"world-writable folder outside the home folder",
       [&] {
         fs::create_directories(root / "open");
         ::chmod((root / "open").c_str(), 0777);
       },
       root / "open" / "cache",
       "cache folder " + (root / "open").string() + " is writable by other users"},
      {"sticky world-writable folder",
       [&] {
         fs::create_directories(home() / "tmp");
         ::chmod((home() / "tmp").c_str(), 01777);
       },
       home() / "tmp" / "cache", ""},
      {"world-writable folder above the home folder",
       [&] {
         // Home is root/homes/u here, and the world-writable folder above it is accepted because
         // the checks start at the home folder.
         fs::create_directories(root / "homes" / "u");
         ::chmod((root / "homes").c_str(), 0777);
       },
       root / "homes" / "u" / ".cache", "", root / "homes" / "u"},
      {"link to a good folder",
       [&] {
         fs::create_directories(home() / "real");
         fs::create_directory_symlink(home() / "real", home() / "link");
       },
       home() / "link", ""},
      {"link into a world-writable folder",
       [&] {
         // The link itself sits in a good home, but the folder it leads to is what gets checked
         // and refused.
         fs::create_directories(root / "open" / "real");
         ::chmod((root / "open").c_str(), 0777);
         fs::create_directories(home());
         fs::create_directory_symlink(root / "open" / "real", home() / "link");
       },
       home() / "link", "cache folder " + (root / "open").string() + " is writable by other users"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing all three trees undoes the previous case. The ScopedEnv values of each turn are
    // restored at its end, back to the fixture's.
    fs::remove_all(home());
    fs::remove_all(root / "open");
    fs::remove_all(root / "homes");
    c.prepare();
    ScopedEnv home_env("HOME", (c.home.empty() ? home() : c.home).string());
    ScopedEnv cache_env("XDG_CACHE_HOME", c.cache.string());
    auto folder = system->private_folder();
    if (c.error.empty()) {
      ASSERT_TRUE(folder.has_value()) << folder.error();
      // The folder's path is the one with the links resolved, hence the comparison with
      // fs::canonical.
      EXPECT_EQ((*folder)->path(), fs::canonical(c.cache) / "quillory-chats" / "updates");
    } else {
      ASSERT_FALSE(folder.has_value());
      EXPECT_EQ(folder.error(), c.error);
      EXPECT_FALSE(fs::exists(c.cache / "quillory-chats"));  // nothing made below it
    }
  }
  if (other == 0) return;  // the rest needs a second user
  // A folder of the other uid is refused both when sticky and world-writable and when plain 0755,
  // so ownership is checked apart from who can write.
  for (const unsigned mode : {01777u, 0755u}) {
    SCOPED_TRACE(mode);
    fs::remove_all(home());
    fs::create_directories(home() / "theirs");
    ASSERT_EQ(::chown((home() / "theirs").c_str(), other, other), 0);
    ::chmod((home() / "theirs").c_str(), mode);
    ScopedEnv cache_env("XDG_CACHE_HOME", (home() / "theirs" / "cache").string());
    auto folder = system->private_folder();
    ASSERT_FALSE(folder.has_value());
    EXPECT_EQ(folder.error(),
              "cache folder " + (home() / "theirs").string() + " belongs to another user");
  }
}

TEST_F(CacheFolder, FilesAreFoundInTheCheckedFolderWhateverItsPathNowHolds) {
  auto folder = open_folder();
  ASSERT_TRUE(folder);
  // After the rename, a link to an unrelated folder takes the checked path. Writing, opening and
  // removing must still reach the moved folder, which shows the folder object works on the folder
  // it checked, not on its path.
  fs::rename(expected(), expected().string() + ".moved");
  fs::create_directories(dir.path() / "elsewhere");
  fs::create_directory_symlink(dir.path() / "elsewhere", expected());

  auto file = folder->create_file("setup.exe");
  ASSERT_TRUE(file.has_value()) << file.error();
  ASSERT_TRUE((*file)->write(bytes_of("held")));
  EXPECT_EQ(read_file(expected().string() + ".moved/setup.exe"), "held");
  EXPECT_FALSE(fs::exists(dir.path() / "elsewhere" / "setup.exe"));
  auto again = folder->open_file("setup.exe");
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(read_all(**again), "held");
  folder->remove_file("setup.exe");
  EXPECT_FALSE(fs::exists(expected().string() + ".moved/setup.exe"));
}

TEST_F(CacheFolder, OnlyTheUsersRegularFilesAreOpenedAndNothingWaits) {
  auto folder = open_folder();
  ASSERT_TRUE(folder);
  const fs::path file = expected() / "setup.exe";
  const fs::path target = dir.path() / "target";
  // Read end for the FIFO case that has one; it is closed at the end of each turn so it cannot
  // reach the next case.
  int fifo_reader = -1;
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::string open_error;    // empty: opens
    std::string create_error;  // empty: created
  };
  const std::string not_regular = file.string() + " is not a regular file";
  const std::vector<Case> cases = {
      {"regular file",
       [&] {
         std::ofstream(file) << "old";
         ::chmod(file.c_str(), 0600);
       },
       "", ""},
      {"missing", [] {}, "No such file or directory (os error 2)", ""},
      {"symbolic link",
       [&] {
         std::ofstream(target) << "keep";
         // The link points at a file holding "keep", which must stay unchanged whatever open or
         // create does.
         fs::create_symlink(target, file);
       },
       "Too many levels of symbolic links (os error 40)",
       "Too many levels of symbolic links (os error 40)"},
      {"FIFO", [&] { ::mkfifo(file.c_str(), 0600); }, not_regular, not_regular},
      {"FIFO with a reader",
       [&] {
         ::mkfifo(file.c_str(), 0600);
         // Opened without blocking, so preparing the case cannot hang waiting for a writer.
         fifo_reader = ::open(file.c_str(), O_RDONLY | O_NONBLOCK);
       },
       not_regular, not_regular},
      {"folder", [&] { fs::create_directory(file); }, not_regular, not_regular},
      {"another user's file",
       [&] {
         std::ofstream(file) << "old";
         ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
       },
       file.string() + " belongs to another user", file.string() + " belongs to another user"},
  };
  for (const auto& c : cases) {
    if (std::string(c.name) == "another user's file" && ::geteuid() != 0) continue;
    SCOPED_TRACE(c.name);
    fs::remove_all(file);
    fs::remove(target);
    c.prepare();
    // Timing both calls catches an open that waits, as opening a FIFO can; each case must finish
    // within a second.
    const auto began = std::chrono::steady_clock::now();
    auto opened = folder->open_file("setup.exe");
    if (c.open_error.empty()) {
      ASSERT_TRUE(opened.has_value()) << opened.error();
      EXPECT_EQ(read_all(**opened), "old");
    } else {
      ASSERT_FALSE(opened.has_value());
      EXPECT_EQ(opened.error(), c.open_error);
    }
    auto created = folder->create_file("setup.exe");
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(1));
    if (c.create_error.empty()) {
      ASSERT_TRUE(created.has_value()) << created.error();
      // A successful create empties the existing file and turns its mode from 0600 to 0700.
      EXPECT_EQ(read_file(file), "");  // emptied
      EXPECT_EQ(mode_of(file), 0700u);
    } else {
      ASSERT_FALSE(created.has_value());
      EXPECT_EQ(created.error(), c.create_error);
      // A regular file left at the name must still hold "old", since a failed create must not
      // truncate it.
      if (fs::is_regular_file(fs::symlink_status(file))) {
        EXPECT_EQ(read_file(file), "old");
      }
    }
    if (fs::exists(target)) {
      EXPECT_EQ(read_file(target), "keep");
    }
    if (fifo_reader >= 0) ::close(std::exchange(fifo_reader, -1));
  }
}

// Program start: the probe is a small program of these tests that reports the descriptors it
// inherited before it does anything else, and its arguments.
class StartProgram : public CacheFolder {
 protected:
  // Each test of this fixture gets the cache folder already opened, and a failure to open it ends
  // the test here.
  void SetUp() override {
    folder = open_folder();
    ASSERT_TRUE(folder);
  }

  std::unique_ptr<PrivateFile> put(const std::string& name, const std::string& content) {
    auto file = folder->create_file(name);
    EXPECT_TRUE(file.has_value()) << file.error();
    // A file that could not be created gives nullptr, which callers check.
    if (!file) return nullptr;
    EXPECT_TRUE((*file)->write(bytes_of(content)));
    return std::move(*file);
  }

  // Starts `file`, waits for it, and returns what the probe reported.
  std::vector<std::string> probe_report(PrivateFile& file, const std::vector<std::string>& args) {
    // Points QL_PROBE_OUT at the report only for this start, and removes any old report so a probe
    // that wrote nothing cannot pass with an earlier round's lines.
    ScopedEnv out("QL_PROBE_OUT", report.string());
    fs::remove(report);
    auto pid = system->start_program(file, args);
    EXPECT_TRUE(pid.has_value()) << pid.error();
    if (!pid) return {};
    EXPECT_EQ(wait_exit(*pid), 0);
    std::vector<std::string> lines;
    std::ifstream in(report);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // QL_DESCRIPTOR_PROBE is a path the build defines, and each test copies these bytes into the
  // cache folder. These members start after the base class's, so `dir` exists when `report` is
  // made.
  const std::string probe = read_file(QL_DESCRIPTOR_PROBE);
  const fs::path report = dir.path() / "probe-report";
  std::unique_ptr<PrivateFolder> folder;
};

TEST_F(StartProgram, PassesArgvVerbatimAndNoDescriptorBeyondTheStandardOnes) {
  // The pipe's descriptors stay open across exec unless the start closes them, and the report must
  // not list them.
  int leak[2];
  ASSERT_EQ(::pipe(leak), 0);  // deliberately without close-on-exec
  auto file = put("setup.exe", probe);
  ASSERT_TRUE(file);
  // Standard input, output and error as this process has them, then the arguments.
  std::vector<std::string> expected_report;
  for (int fd = 0; fd <= 2; ++fd) {
    // Only those of descriptors 0 to 2 that are open here are expected, so the check holds however
    // the tests are run.
    if (::fcntl(fd, F_GETFD) != -1) expected_report.push_back("fd " + std::to_string(fd));
  }
  // Spaces, shell syntax, a glob and an empty string must reach the probe unchanged, showing that
  // no shell splits or expands them. argv[0] is the file's full path in the folder.
  const std::vector<std::string> args = {"/P", "a b", "$(touch x); rm -rf y", "*", ""};
  expected_report.push_back("arg " + (expected() / "setup.exe").string());
  for (const auto& arg : args) expected_report.push_back("arg " + arg);
  // Twenty starts from the same open file must each give the same report.
  for (int round = 0; round < 20; ++round) {
    EXPECT_EQ(probe_report(*file, args), expected_report);
  }
  ::close(leak[0]);
  ::close(leak[1]);
}

TEST_F(StartProgram, StartsTheOpenFileWhateverItsNameNowHolds) {
  put("setup.exe", probe);
  auto opened = folder->open_file("setup.exe");
  ASSERT_TRUE(opened.has_value()) << opened.error();
  ASSERT_TRUE(read_all(**opened) == probe);
  const fs::path marker = dir.path() / "other-ran";
  fs::rename(expected() / "setup.exe", expected() / "moved.exe");
  // The name now holds a script that would create the marker if it ran. The missing marker and the
  // report's last line show that the probe, the file opened earlier, ran instead.
  std::ofstream(expected() / "setup.exe") << "#!/bin/sh\ntouch '" << marker.string() << "'\n";
  ::chmod((expected() / "setup.exe").c_str(), 0700);
  const auto lines = probe_report(**opened, {"/UPDATE"});
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "arg /UPDATE");
  EXPECT_FALSE(fs::exists(marker));

  // A file written through the folder whose name was taken over afterwards is not started.
  auto written = put("next.exe", probe);
  fs::rename(expected() / "next.exe", expected() / "next-moved.exe");
  std::ofstream(expected() / "next.exe") << "#!/bin/sh\ntouch '" << marker.string() << "'\n";
  // Unlike `opened`, `written` came from create_file, and start_program refuses it once its name
  // holds another file, naming the replaced path.
  auto started = system->start_program(*written, {});
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error(),
            (expected() / "next.exe").string() + " was replaced after it was written");
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(StartProgram, RunsScriptsAndMakesTheFileRunnable) {
  const fs::path out = dir.path() / "script-args";
  // printf repeats its format for each argument, so three arguments give "[/P][/R][/UPDATE]".
  auto file = put("setup.exe", "#!/bin/sh\nprintf '[%s]' \"$@\" > '" + out.string() + "'\n");
  ASSERT_TRUE(file);
  ::chmod((expected() / "setup.exe").c_str(), 0600);
  auto pid = system->start_program(*file, {"/P", "/R", "/UPDATE"});
  ASSERT_TRUE(pid.has_value()) << pid.error();
  EXPECT_EQ(wait_exit(*pid), 0);
  EXPECT_EQ(read_file(out), "[/P][/R][/UPDATE]");
  EXPECT_EQ(mode_of(expected() / "setup.exe"), 0700u);
}

TEST_F(StartProgram, ReportsFailuresWithTheSystemText) {
  struct Case {
    std::string content;
    std::string error;
  };
  // Errors read as the system's message followed by "(os error N)" with the errno number: 8 when
  // the content is no format the system runs, 2 when a script's interpreter is missing.
  const std::vector<Case> cases = {
      {"MZ not for this system", "Exec format error (os error 8)"},
      {"#!/nonexistent/interpreter\n", "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    auto file = put("setup.exe", c.content);
    ASSERT_TRUE(file);
    auto pid = system->start_program(*file, {"/P"});
    ASSERT_FALSE(pid.has_value());
    EXPECT_EQ(pid.error(), c.error);
  }
}

}  // namespace
}  // namespace ql::platform::posix
