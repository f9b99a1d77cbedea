// Which pages, in which windows, may call which commands: the program's declared capability, its
// resolution into the access table that the shell consults, and the check of one page call.
//
// The table is built once on the context-creation thread and read-only afterwards; the shell
// may read it from any thread (it keeps it behind a lock of its own). `check_page_call` only
// reads the table.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/json.h"
#include "manifest/permissions.h"
#include "manifest/url_pattern.h"
#include "manifest/wildcard_pattern.h"
#include "platform/shell/page_call.h"

namespace ql::manifest {

// The label of the window whose pages may call commands.
inline constexpr std::string_view kMainWindowLabel = "main";

// The declaration the table follows from. Permission names are "<id>" for the program's own
// manifest, "<manifest key>:<id>" for another one ("core:default" names the core's default set).
struct PageCapability {
  std::vector<std::string> windows;   // wildcard patterns for window labels
  std::vector<std::string> webviews;  // wildcard patterns for web-view labels
  bool local_pages = false;           // the program's embedded pages
  std::vector<std::string> remote_urls;  // URL patterns, in order
  std::vector<std::string> permissions;  // granted permissions and permission sets
};

// The program's capability: window "main"; embedded pages, the chat service's HTTPS origin and
// the local development server; the core's default set and the nine allow permissions.
PageCapability program_page_capability();

struct LocalContext {};
struct RemoteContext {
  UrlPattern pattern;
  std::string text;
};
using ExecutionContext = std::variant<LocalContext, RemoteContext>;

struct CommandAccessEntry {
  ExecutionContext context;
  std::vector<WildcardPattern> windows;
  std::vector<WildcardPattern> webviews;
  std::optional<std::uint64_t> scope_id;  // key into `CapabilityTable::command_scopes`
};

struct ResolvedScope {
  std::vector<common::Json> allow;
  std::vector<common::Json> deny;
};

struct CapabilityTable {
  std::map<std::string, std::vector<CommandAccessEntry>> allowed_commands;
  std::map<std::string, std::vector<CommandAccessEntry>> denied_commands;
  std::map<std::uint64_t, ResolvedScope> command_scopes;
  std::map<std::string, ResolvedScope> global_scopes;
  // When set, the program's own commands need an entry like the shell's commands do.
  bool checks_own_commands = false;
};

// Expands the granted permissions and sets (recursively) into command names, qualified as
// `qualified_command_name` says, and gives each command one entry per page context (local
// first, then the URL patterns in order), each with its own compiled patterns. Errors: an unknown
// manifest, permission or set; a set that contains itself; a permission with scope values (this
// program grants none and resolves no scopes); a pattern that does not compile.
std::expected<CapabilityTable, std::string> resolve_capability(const PageCapability& capability,
                                                               const PermissionManifests& manifests);

// `resolve_capability` of `program_page_capability()`.
std::expected<CapabilityTable, std::string> build_capability_table(const PermissionManifests& manifests);

// The calling page: one of the program's embedded pages, or a page at a URL.
struct LocalPage {};
struct RemotePage {
  std::string url;
};
using PageOrigin = std::variant<LocalPage, RemotePage>;

// What the shell reports as the page URL of one of the program's embedded pages.
using platform::kEmbeddedPageUrl;

// `LocalPage` for `kEmbeddedPageUrl`, else the page at `page_url`.
PageOrigin page_origin_of(std::string_view page_url);

// Nothing when the call may go on to dispatch; otherwise "Command <command> not allowed by ACL".
// A remote page whose URL does not parse matches no URL pattern.
std::expected<void, std::string> check_page_call(const CapabilityTable& table, std::string_view command,
                                                 std::string_view window_label, std::string_view webview_label,
                                                 const PageOrigin& origin);

}  // namespace ql::manifest
