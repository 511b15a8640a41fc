/*
 * Walks the store's listing and removes old objects that the reachable set does not hold, one page
 * at a time. Each page is checked for order and cursor progress before its keys are acted on, then
 * cut into chunks that run one after another. A chunk sorts its keys by shape, reachability and
 * shard, asks the store for the age of what remains, and deletes what is old enough unless the run
 * is dry. The counters are shared by the whole run, and a listing that stops midway leaves the
 * work on earlier pages done.
 */
#include "dataset/gc/sweep.h"

#include <array>
#include <utility>
#include <vector>

#include "connector/fs.h"
#include "core/endian.h"
#include "core/modality.h"
#include "core/runtime.h"
#include "core/spatial_key.h"
#include "dataset/text_cat.h"

namespace kelvora::gc {

namespace {

// The first segment of keys "<word>/<address>".
constexpr std::array<std::string_view, 14> kGlobalWords = {
    "genesis",      "manifests",     "federation-manifests", "spatial-index",    "scalar-index",
    "vector-compressor", "graph-index", "backfill-decided-set", "entity-key-index", "geometry-item",
    "geometry-data", "geometry-page", "tombstones",           "bao-outboard"};
// The third segment of per-Track keys "<timeline>/<modality>/<word>/<address>".
constexpr std::array<std::string_view, 12> kTrackWords = {
    "track", "index", "video-item", "playlist", "video-item-key-index", "init",
    "vectors", "bucket", "items", "graph-page", "text-index", "hot-shard"};

bool one_of(std::string_view word, std::span<const std::string_view> words) {
  for (std::string_view w : words) {
    if (w == word) return true;
  }
  return false;
}

// Length and leading letter are tested first, so a family word or a time segment is turned away
// before the base32 parse.
std::optional<Multihash> address_text(std::string_view text) {
  if (text.size() != 53 || text.front() != 'd') return std::nullopt;
  auto parsed = Multihash::parse_base32(text);
  if (!parsed) return std::nullopt;
  return *parsed;
}

// 16 hexadecimal digits: a time of a Fragment, time batch or time bucket.
bool is_time_segment(std::string_view s) {
  if (s.size() != 16) return false;
  for (char c : s) {
    // Uppercase digits are refused too: a time has one spelling, and "00000000000000FF" is not a
    // time.
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The empty test keeps a doubled slash, which yields an empty segment, from counting as a cell.
bool is_cell_segment(std::string_view s) { return !s.empty() && SpatialKey::from_base2(s).has_value(); }

// Splits at each slash and keeps empty parts: "a//b" gives "a", "" and "b", and a key without a
// slash gives itself. The views point into the key's text, which must outlive them.
std::vector<std::string_view> segments(std::string_view key) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    const size_t slash = key.find('/', start);
    out.push_back(key.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
}

// Whether the segments between the modality and the address form a
// per-Track shape: a kind word, a time, a cell, or a cell and a time
// bucket; none at all for a constant's value.
bool per_track_middle(std::span<const std::string_view> middle) {
  if (middle.empty()) return true;
  if (middle.size() == 1) {
    return one_of(middle[0], kTrackWords) || is_time_segment(middle[0]) || is_cell_segment(middle[0]);
  }
  // With two segments the cell comes first; a time followed by a cell is refused.
  return middle.size() == 2 && is_cell_segment(middle[0]) && is_time_segment(middle[1]);
}

enum class Mode { Whole, Keyset };
std::string_view mode_name(Mode m) { return m == Mode::Whole ? "Whole" : "Keyset"; }

// The check of one page against the listing so far; the stop reason, if
// any.
std::optional<std::string> check_page(const ListPage& page, Mode mode, std::optional<Mode> so_far,
                                      const std::optional<ListCursor>& asked) {
  if (so_far && *so_far != mode) {
    return text::cat("listing changed paging mode mid-way (Some(", mode_name(*so_far), ") then ", mode_name(mode),
                     ")");
  }
  if (mode == Mode::Whole) {
    if (asked || page.next) return std::string("a whole listing must be a single page without a cursor");
    return std::nullopt;
  }
  std::optional<std::string_view> previous;
  // The key asked from stands in for the entry before the first, so a page that repeats the last
  // key of the page before it is refused.
  if (asked) previous = asked->key();
  for (const ListEntry& e : page.entries) {
    if (previous && !(std::string_view(e.path) > *previous)) {
      return text::cat("keyset page out of order: `", e.path, "` does not sort after `", *previous, "`");
    }
    previous = e.path;
  }
  // A page ending in "b/2" may only continue from "b/2" with an empty prefix. Together with the
  // strict order above, each further request starts after a later key, so the listing cannot loop.
  // The emptiness test must precede back().
  if (page.next && (page.entries.empty() || !page.next->prefix().empty() || page.next->key() != page.entries.back().path)) {
    return std::string("keyset cursor does not resume after its own page's last key");
  }
  return std::nullopt;
}

struct Candidate {
  std::string key;
  bool temp = false;
};

struct HeadResult {
  Candidate candidate;
  std::optional<uint64_t> modified_ms;
};

// Works in three passes: classify, head, delete. Counters and `err` are touched between the
// concurrent maps and not inside them, so the mapped functions share just the connector.
void sweep_chunk(Connector& connector, const MultihashSet& reachable, const SweepSettings& settings,
                 std::span<const ListEntry> chunk, SweepCounters& counters, const LineSink& err) {
  std::vector<Candidate> candidates;
  size_t temp_candidates = 0;
  for (const ListEntry& e : chunk) {
    // A temporary file of an interrupted write, Ref or object: its etag
    // (the address of the body it was filled with) picks its shard.
    if (const std::optional<Multihash> etag = FsConnector::temp_file_etag(e.path)) {
      if (settings.of != 1 && !in_shard(*etag, settings.shard, settings.of)) {
        ++counters.skipped_other_shard;
      } else {
        candidates.push_back(Candidate{e.path, true});
        ++temp_candidates;
      }
      continue;
    }
    if (e.path.starts_with("refs/") || e.path.starts_with("federation-refs/")) {
      ++counters.skipped_refs;
      continue;
    }
    const std::optional<Multihash> address = stored_object_address(e.path);
    if (!address) {
      ++counters.skipped_non_hash;
    } else if (reachable.contains(*address)) {
      // Reachability is tested before the shard, so a live object counts as live in the run of
      // each shard, while an unreachable one goes on only in the shard that owns it.
      ++counters.live;
    } else if (settings.of != 1 && !in_shard(*address, settings.shard, settings.of)) {
      ++counters.skipped_other_shard;
    } else {
      candidates.push_back(Candidate{e.path, false});
    }
  }
  // Temporary files are headed as well but are left out of this count.
  counters.head_candidates += candidates.size() - temp_candidates;
  const std::vector<HeadResult> heads =
      map_concurrent_unordered(candidates, kSweepInFlight, [&](const Candidate& c) {
        auto head = connector.head(c.key);
        // A head that yields nothing, or carries no time, becomes an empty age, which keeps the
        // object below.
        return HeadResult{c, head ? head->last_modified_ms : std::nullopt};
      });
  std::vector<Candidate> deletable;
  for (const HeadResult& h : heads) {
    const bool temp = h.candidate.temp;
    if (!h.modified_ms) {
      // Gone (a temporary file published or removed by its writer) or of
      // unknown age: kept.
      if (!temp) ++counters.live;
      ++counters.head_unknown;
    } else if (*h.modified_ms <= settings.cutoff_ms) {
      // The cut-off is inclusive: with a cut-off of 1000, an object modified at 1000 lands here
      // and one modified at 1001 is kept.
      deletable.push_back(h.candidate);
      ++(temp ? counters.temp_old : counters.deletable);
    } else {
      ++(temp ? counters.temp_recent : counters.skipped_recent);
    }
  }
  // The counts of old objects are already taken, so a dry run reports what a real one would try to
  // delete.
  if (settings.dry_run) return;
  struct Deleted {
    bool temp = false;
    std::optional<std::string> failure;
  };
  const std::vector<Deleted> results =
      map_concurrent_unordered(deletable, kSweepInFlight, [&](const Candidate& c) -> Deleted {
        auto deleted = connector.delete_(c.key);
        if (deleted) return Deleted{c.temp, std::nullopt};
        return Deleted{c.temp, text::cat(c.key, ": ", deleted.error().display())};
      });
  for (const Deleted& d : results) {
    if (!d.failure) {
      ++(d.temp ? counters.temp_deleted : counters.deleted);
      continue;
    }
    // A failed delete does not stop the sweep, and its key also stays in the count of old objects
    // taken above.
    err(text::cat("[gc]   delete failed: ", *d.failure));
    ++counters.delete_errors;
  }
}

}  // namespace

// The last segment must be an address; the number of segments then picks the rule for the front.
// "genesis/<address>" passes as a global family and "<timeline>/<modality>/<address>" as a
// constant's value, but "genesis/x/<address>" fails because "genesis" is no address.
std::optional<Multihash> stored_object_address(std::string_view key) {
  const std::vector<std::string_view> parts = segments(key);
  if (parts.size() < 2) return std::nullopt;
  std::optional<Multihash> address = address_text(parts.back());
  if (!address) return std::nullopt;
  if (parts.size() == 2) return one_of(parts[0], kGlobalWords) ? address : std::nullopt;
  if (parts.size() == 3 && parts[0] == "manifests" && parts[1] == "index") return address;
  if (!address_text(parts[0]) || !ModalityTag::parse(parts[1])) return std::nullopt;
  // At least three segments are certain here, so the range is valid; with exactly three it is
  // empty.
  const std::span<const std::string_view> middle(parts.begin() + 2, parts.end() - 1);
  return per_track_middle(middle) ? address : std::nullopt;
}

bool in_shard(const Multihash& address, uint32_t shard, uint32_t of) {
  // The offset skips the byte ahead of the digest. `of` must not be zero. A value of 10 with `of`
  // 4 falls in shard 2, and a shard number not below `of` matches nothing.
  return load_le<uint64_t>(address.raw().data() + 1) % of == shard;
}

std::optional<std::string> sweep(const ConnectorHandle& connector, const MultihashSet& reachable,
                                 const SweepSettings& settings, SweepCounters& counters, const LineSink& err) {
  std::optional<ListCursor> cursor;
  std::optional<Mode> mode;
  while (true) {
    // Paths alone: the age of a candidate comes from its own head.
    auto page = connector->list_keys_after("", cursor);
    if (!page) return text::cat("listing failed: ", page.error().display());
    const Mode page_mode = page->paged ? Mode::Keyset : Mode::Whole;
    // Nothing on a page is counted or deleted until the page has passed this check.
    if (auto stop = check_page(*page, page_mode, mode, cursor)) return stop;
    mode = page_mode;
    counters.listing_mode = page_mode == Mode::Whole ? SweepCounters::ListingMode::Whole
                                                     : SweepCounters::ListingMode::Keyset;
    counters.listed += page->entries.size();
    const std::span<const ListEntry> entries(page->entries);
    for (size_t at = 0; at < entries.size(); at += kSweepChunk) {
      // A page of 2500 entries runs as chunks of 1000, 1000 and 500.
      sweep_chunk(*connector, reachable, settings, entries.subspan(at, std::min(kSweepChunk, entries.size() - at)),
                  counters, err);
    }
    if (!page->next) return std::nullopt;
    cursor = std::move(page->next);
  }
}

}  // namespace kelvora::gc
