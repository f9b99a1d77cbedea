/*
 * Serves the program's embedded files out of static tables. A path is hashed with the table's
 * seed, and the hash picks one displacement pair. That pair gives the single entry index that can
 * hold the path, and a byte comparison of the path confirms or rejects the match. The per-page
 * content-security-policy hashes use the same lookup over their own seed, displacements and
 * entries. A matched file's Brotli stream is decoded on every `asset_get` call, and nothing is
 * cached.
 */
#include "manifest/embedded_assets.h"

#include <algorithm>
#include <array>

#include <brotli/decode.h>

namespace ql::manifest {

namespace assets {
extern const std::span<const std::uint8_t> kIndexHtmlBr;
}

namespace {

// FNV-1a over the seed and the key, split into the three numbers the displacement scheme uses.
struct Hashes {
  std::uint32_t g, f1, f2;
};

// `g`, masked to 20 bits, selects the displacement pair. `f1` is the hash's low 32 bits and `f2`
// comes from a second mixing step; both feed the entry index.
Hashes hash_key(std::uint64_t seed, std::string_view key) {
  std::uint64_t h = 0xcbf29ce484222325ull ^ seed;
  for (unsigned char c : key) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  const std::uint64_t h2 = (h ^ (h >> 29)) * 0xbf58476d1ce4e5b9ull;
  return {static_cast<std::uint32_t>(h >> 32) & 0xFFFFF, static_cast<std::uint32_t>(h),
          static_cast<std::uint32_t>(h2 >> 16)};
}

// Gives back at most one candidate. A key that is not in the map lands on some other entry and
// fails the path comparison, so it gives null. Empty tables, such as the default per-page hash
// table, give null before any hashing.
template <class Entry>
const Entry* phf_lookup(std::uint64_t seed,
                        std::span<const std::pair<std::uint32_t, std::uint32_t>> displacements,
                        std::span<const Entry> entries, std::string_view key) {
  if (entries.empty() || displacements.empty()) return nullptr;
  const Hashes h = hash_key(seed, key);
  const auto& [d1, d2] = displacements[h.g % displacements.size()];
  const std::uint64_t index =
      (std::uint64_t{d2} + std::uint64_t{h.f1} * d1 + h.f2) % entries.size();
  const Entry& entry = entries[index];
  return entry.path == key ? &entry : nullptr;
}

// With one entry, every index is taken modulo 1 and comes out as 0. Any path therefore reaches
// "/index.html", and only the path comparison decides the match.
constexpr std::array<std::pair<std::uint32_t, std::uint32_t>, 1> kDisplacements = {{{0, 0}}};

}  // namespace

EmbeddedAssetTable program_asset_table() {
  // The array is static so that the spans stored in the returned table stay valid after the
  // function returns.
  static const std::array<EmbeddedEntry, 1> entries = {{{"/index.html", assets::kIndexHtmlBr}}};
  EmbeddedAssetTable table;
  table.seed = 12913932095322966823ull;
  table.displacements = kDisplacements;
  table.entries = entries;
  return table;
}

void asset_setup(platform::Shell&) {}

// The loop feeds at most 4 KiB of input per call and appends whatever the output window received.
// When the decoder reports that it needs more output, the loop simply repeats from the same
// offset. Input left after the end of the stream is not examined. The decoder state is destroyed
// on every path once the loop exits.
std::optional<std::vector<std::uint8_t>> brotli_decode(std::span<const std::uint8_t> stream) {
  constexpr std::size_t kWindow = 4096;
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (state == nullptr) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(stream.size());
  std::array<std::uint8_t, kWindow> window;
  std::size_t offset = 0;
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT;
  for (;;) {
    std::size_t avail_in = std::min(kWindow, stream.size() - offset);
    const std::uint8_t* next_in = stream.data() + offset;
    std::size_t avail_out = window.size();
    std::uint8_t* next_out = window.data();
    result =
        BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    offset = static_cast<std::size_t>(next_in - stream.data());
    out.insert(out.end(), window.data(), next_out);
    if (result == BROTLI_DECODER_RESULT_SUCCESS) break;
    if (result == BROTLI_DECODER_RESULT_ERROR) break;
    // The decoder wants more input but all of it has been consumed, so the stream is cut short.
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT && offset == stream.size()) {
      result = BROTLI_DECODER_RESULT_ERROR;  // truncated stream
      break;
    }
  }
  BrotliDecoderDestroyInstance(state);
  if (result != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
  return out;
}

std::optional<std::vector<std::uint8_t>> asset_get(const EmbeddedAssetTable& table,
                                                   std::string_view path) {
  const EmbeddedEntry* entry = phf_lookup(table.seed, table.displacements, table.entries, path);
  if (entry == nullptr) return std::nullopt;
  return brotli_decode(entry->stored);
}

std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>> asset_iter(
    const EmbeddedAssetTable& table) {
  std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>> out;
  for (const EmbeddedEntry& e : table.entries) out.emplace_back(e.path, e.stored);
  return out;
}

std::vector<std::string_view> asset_csp_hashes(const EmbeddedAssetTable& table,
                                               std::string_view path) {
  // Globals come first and page hashes after them. `program_asset_table` leaves both hash lists
  // empty, so with that table the result is empty.
  std::vector<std::string_view> out(table.global_csp_hashes.begin(), table.global_csp_hashes.end());
  if (const CspHashEntry* page = phf_lookup(table.page_csp_seed, table.page_csp_displacements,
                                            table.page_csp_hashes, path)) {
    out.insert(out.end(), page->hashes.begin(), page->hashes.end());
  }
  return out;
}

}  // namespace ql::manifest
