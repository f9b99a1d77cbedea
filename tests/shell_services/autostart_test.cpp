/*
 * Tests the autostart entry written for the desktop. Each value from desktop_exec_value is read
 * back the way a desktop reads it, through parse_exec, and must give the same argv. XdgAutostart
 * is then run through enable, is_enabled and disable under a temporary HOME and XDG_CONFIG_HOME.
 * Other cases cover how the configuration folder is chosen from the environment, how file system
 * failures come back as error text, and an executable whose own path is full of reserved
 * characters.
 */
#include "platform/shell/gio/autostart_xdg.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/child_process.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace ql::platform::gio {
namespace {

using ql::testing::ScopedEnv;
using ql::testing::TempDir;

// What a desktop reads back from an Exec value: the key file's string unescaping, then the
// field-code `%%`, then the quoting rules (which GLib's shell-style parser implements for the
// double-quoted forms we write).
std::vector<std::string> parse_exec(const std::string& entry_text) {
  GKeyFile* file = g_key_file_new();
  EXPECT_TRUE(g_key_file_load_from_data(file, entry_text.c_str(), entry_text.size(),
                                        G_KEY_FILE_NONE, nullptr));
  // The getter gives null when the group or key is missing, so text is empty, g_shell_parse_argv
  // rejects the empty string, and the result is an empty argv.
  gchar* exec = g_key_file_get_string(file, "Desktop Entry", "Exec", nullptr);
  g_key_file_free(file);
  std::string text = exec != nullptr ? exec : "";
  g_free(exec);
  std::string expanded;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Only a doubled percent collapses, so "/opt/100%%/ql" becomes "/opt/100%/ql" and a lone
    // percent is kept.
    if (text[i] == '%' && i + 1 < text.size() && text[i + 1] == '%') ++i;
    expanded += text[i];
  }
  gint argc = 0;
  gchar** argv = nullptr;
  std::vector<std::string> out;
  // When the quoting cannot be parsed, out stays empty, so a bad value fails the comparison
  // instead of crashing.
  if (g_shell_parse_argv(expanded.c_str(), &argc, &argv, nullptr)) {
    for (gint i = 0; i < argc; ++i) out.emplace_back(argv[i]);
    g_strfreev(argv);
  }
  return out;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(DesktopExecValue, QuotesWhatTheSpecificationReserves) {
  struct Case {
    std::vector<std::string> argv;
    std::string expected;
  };
  // Worked case: the fourth entry is "/a\\"b\\$c\\`d\\\\e" in the file. Key file unescaping halves
  // the backslashes to "/a\"b\$c\`d\\e", and shell parsing then yields /a"b$c`d\e. In the sixth
  // entry, the file's \n becomes a real newline and "" keeps the empty argument.
  const Case cases[] = {
      {{"/usr/bin/ql", "--hidden"}, "/usr/bin/ql --hidden"},
      {{"/opt/Quillory Чаты/ql", "--hidden"}, "\"/opt/Quillory Чаты/ql\" --hidden"},
      {{"/opt/100%/ql"}, "/opt/100%%/ql"},
      {{"/a\"b$c`d\\e"}, "\"/a\\\\\"b\\\\$c\\\\`d\\\\\\\\e\""},
      {{"/it's;(x)"}, "\"/it's;(x)\""},
      {{"/a\nb", ""}, "\"/a\\nb\" \"\""},
  };
  for (const Case& c : cases) {
    const std::string value = desktop_exec_value(c.argv);
    EXPECT_EQ(value, c.expected);
    // The Exec text is printed on a mismatch so the failing quoting can be seen.
    EXPECT_EQ(parse_exec("[Desktop Entry]\nExec=" + value + "\n"), c.argv) << value;
  }
}

class AutostartTest : public ::testing::Test {
 protected:
  AutostartTest()
      : config_env_("XDG_CONFIG_HOME", (home_ / "config").c_str()),
        home_env_("HOME", home_.path().c_str()) {}

