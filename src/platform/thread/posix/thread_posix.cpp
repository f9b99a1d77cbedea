// POSIX threads: pthread attributes for the stack size, pthread_setname_np for the name.
#include <pthread.h>

#include <memory>
#include <string>
#include <utility>

#include "platform/thread/thread.h"

namespace ql::platform {
namespace {

struct Start {
  std::string name;
  std::function<void()> body;
};

void* thread_entry(void* arg) {
  std::unique_ptr<Start> start(static_cast<Start*>(arg));
  name_this_thread(start->name.c_str());
  start->body();
  return nullptr;
}

}  // namespace

std::expected<void, int> start_thread(const ThreadSettings& settings, std::function<void()> body) {
  auto start = std::make_unique<Start>(Start{settings.name, std::move(body)});
  pthread_attr_t attr;
  if (const int rc = pthread_attr_init(&attr); rc != 0) return std::unexpected(rc);
  int rc = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  if (rc == 0 && settings.stack_size != 0)
    rc = pthread_attr_setstacksize(&attr, settings.stack_size);
  pthread_t thread;
  if (rc == 0) rc = pthread_create(&thread, &attr, &thread_entry, start.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) return std::unexpected(rc);
  start.release();  // Owned by the thread now.
  return {};
}

void name_this_thread(const char* name) {
  // The kernel refuses names longer than 15 bytes; keep the start of a longer one.
  const std::string shown = std::string(name).substr(0, 15);
  pthread_setname_np(pthread_self(), shown.c_str());
}

}  // namespace ql::platform
