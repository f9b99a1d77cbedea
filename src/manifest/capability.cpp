#include "manifest/capability.h"

#include <set>
#include <utility>

#include "manifest/deployment.h"

namespace ql::manifest {

namespace {

struct GrantedCommands {
  std::set<std::string> allowed;
  std::set<std::string> denied;
};

// Walks permissions and sets depth-first. `in_progress` catches a set that contains itself.
class PermissionExpander {
 public:
  explicit PermissionExpander(const PermissionManifests& manifests) : manifests_(manifests) {}

  std::expected<void, std::string> grant(std::string_view name, std::string_view own_key) {
    std::string key(own_key);
    std::string id(name);
    if (const auto colon = name.rfind(':'); colon != std::string_view::npos) {
      key = std::string(name.substr(0, colon));
      id = std::string(name.substr(colon + 1));
    }
    const auto manifest = manifests_.find(key);
    if (manifest == manifests_.end()) return std::unexpected("unknown permission manifest \"" + key + "\"");
    const ManifestRecord& record = manifest->second;

    if (const auto permission = record.permissions.find(id); permission != record.permissions.end()) {
      const Permission& p = permission->second;
      if (p.scope_values) return std::unexpected("scoped permission \"" + key + ":" + id + "\" is not supported");
      for (const std::string& c : p.allowed_commands) commands_.allowed.insert(qualified_command_name(key, c));
      for (const std::string& c : p.denied_commands) commands_.denied.insert(qualified_command_name(key, c));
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
    if (done_.contains(full)) return {};
    if (!in_progress_.insert(full).second) return std::unexpected("permission set \"" + full + "\" contains itself");
    for (const std::string& member : set->permissions) {
      if (auto r = grant(member, key); !r) return r;
    }
    in_progress_.erase(full);
    done_.insert(full);
    return {};
  }

  GrantedCommands take() { return std::move(commands_); }

 private:
  const PermissionManifests& manifests_;
  GrantedCommands commands_;
  std::set<std::string> in_progress_;
  std::set<std::string> done_;
};

std::expected<std::vector<WildcardPattern>, std::string> compile_all(const std::vector<std::string>& texts) {
  std::vector<WildcardPattern> out;
  for (const std::string& t : texts) {
    auto p = wildcard_pattern_compile(t);
    if (!p) return std::unexpected(p.error());
    out.push_back(std::move(*p));
  }
  return out;
}

// One command's entries, each with patterns compiled for it alone.
std::expected<std::vector<CommandAccessEntry>, std::string> build_entries(const PageCapability& capability) {
  std::vector<ExecutionContext> contexts;
  if (capability.local_pages) contexts.emplace_back(LocalContext{});
  for (const std::string& text : capability.remote_urls) {
    auto pattern = url_pattern_parse(text);
    if (!pattern) return std::unexpected(pattern.error());
    contexts.emplace_back(RemoteContext{std::move(*pattern), text});
  }
  std::vector<CommandAccessEntry> entries;
  for (ExecutionContext& context : contexts) {
    auto windows = compile_all(capability.windows);
    if (!windows) return std::unexpected(windows.error());
    auto webviews = compile_all(capability.webviews);
    if (!webviews) return std::unexpected(webviews.error());
    entries.push_back({std::move(context), std::move(*windows), std::move(*webviews), std::nullopt});
  }
  return entries;
}

bool context_matches(const ExecutionContext& context, const PageOrigin& origin,
                     const std::optional<common::Url>& page_url) {
  if (std::holds_alternative<LocalContext>(context)) return std::holds_alternative<LocalPage>(origin);
  return page_url && std::get<RemoteContext>(context).pattern.matches(*page_url);
}

bool any_matches(const std::vector<WildcardPattern>& patterns, std::string_view label) {
  for (const WildcardPattern& p : patterns) {
    if (p.matches(label)) return true;
  }
  return false;
}

std::unexpected<std::string> refusal(std::string_view command) {
  return std::unexpected(platform::acl_refusal_text(command));
}

}  // namespace

PageCapability program_page_capability() {
  PageCapability capability;
  capability.windows = {std::string(kMainWindowLabel)};
  capability.local_pages = true;
  capability.remote_urls = {
      std::string(kChatOrigin) + "/*",
      "http://" + std::string(kLoopbackHost) + ":" + std::to_string(kLocalDevPort) + "/*",
  };
  capability.permissions = {std::string(kCoreManifestKey) + ":" + std::string(kDefaultSetIdentifier)};
  for (std::string_view command : kPageCommands) {
    capability.permissions.push_back(permission_identifier("allow", command));
  }
  return capability;
}

std::expected<CapabilityTable, std::string> resolve_capability(const PageCapability& capability,
                                                               const PermissionManifests& manifests) {
  PermissionExpander expander(manifests);
  for (const std::string& name : capability.permissions) {
    if (auto r = expander.grant(name, kAppManifestKey); !r) return std::unexpected(r.error());
  }
  const GrantedCommands granted = expander.take();

  CapabilityTable table;
  for (const auto& [commands, target] : {std::pair{&granted.allowed, &table.allowed_commands},
                                         std::pair{&granted.denied, &table.denied_commands}}) {
    for (const std::string& command : *commands) {
      auto entries = build_entries(capability);
      if (!entries) return std::unexpected(entries.error());
      target->emplace(command, std::move(*entries));
    }
  }
  table.checks_own_commands = true;
  return table;
}

std::expected<CapabilityTable, std::string> build_capability_table(const PermissionManifests& manifests) {
  return resolve_capability(program_page_capability(), manifests);
}

PageOrigin page_origin_of(std::string_view page_url) {
  if (page_url == kEmbeddedPageUrl) return LocalPage{};
  return RemotePage{std::string(page_url)};
}

std::expected<void, std::string> check_page_call(const CapabilityTable& table, std::string_view command,
                                                 std::string_view window_label, std::string_view webview_label,
                                                 const PageOrigin& origin) {
  std::optional<common::Url> page_url;
  if (const auto* remote = std::get_if<RemotePage>(&origin)) {
    if (auto parsed = common::url_parse(remote->url)) page_url = std::move(*parsed);
  }
  const std::string name(command);

  if (const auto denied = table.denied_commands.find(name); denied != table.denied_commands.end()) {
    for (const CommandAccessEntry& entry : denied->second) {
      if (context_matches(entry.context, origin, page_url)) return refusal(command);
    }
  }
  if (const auto allowed = table.allowed_commands.find(name); allowed != table.allowed_commands.end()) {
    for (const CommandAccessEntry& entry : allowed->second) {
      if (context_matches(entry.context, origin, page_url) &&
          (any_matches(entry.webviews, webview_label) || any_matches(entry.windows, window_label))) {
        return {};
      }
    }
  }
  if (is_shell_command(command) || table.checks_own_commands) return refusal(command);
  return {};
}

}  // namespace ql::manifest
