/*
 * Fills a buffer from getrandom and writes it as lower-case hex: a partial read continues where it
 * stopped, an interrupted call is retried, and any other failure returns errno's text.
 */
#include "common/random_hex.h"

#include <sys/random.h>

#include <cerrno>
#include <vector>

#include "common/os_error.h"
#include "common/text.h"

namespace ql::common {

std::expected<std::string, std::string> random_hex(std::size_t bytes) {
  std::vector<std::uint8_t> random(bytes);
  std::size_t got = 0;
  while (got < bytes) {
    const ssize_t n = getrandom(random.data() + got, bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_os_error_text());
    }
    got += static_cast<std::size_t>(n);
  }
  return hex_text(random);
}

}  // namespace ql::common
