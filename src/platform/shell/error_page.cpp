/*
 * Builds the self-contained HTML shown after a page fails to load. The address and the reason are
 * escaped and spliced into a fixed document whose policy allows inline styles only.
 */
#include "platform/shell/error_page.h"

namespace ql::platform {

// Escapes the five characters that can end text or a quoted attribute. Every other byte, including
// multibyte UTF-8, is copied unchanged. The reserve is only a lower bound, because each replaced
// character grows.
std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
        break;
    }
  }
  return out;
}

// The raw strings hold the fixed markup. Only the two paragraph bodies vary, and each passes
// through `html_escape` first.
std::string error_page_html(std::string_view url, std::string_view reason) {
  return R"(<!doctype html>
<html lang="ru">
<head>
<meta charset="utf-8">
<meta http-equiv="Content-Security-Policy" content="default-src 'none'; style-src 'unsafe-inline'">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Страница не открылась</title>
<style>
  :root { color-scheme: dark; }
  body { margin: 0; min-height: 100vh; display: grid; place-items: center; background: #050b18;
         color: #e6eefc; font: 16px system-ui, "Segoe UI", sans-serif; }
  main { max-width: 640px; padding: 24px; }
  h1 { font-size: 20px; margin: 0 0 12px; }
  p { margin: 8px 0; line-height: 1.4; }
  .address { color: #9fc3ff; overflow-wrap: anywhere; }
  .reason { color: #b8c4da; }
</style>
</head>
<body>
<main>
<h1>Не удалось открыть страницу</h1>
<p class="address">)" +
         html_escape(url) + R"(</p>
<p class="reason">)" +
         html_escape(reason) + R"(</p>
</main>
</body>
</html>
)";
}

}  // namespace ql::platform
