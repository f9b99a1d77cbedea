/*
 * Each flag is a function-local static atomic, so it is built once on first use and shared by
 * every caller; visibility starts at 2, the others at 0.
 */
#include "app/flags.h"

namespace ql::app {

std::atomic<std::uint8_t>& visibility_flag() {
  static std::atomic<std::uint8_t> flag{2};
  return flag;
}

std::atomic<std::uint8_t>& tray_notice_flag() {
  static std::atomic<std::uint8_t> flag{0};
  return flag;
}

std::atomic<std::uint8_t>& update_running_flag() {
  static std::atomic<std::uint8_t> flag{0};
  return flag;
}

}  // namespace ql::app
