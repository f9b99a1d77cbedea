// The GTK shell's server of the program's embedded pages: the custom URI scheme
// `kEmbeddedPageScheme`, which answers exactly the addresses of the embedded asset table's files
// ("ql://localhost/index.html") and refuses every other address under the scheme.
//
// Threads: WebKit calls the server on the main thread.
#pragma once

#include <webkit2/webkit2.h>

#include <functional>
#include <optional>
#include <string_view>

#include "platform/shell/page_call.h"

namespace ql::platform::gtk {

struct EmbeddedPages {
  // True for the address of an embedded file.
  std::function<bool(std::string_view url)> is_embedded_page;
  // The decoded file for a path, or nothing.
  std::function<std::optional<Bytes>(std::string_view path)> file;
};

// Registers the scheme on `context`. `pages` is kept for the life of the context.
void serve_embedded_pages(WebKitWebContext* context, EmbeddedPages pages);

}  // namespace ql::platform::gtk
