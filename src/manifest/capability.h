// Which pages, in which windows, may call which commands: the program's declared capability, its
// resolution into the access table that the shell consults, and the check of one page call.
//
// A page may call a command when the command is granted, its window is one of the capability's
// windows, and its document is one of the program's embedded pages or comes from one of the
// capability's origins (scheme, host and port of the parsed address; path, query, fragment and
// user information do not matter).
//
// The table is built once on the context-creation thread and read-only afterwards; any thread
// may read it. `check_page_call` only reads the table.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "manifest/permissions.h"

namespace ql::manifest {

// The label of the window whose pages may call commands.
inline constexpr std::string_view kMainWindowLabel = "main";

// The declaration the table follows from. Permission names are "<id>" for the program's own
// manifest, "<manifest key>:<id>" for another one ("core:default" names the core's default set).
struct PageCapability {
  std::vector<std::string> windows;         // window labels, matched exactly
  bool local_pages = false;                 // the program's embedded pages
  std::vector<std::string> remote_origins;  // "https://host" or "http://host:port", in order
  std::vector<std::string> permissions;     // granted permissions and permission sets
};

// The program's capability: window "main"; embedded pages, the chat service's HTTPS origin and
// the local development server; the core's default set and the nine allow permissions.
PageCapability program_page_capability();

// Scheme, host and port (the scheme's default when the address names none).
struct Origin {
  std::string scheme;
  std::string host;
  std::uint16_t port = 0;
  bool operator==(const Origin&) const = default;
};

// The origin of an absolute http(s) address, or nothing (no host, another scheme, no parse).
std::optional<Origin> origin_of(std::string_view url);

// The callers that the capability admits.
struct PageCallers {
  std::vector<std::string> windows;
  bool local_pages = false;
  std::vector<Origin> origins;
};

struct CapabilityTable {
  PageCallers callers;
  std::set<std::string> allowed_commands;  // granted to `callers`
  std::set<std::string> denied_commands;   // refused to every caller, even when also granted
};

// Expands the granted permissions and sets (recursively) into command names, qualified as
// `qualified_command_name` says, and parses the origins. Errors: an unknown manifest, permission
// or set; a set that contains itself; a permission with scope values (this program grants none
// and resolves no scopes); an origin that is no "scheme://host[:port]".
std::expected<CapabilityTable, std::string> resolve_capability(
    const PageCapability& capability, const PermissionManifests& manifests);

// `resolve_capability` of `program_page_capability()`.
std::expected<CapabilityTable, std::string> build_capability_table(
    const PermissionManifests& manifests);

// The calling page: one of the program's embedded pages, or a page at an address.
struct LocalPage {};
struct RemotePage {
  std::string url;
};
using PageOrigin = std::variant<LocalPage, RemotePage>;

// Nothing when the call may go on to dispatch; otherwise "Command <command> not allowed by ACL".
// A remote page whose address does not parse comes from no origin.
std::expected<void, std::string> check_page_call(const CapabilityTable& table,
                                                 std::string_view command,
                                                 std::string_view window_label,
                                                 const PageOrigin& origin);

}  // namespace ql::manifest
