/*
 * Checks the updater's pure helpers: how a download link is built from a base, which version texts
 * may become part of a file name, how paths with bad UTF-8 are shown, the expected download size,
 * and when progress events go out. It also checks whether a cached installer is reused. The
 * progress tests move time by hand with ManualClock, and the cache test runs against the fake
 * system.
 */
#include "update/installer.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "platform/system/fake/fake_system.h"
#include "support/manual_clock.h"
#include "update/local_server.h"

namespace ql::update {
namespace {

using common::Json;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;
using ql::testing::ManualClock;

TEST(InstallerUrl, UsesHttpPrefixedTextAsIsAndAppendsEverythingElse) {
  EXPECT_EQ(installer_url("http://b", "https://cdn/x.exe"), "https://cdn/x.exe");
  EXPECT_EQ(installer_url("http://b", "http://cdn/x.exe"), "http://cdn/x.exe");
  EXPECT_EQ(installer_url("http://b", "/dl/x.exe"), "http://b/dl/x.exe");
  EXPECT_EQ(installer_url("http://b", "dl/x.exe"), "http://bdl/x.exe");
  EXPECT_EQ(installer_url("http://b", "HTTPS://cdn/x.exe"), "http://bHTTPS://cdn/x.exe");
  EXPECT_EQ(installer_url("http://b", "htt"), "http://bhtt");
}

TEST(PlainVersion, AllowsOnlyNameSafeTexts) {
  const std::vector<std::string> good_texts = {"1.0.19", "2.0.0-beta+7", "a_b", "...",
                                               std::string(64, '9')};
  for (const auto& good : good_texts) {
    EXPECT_TRUE(is_plain_version(good)) << good;
  }
  // Accepted texts have up to 64 characters of letters, digits and "._-+", and "..." passes while
  // "." and ".." do not. Refused texts are empty or 65 characters long, or hold separators,
  // spaces, control or non-ASCII bytes, ":" or "~".
  const std::vector<std::string> bad = {
      "",    ".", "..", "../x", "1/2", "1\\2", "1 2", "1\n", std::string(65, '9'), "1.0\xC3\xA9",
      "a:b", "~1"};
  for (const auto& text : bad) EXPECT_FALSE(is_plain_version(text)) << text;
  EXPECT_EQ(installer_file_name("1.0.19"), "Quillory-Chats-Setup-1.0.19.exe");
}

TEST(DisplayPath, ReplacesInvalidUtf8) {
  // The well-formed bytes pass through unchanged. The stray byte becomes one copy of the
  // three-byte replacement, and the cut-off pair at the end becomes two copies.
  EXPECT_EQ(display_path("/tmp/\xD0\xBF/a\xFF"
                         "b\xE2\x82"),
            "/tmp/\xD0\xBF/a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(ExpectedTotal, PrefersTheSizeThenReadsContentLength) {
  struct Case {
    std::uint64_t size;
    std::vector<std::pair<std::string, std::string>> headers;
    std::uint64_t total;
  };
  // A nonzero size wins over the header. Otherwise Content-Length is matched case-insensitively,
  // may carry surrounding spaces and a plus sign, and must fit in 64 bits: the maximum passes and
  // one more gives 0. A minus sign, an inner space or hex digits also give 0, and of two such
  // headers the first one counts.
  const std::vector<Case> cases = {
      {1000, {{"Content-Length", "2000"}}, 1000},
      {0, {{"content-LENGTH", "2000"}}, 2000},
      {0, {{"Content-Length", " +2000 "}}, 2000},
      {0, {{"Content-Length", "18446744073709551615"}}, 18446744073709551615ull},
      {0, {{"Content-Length", "18446744073709551616"}}, 0},
      {0, {{"Content-Length", "-1"}}, 0},
      {0, {{"Content-Length", "12 3"}}, 0},
      {0, {{"Content-Length", "0x10"}}, 0},
      {0, {{"X-Length", "5"}}, 0},
      {0, {{"Content-Length", "7"}, {"Content-Length", "9"}}, 7},
      {0, {}, 0},
  };
  for (const auto& c : cases) {
    ResponseHead head;
    head.headers = c.headers;
    EXPECT_EQ(expected_total(c.size, head), c.total);
  }
}

TEST(ProgressMeter, SendsOncePerPercentAtMostEvery100msExceptFor100) {
  ManualClock clock;
  ProgressMeter meter(1000, clock.now, clock.now);
  std::vector<Json> sent;
  auto feed = [&](std::uint64_t got, int after_ms) {
    clock.now += milliseconds(after_ms);
    if (auto event = meter.after_bytes(got, clock.fn(), "2.0")) sent.push_back(*event);
  };
  feed(10, 50);     // 1 %, too soon after the start
  feed(20, 50);     // 2 %, 100 ms passed: sent
  feed(25, 50);     // still 2 %: nothing
  feed(500, 10);    // 50 %, 60 ms after the last event: nothing
  feed(600, 100);   // 60 %, 160 ms after it: sent
  feed(1000, 1);    // 100 % goes out at once
  feed(2000, 500);  // past the size: stays 100, nothing more
  ASSERT_EQ(sent.size(), 3u);
  // Worked numbers: at 100 ms with 20 of 1000 bytes, the event carries pct 2 and speed 20 / 0.1 s
  // = 200 bytes per second.
  EXPECT_EQ(common::to_json_text(sent[0]),
            R"({"got":20,"pct":2,"size":1000,"speed":200,"state":"downloading","version":"2.0"})");
  EXPECT_EQ(sent[1]["pct"], 60);
  EXPECT_EQ(sent[2]["pct"], 100);
  EXPECT_EQ(sent[2]["got"], 1000);
}

TEST(ProgressMeter, SendsNothingWithoutSizeAndFloorsElapsedAt50ms) {
  ManualClock clock;
  ProgressMeter unknown(0, clock.now, clock.now);
  clock.now += milliseconds(500);
  EXPECT_FALSE(unknown.after_bytes(123456, clock.fn(), "2.0"));

  ProgressMeter quick(100'000, clock.now, clock.now);
  clock.now += milliseconds(10);
  // The 10 ms that passed count as 50 ms, so 100000 bytes give 100000 / 0.05 s = 2000000 bytes per
  // second. With size 0 there is no percentage, and nothing was sent.
  auto event = quick.after_bytes(100'000, clock.fn(), "2.0");
  ASSERT_TRUE(event);
  EXPECT_EQ((*event)["speed"], 2'000'000u);
}

TEST(CachedInstaller, IsTheOpenFileOnlyWhenItsDigestMatches) {
  platform::fake::FakeSystem system;
  system.set_private_folder(std::filesystem::path("/cache/updates"));
  auto folder = system.private_folder();
  ASSERT_TRUE(folder.has_value()) << folder.error();
  const std::string name = "Quillory-Chats-Setup-2.0.exe";
  const std::string content = testing::pseudo_random_bytes(700'000, 3);  // several 256 KiB reads
  const std::string sha = testing::sha256_hex(content);
  EXPECT_FALSE(cached_installer(**folder, name, sha));  // missing
  system.put_file(name, content.substr(0, 1000));
  EXPECT_FALSE(cached_installer(**folder, name, sha));  // partial
  system.put_file(name, content);
  // The digest is compared exactly, so a leading space makes it miss.
  EXPECT_FALSE(cached_installer(**folder, name, " " + sha));
  auto file = cached_installer(**folder, name, sha);
  ASSERT_TRUE(file);
  // The open file is what gets started, even once the name holds something else.
  system.put_file(name, "other");
  ASSERT_TRUE(system.start_program(*file, {"/P"}));
  ASSERT_EQ(system.starts().size(), 1u);
  EXPECT_EQ(system.starts()[0].content, content);
  EXPECT_EQ(system.starts()[0].program, std::filesystem::path("/cache/updates") / name);
}

}  // namespace
}  // namespace ql::update
