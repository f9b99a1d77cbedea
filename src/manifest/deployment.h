// Where this build of the program talks to: the chat service and the hosts around it.
// One table, read by the start URL, the navigation policy, the page-access table and the
// offline page. Changing a deployment means changing only this file.
#pragma once

#include <string_view>

namespace ql::manifest {

// The chat service's built-in origin: scheme and host, no port, no path, no trailing slash.
inline constexpr std::string_view kChatOrigin = "https://chats.quillory.com";
inline constexpr std::string_view kChatHost = "chats.quillory.com";
// The maker's sign-in host and an outside identity provider's sign-in host.
inline constexpr std::string_view kSignInHost = "login.quillory.com";
inline constexpr std::string_view kIdentityProviderHost = "accounts.idprovider.com";
// The maker's web site, with and without "www.".
inline constexpr std::string_view kSiteHost = "quillory.com";
inline constexpr std::string_view kSiteHostWww = "www.quillory.com";
// The local machine's loopback host name, and the port of a local development server whose
// pages may call the program's commands.
inline constexpr std::string_view kLoopbackHost = "localhost";
inline constexpr unsigned kLocalDevPort = 3100;

// The shell's own host for embedded pages where a shell serves them over http
// ("http://ql.localhost"); this shell serves them under its own scheme instead
// (`platform::kEmbeddedPageScheme`).
inline constexpr std::string_view kEmbeddedHost = "ql.localhost";

inline constexpr std::string_view kApplicationId = "com.quillory.chats";
inline constexpr std::string_view kProductName = "Quillory Чаты";
// The package name: the program's name in plain ASCII (its update requests' User-Agent).
inline constexpr std::string_view kPackageName = "quillory-chats";
inline constexpr std::string_view kVersionText = "1.0.18";

}  // namespace ql::manifest
