// The program's embedded files (the offline page), stored Brotli-compressed in the executable.
//
// `EmbeddedAssetTable` refers to static data only: it owns nothing and needs no clean-up. Its
// files sit in a perfect-hash map (seed, displacement pairs, entries); a lookup hashes the path,
// picks the one entry that can hold it and compares the path byte for byte. Any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace ql::platform {
class Shell;
}

namespace ql::manifest {

struct EmbeddedEntry {
  std::string_view path;
  std::span<const std::uint8_t> stored;  // the Brotli stream
};

struct CspHashEntry {
  std::string_view path;
  std::span<const std::string_view> hashes;
};

struct EmbeddedAssetTable {
  std::uint64_t seed = 0;
  std::span<const std::pair<std::uint32_t, std::uint32_t>> displacements;
  std::span<const EmbeddedEntry> entries;
  std::span<const std::string_view> global_csp_hashes;
  // Per-page hashes, a perfect-hash map like the files.
  std::uint64_t page_csp_seed = 0;
  std::span<const std::pair<std::uint32_t, std::uint32_t>> page_csp_displacements;
  std::span<const CspHashEntry> page_csp_hashes;
};

// The program's own table: one file, "/index.html".
EmbeddedAssetTable program_asset_table();

// The table's four operations, in the order the shell uses them.
void asset_setup(platform::Shell& app);
// The decoded bytes of `path` (exact, case-sensitive, leading "/" included), or nothing when
// the path is unknown or its stream does not decode.
std::optional<std::vector<std::uint8_t>> asset_get(const EmbeddedAssetTable& table,
                                                   std::string_view path);
// Every entry with its stored (compressed) bytes, in entry order.
std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>> asset_iter(
    const EmbeddedAssetTable& table);
// The global content-security-policy hashes followed by those of `path`.
std::vector<std::string_view> asset_csp_hashes(const EmbeddedAssetTable& table,
                                               std::string_view path);

// Brotli decoding through 4 KiB input and output windows; nothing on any error.
std::optional<std::vector<std::uint8_t>> brotli_decode(std::span<const std::uint8_t> stream);

}  // namespace ql::manifest
