/*
 * Checks that start_thread runs its body on a new thread with the requested name and at least the
 * requested stack, that it refuses a stack too small without running anything, and that
 * name_this_thread renames the calling thread. Each check reads the name and stack size back from
 * inside the thread through pthread calls.
 */
#include "platform/thread/thread.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <future>
#include <string>

namespace ql::platform {
namespace {

struct Seen {
  std::string name;
  std::size_t stack_size = 0;
};

Seen look_at_this_thread() {
  Seen seen;
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  seen.name = name;
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    pthread_attr_getstacksize(&attr, &seen.stack_size);
    pthread_attr_destroy(&attr);
  }
  return seen;
}

// Blocks in get() until the body, running on the new thread, has set what it saw there.
Seen run_on_new_thread(const ThreadSettings& settings) {
  auto seen = std::make_shared<std::promise<Seen>>();
  auto result = seen->get_future();
  EXPECT_TRUE(start_thread(settings, [seen] { seen->set_value(look_at_this_thread()); }));
  return result.get();
}

TEST(StartThread, TheBodyRunsNamedWithTheStackAskedFor) {
  const Seen big = run_on_new_thread({"gen-app-context", 8 * 1024 * 1024});
  EXPECT_EQ(big.name, "gen-app-context");
  EXPECT_GE(big.stack_size, 8u * 1024 * 1024);

  const Seen plain = run_on_new_thread({"ql-audio"});
  EXPECT_EQ(plain.name, "ql-audio");
  EXPECT_GT(plain.stack_size, 0u);
}

TEST(StartThread, ALongNameKeepsItsFirstFifteenBytes) {
  // Linux thread names hold 15 bytes plus the terminating zero, so the longer name is cut rather
  // than refused.
  EXPECT_EQ(run_on_new_thread({"a-name-longer-than-fifteen"}).name, "a-name-longer-t");
}

TEST(StartThread, AStackTooSmallIsRefusedAndNothingRuns) {
  bool ran = false;
  auto started = start_thread({"tiny", 1}, [&ran] { ran = true; });
  ASSERT_FALSE(started);
  EXPECT_NE(started.error(), 0);
  EXPECT_FALSE(ran);
}

TEST(NameThisThread, NamesTheCallingThread) {
  // Saves the current name so the main thread, which later tests share, gets it back.
  std::string before(32, '\0');
  pthread_getname_np(pthread_self(), before.data(), before.size());
  name_this_thread("main");
  EXPECT_EQ(look_at_this_thread().name, "main");
  name_this_thread(before.c_str());
}

}  // namespace
}  // namespace ql::platform
