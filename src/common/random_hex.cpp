#include "common/random_hex.h"

#include <sys/random.h>

#include <cerrno>
#include <vector>

#include "common/os_error.h"

namespace ql::common {

std::expected<std::string, std::string> random_hex(std::size_t bytes) {
  std::vector<unsigned char> random(bytes);
  std::size_t got = 0;
  while (got < bytes) {
    const ssize_t n = getrandom(random.data() + got, bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_os_error_text());
    }
    got += static_cast<std::size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(2 * bytes);
  for (unsigned char b : random) text += {kHex[b >> 4], kHex[b & 15]};
  return text;
}

}  // namespace ql::common
