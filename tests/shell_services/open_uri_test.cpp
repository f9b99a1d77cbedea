/*
 * Tests open_with_system on a private desktop built in a temporary directory. The desktop has a
 * shell script handler, a desktop entry claiming x-scheme-handler/x-ql-test, and a mimeapps.list
 * making that entry the default, with XDG_DATA_HOME and XDG_CONFIG_HOME pointing at it. It checks
 * that the URL reaches the handler unchanged, and that an unhandled scheme yields an error with a
 * message.
 */
#include "platform/shell/gio/open_uri_gio.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "shell_services/glib_test_util.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace ql::platform::gio {
namespace {

// A private desktop with one handler for the scheme "x-ql-test" that writes what it was
// given to a file, made the default through mimeapps.list.
TEST(OpenWithSystem, StartsTheDefaultHandlerOrReportsWhyNot) {
  ql::testing::TempDir desktop;
  std::filesystem::create_directories(desktop / "data/applications");
  std::filesystem::create_directories(desktop / "config");
  const std::string handler = desktop / "handler.sh";
  const std::string opened = desktop / "opened.txt";
  {
    // The script writes to a ".part" file and then renames it, so the existence check below never
    // sees a half-written file.
    std::ofstream(handler) << "#!/bin/sh\nprintf '%s' \"$1\" > '" << opened << ".part'\nmv '"
                           << opened << ".part' '" << opened << "'\n";
    std::ofstream(desktop / "data/applications/ql-test-handler.desktop")
        << "[Desktop Entry]\nType=Application\nName=Test handler\nExec=" << handler
        << " %u\nMimeType=x-scheme-handler/x-ql-test;\nNoDisplay=true\n";
    std::ofstream(desktop / "config/mimeapps.list")
        << "[Default Applications]\nx-scheme-handler/x-ql-test=ql-test-handler.desktop\n";
  }
  // owner_all makes the script executable, so the Exec line can run it.
  std::filesystem::permissions(handler, std::filesystem::perms::owner_all);
  ql::testing::ScopedEnv data("XDG_DATA_HOME", (desktop / "data").c_str());
  ql::testing::ScopedEnv config("XDG_CONFIG_HOME", (desktop / "config").c_str());

  // A query with "&", non-ASCII text and a fragment must all reach the handler byte for byte as
  // "$1".
  const std::string url = "x-ql-test://host/path?q=1&r=два#frag";
  auto result = open_with_system(url);
  ASSERT_TRUE(result) << result.error();
  // The handler runs as a separate process, so the test pumps until its file appears.
  ASSERT_TRUE(ql::testing::pump_until([&] { return std::filesystem::exists(opened); }));
  std::stringstream text;
  text << std::ifstream(opened).rdbuf();
  EXPECT_EQ(text.str(), url);

  auto refused = open_with_system("x-ql-nothing-handles-this://x");
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().empty());
}

}  // namespace
}  // namespace ql::platform::gio