  TempDir home_;
  ScopedEnv config_env_;
  ScopedEnv home_env_;
  // The entry's file name comes from the first field, Name= comes from the second, and the third
  // is appended to Exec after the executable.
  XdgAutostart autostart_{{"com.quillory.chats", "Quillory Чаты", {"--hidden"}}};
};

TEST_F(AutostartTest, EnableWritesAnEntryThatStartsThisProgramHidden) {
  const std::string path = home_ / "config/autostart/com.quillory.chats.desktop";
  EXPECT_EQ(autostart_.entry_path(), path);
  EXPECT_EQ(autostart_.is_enabled(), false);

  ASSERT_TRUE(autostart_.enable());
  EXPECT_EQ(autostart_.is_enabled(), true);
  const std::string text = read_file(path);
  EXPECT_NE(text.find("[Desktop Entry]\n"), std::string::npos);
  EXPECT_NE(text.find("\nType=Application\n"), std::string::npos);
  EXPECT_NE(text.find("\nName=Quillory Чаты\n"), std::string::npos);
  // Exec must carry the running test binary's own path, so it is read from /proc/self/exe.
  const auto exe = std::filesystem::read_symlink("/proc/self/exe").string();
  EXPECT_EQ(parse_exec(text), (std::vector<std::string>{exe, "--hidden"}));

  // Enabling again replaces the entry and leaves no temporary files behind.
  ASSERT_TRUE(autostart_.enable());
  // Exactly one file in the folder shows that replacing the entry left no temporary sibling.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(home_ / "config/autostart"),
                          std::filesystem::directory_iterator()),
            1);

  ASSERT_TRUE(autostart_.disable());
  EXPECT_EQ(autostart_.is_enabled(), false);
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_TRUE(autostart_.disable()) << "removing an absent entry succeeds";
}

TEST_F(AutostartTest, ConfigHomeFollowsTheBaseDirectoryRules) {
  struct Case {
    const char* xdg_config_home;  // nullptr: unset
    std::string expected_dir;
  };
  // Unset, empty and relative values all fall back to HOME/.config, and each case's ScopedEnv
  // covers the fixture's own setting.
  const Case cases[] = {
      {nullptr, home_ / ".config"},
      {"", home_ / ".config"},
      {"relative/config", home_ / ".config"},  // only absolute paths count
      {"/elsewhere/cfg", "/elsewhere/cfg"},
  };
  for (const Case& c : cases) {
    ScopedEnv env("XDG_CONFIG_HOME", c.xdg_config_home);
    EXPECT_EQ(autostart_.entry_path(), c.expected_dir + "/autostart/com.quillory.chats.desktop")
        << (c.xdg_config_home ? c.xdg_config_home : "(unset)");
  }
}

TEST_F(AutostartTest, FileSystemErrorsAreReturned) {
  // The configuration folder is a plain file: nothing can be written below it.
  { std::ofstream(home_ / "config") << "not a folder"; }
  // With the plain file in the way, is_enabled reports false instead of failing, and disable
  // succeeds because there is nothing to remove.
  EXPECT_EQ(autostart_.is_enabled(), false);
  auto enabled = autostart_.enable();
  ASSERT_FALSE(enabled);
  EXPECT_NE(enabled.error().find("(os error "), std::string::npos) << enabled.error();
  EXPECT_TRUE(autostart_.disable());

  // A read-only autostart folder: the entry cannot be written or removed.
  if (geteuid() != 0) {  // root ignores permission bits
    // Removing the file lets enable create the folder again. Mode 0500 then forbids both writing
    // and deleting the entry, so the old entry stays and is_enabled stays true.
    std::filesystem::remove(home_ / "config");
    ASSERT_TRUE(autostart_.enable());
    chmod((home_ / "config/autostart").c_str(), 0500);
    EXPECT_FALSE(autostart_.enable());
    EXPECT_FALSE(autostart_.disable());
    EXPECT_EQ(autostart_.is_enabled(), true);
    // Write permission is given back so the temporary folder can be removed.
    chmod((home_ / "config/autostart").c_str(), 0700);
  }
}

// The executable's own path goes into Exec; a path full of reserved characters still
// round-trips through a desktop's reading of the entry.
TEST_F(AutostartTest, ExecSurvivesAnAwkwardInstallPath) {
  const std::string dir = home_ / "Quillory Чаты \"$HOME\" `x` \\ 100% (1)";
  std::filesystem::create_directories(dir);
  const std::string exe = dir + "/probe";
  // A copy of the probe is run, so the path that the child reads for itself is the awkward one.
  std::filesystem::copy_file(QL_PROBE_PATH, exe);
  std::filesystem::permissions(exe, std::filesystem::perms::owner_all);

  auto [status, printed] =
      ql::testing::ChildProcess({exe, "autostart-enable"}, ql::testing::PipedOutput{}).finish();
  // The child's output is shown when it fails.
  ASSERT_EQ(status, 0) << printed;
  EXPECT_EQ(parse_exec(read_file(home_ / "config/autostart/com.quillory.chats.desktop")),
            (std::vector<std::string>{exe, "--hidden"}));
}

}  // namespace
}  // namespace ql::platform::gio
