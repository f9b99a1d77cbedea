/*
 * Turns the program's declared page capability into the access table that page calls are checked
 * against. A PermissionExpander resolves each granted permission name against the manifests,
 * recursing through permission sets, and collects qualified allowed and denied command names.
 * `take` must come after every `grant`, because it moves the collected sets out. Origin strings
 * are parsed into exact scheme, host and port triples. `check_page_call` then applies four tests
 * in turn: the deny list, the allow list, the window label and the caller's origin. Each failing
 * test gives the same refusal text.
 */
#include "manifest/capability.h"

#include <algorithm>
#include <utility>

#include "common/url.h"
#include "manifest/deployment.h"
#include "platform/shell/page_call.h"

namespace ql::manifest {

namespace {

// A command may be in both sets; `check_page_call` tests `denied` first, so the denial wins.
struct GrantedCommands {
  std::set<std::string> allowed;
  std::set<std::string> denied;
};

// Walks permissions and sets depth-first. `in_progress` catches a set that contains itself.
class PermissionExpander {
 public:
  explicit PermissionExpander(const PermissionManifests& manifests) : manifests_(manifests) {}

  // The part before the last ':' names the manifest and the rest names the id. A name with no ':'
  // uses `own_key`. So "core:default" gives key "core" and id "default", and "a:b:c" gives key
  // "a:b" and id "c". Set members are granted with the set's own key, so an unqualified member
  // refers to the same manifest.
  std::expected<void, std::string> grant(std::string_view name, std::string_view own_key) {
    std::string key(own_key);
    std::string id(name);
    if (const auto colon = name.rfind(':'); colon != std::string_view::npos) {
      key = std::string(name.substr(0, colon));
      id = std::string(name.substr(colon + 1));
    }
    const auto manifest = manifests_.find(key);
    if (manifest == manifests_.end())
      return std::unexpected("unknown permission manifest \"" + key + "\"");
    const ManifestRecord& record = manifest->second;

    // A permission is looked up before a set, so an id that names both resolves as the permission.
    if (const auto permission = record.permissions.find(id);
        permission != record.permissions.end()) {
      const Permission& p = permission->second;
      if (p.scope_values)
        return std::unexpected("scoped permission \"" + key + ":" + id + "\" is not supported");
      for (const std::string& c : p.allowed_commands)
        commands_.allowed.insert(qualified_command_name(key, c));
      for (const std::string& c : p.denied_commands)
        commands_.denied.insert(qualified_command_name(key, c));
      return {};
    }
    const PermissionSet* set = nullptr;
    if (const auto found = record.permission_sets.find(id); found != record.permission_sets.end()) {
      set = &found->second;
    } else if (id == kDefaultSetIdentifier && record.default_set) {
      set = &*record.default_set;
    }
    if (!set) return std::unexpected("unknown permission \"" + key + ":" + id + "\"");

    const std::string full = key + ":" + id;
    // `done_` makes a set that is reached twice expand only once. `in_progress_` holds the sets
    // still being expanded, so A→B→A fails when A is reached again. After an error both sets are
    // left as they are, because the whole resolution stops there.
    if (done_.contains(full)) return {};
    if (!in_progress_.insert(full).second)
      return std::unexpected("permission set \"" + full + "\" contains itself");
    for (const std::string& member : set->permissions) {
      if (auto r = grant(member, key); !r) return r;
    }
    in_progress_.erase(full);
    done_.insert(full);
    return {};
  }

  // Leaves `commands_` moved-from, so later grants would start from an unspecified state.
  GrantedCommands take() { return std::move(commands_); }

 private:
  const PermissionManifests& manifests_;
  GrantedCommands commands_;
  std::set<std::string> in_progress_;
  std::set<std::string> done_;
};

// "scheme://host[:port]" and nothing else: no path beyond "/", no query, fragment or user.
std::expected<Origin, std::string> parse_origin(const std::string& text) {
  auto url = common::url_parse(text);
  auto origin = origin_of(text);
  if (!url || !origin || (url->path != "/" && !url->path.empty()) || url->query || url->fragment ||
      !url->username.empty() || !url->password.empty()) {
    return std::unexpected("invalid origin \"" + text + "\"");
  }
  return *origin;
}

bool comes_from(const PageCallers& callers, const PageOrigin& origin) {
  if (std::holds_alternative<LocalPage>(origin)) return callers.local_pages;
  const auto page = origin_of(std::get<RemotePage>(origin).url);
  return page && std::ranges::find(callers.origins, *page) != callers.origins.end();
}

std::unexpected<std::string> refusal(std::string_view command) {
  return std::unexpected(platform::acl_refusal_text(command));
}

}  // namespace

std::optional<Origin> origin_of(std::string_view text) {
  auto url = common::url_parse(text);
  if (!url || !url->host || url->host->empty() ||
      (url->scheme != "http" && url->scheme != "https")) {
    return std::nullopt;
  }
  // The port is the one written in the address, else the scheme's default, else 0.
  return Origin{url->scheme, *url->host, url->port_or_default().value_or(0)};
}

PageCapability program_page_capability() {
  PageCapability capability;
  capability.windows = {std::string(kMainWindowLabel)};
  capability.local_pages = true;
  capability.remote_origins = {
      std::string(kChatOrigin),
      "http://" + std::string(kLoopbackHost) + ":" + std::to_string(kLocalDevPort),
  };
  capability.permissions = {std::string(kCoreManifestKey) + ":" +
                            std::string(kDefaultSetIdentifier)};
  for (std::string_view command : kPageCommands) {
    // One allow permission per page command, named without a manifest key. These names resolve
    // against the program's own manifest, where `qualified_command_name` keeps the command name
    // unchanged.
    capability.permissions.push_back(permission_identifier("allow", command));
  }
  return capability;
}

std::expected<CapabilityTable, std::string> resolve_capability(
    const PageCapability& capability, const PermissionManifests& manifests) {
  PermissionExpander expander(manifests);
  for (const std::string& name : capability.permissions) {
    // Unqualified names resolve against the program's own manifest. The first failing name aborts
    // the whole resolution.
    if (auto r = expander.grant(name, kAppManifestKey); !r) return std::unexpected(r.error());
  }
  GrantedCommands granted = expander.take();

  CapabilityTable table;
  table.callers.windows = capability.windows;
  table.callers.local_pages = capability.local_pages;
  // Origins keep their declared order, and the first one that does not parse aborts with its
  // error.
  for (const std::string& text : capability.remote_origins) {
    auto origin = parse_origin(text);
    if (!origin) return std::unexpected(origin.error());
    table.callers.origins.push_back(std::move(*origin));
  }
  table.allowed_commands = std::move(granted.allowed);
  table.denied_commands = std::move(granted.denied);
  return table;
}

std::expected<CapabilityTable, std::string> build_capability_table(
    const PermissionManifests& manifests) {
  return resolve_capability(program_page_capability(), manifests);
}

std::expected<void, std::string> check_page_call(const CapabilityTable& table,
                                                 std::string_view command,
                                                 std::string_view window_label,
                                                 const PageOrigin& origin) {
  const std::string name(command);
  // Names are compared exactly, with no shell prefix added, so the caller passes the qualified
  // form (for example "plugin:opener|open_url").
  if (table.denied_commands.contains(name) || !table.allowed_commands.contains(name))
    return refusal(command);
  // The window label must equal one of the listed labels byte for byte.
  if (std::ranges::find(table.callers.windows, window_label) == table.callers.windows.end())
    return refusal(command);
  if (!comes_from(table.callers, origin)) return refusal(command);
  return {};
}

}  // namespace ql::manifest
