/*
 * Takes one collection from the option checks to the summary. It lists both ref prefixes, marks
 * the explicit roots, then the Refs, then the federation refs into one shared reachable set and
 * MarkState, and sweeps only when marking recorded no gap. An error returned while marking ends
 * the run at once, whereas gaps pile up so that they can be reported together. The sweep fills the
 * counters that the summary prints, and that summary appears even when the sweep stopped early.
 * Diagnostics go to the err sink, the "key: value" results to the out sink.
 */
#include "dataset/gc/run.h"

#include <cstdio>
#include <string>
#include <string_view>

#include "connector/fs.h"
#include "dataset/gc/federation.h"
#include "dataset/text_cat.h"
#include "dataset/writer_util.h"
#include "protocol/session/snapshot_tag.h"

namespace kelvora::gc {

namespace {

// The sink keeps only the pointer, so the stream must stay open for as long as the sink is used.
LineSink stream_sink(std::FILE* stream) {
  return [stream](std::string_view line) {
    std::string whole(line);
    // Joining the newline to the text first lets a single fwrite carry the whole line, so another
    // writer to the same stream cannot split it.
    whole.push_back('\n');
    std::fwrite(whole.data(), 1, whole.size(), stream);
    std::fflush(stream);
  };
}

// A dry run passes without writers_paused; the shard checks apply to both kinds of run.
GcResult check_options(const GcOptions& options) {
  if (!options.dry_run && !options.writers_paused) {
    return std::unexpected(GcError::abort(
        "destructive GC requires writers_paused: fence all writers and root changes for the entire maintenance "
        "window"));
  }
  // Tested before the range check, which would otherwise reject every shard with a less helpful
  // "out of range for of 0".
  if (options.of == 0) return std::unexpected(GcError::abort("of must be >= 1"));
  // Shards count from zero: with of = 4, shards 0 to 3 pass and 4 is refused.
  if (options.shard >= options.of) {
    return std::unexpected(
        GcError::abort(text::cat("shard ", options.shard, " out of range for of ", options.of)));
  }
  return {};
}

// One entry of the refs/ listing: a snapshot tag, a Ref body, or a gap.
GcResult mark_ref(const Walk& walk, const std::string& key, uint32_t keep_manifests) {
  auto got = walk.read_named(key);
  if (!got) {
    // Deleted since the listing: no root, as in a run started after the
    // delete. Every other failure ends the run.
    if (got.error().is_not_found()) {
      // run() compares this count with the number of listed refs to notice that no root is left.
      ++walk.state.vanished_refs;
      return {};
    }
    return std::unexpected(GcError::from(got.error()));
  }
  const Bytes& body = got->bytes;
  constexpr std::string_view kTags = "refs/tags/";
  // The length decides the form: a tag body of exactly Multihash::kLength bytes skips this branch
  // and is read below as a bare address, like any other ref.
  if (key.starts_with(kTags) && body.size() != Multihash::kLength) {
    // Only the validity of the name matters here; the parsed name itself is not used.
    if (auto name = snapshot_tag::tag_ref_name(std::string_view(key).substr(kTags.size())); !name) {
      return std::unexpected(GcError::from(name.error()));
    }
    auto tagged = SnapshotTag::decode(body.view());
    // An undecodable tag ends the run, unlike a ref body of the wrong length, which is recorded as
    // a gap.
    if (!tagged) return std::unexpected(GcError::from(tagged.error()));
    return mark_manifest_closure(walk, *tagged, keep_manifests);
  }
  if (body.size() != Multihash::kLength) {
    // Recording a gap and returning success lets the remaining refs be marked, so one run reports
    // every such gap; run() then refuses to sweep.
    walk.gap(text::cat("ref `", key, "` is malformed (", body.size(),
                       " bytes, expected 33); everything reachable only through it could not be marked"));
    return {};
  }
  auto head = Multihash::from_bytes(body.view());
  if (!head) return std::unexpected(GcError::from(head.error()));
  return mark_manifest_closure(walk, *head, keep_manifests);
}

// A root listing without the temporary files of killed writers: they name
// no root, and the sweep reclaims them.
std::vector<ListEntry> without_temp_files(std::vector<ListEntry> listed) {
  std::erase_if(listed, [](const ListEntry& e) { return FsConnector::temp_file_etag(e.path).has_value(); });
  return listed;
}

// Gives one line for the error text: "a" and "b" become "a; b", and an empty list an empty string.
std::string join_gaps(const std::vector<std::string>& gaps) {
  std::string out;
  for (const std::string& g : gaps) {
    if (!out.empty()) out += "; ";
    out += g;
  }
  return out;
}

// Writes the counters to err, then the results to out. Some lines depend on the run: shard figures
// need more than one shard, and zero delete errors or vanished refs print nothing, so a reader of
// the output must take a missing line as zero.
void print_summary(const GcOptions& options, const SweepCounters& c, uint64_t vanished_refs, bool complete,
                   const GcSinks& sinks) {
  const bool sharded = options.of != 1;
  if (sharded) {
    sinks.err(text::cat("[gc] shard=", options.shard, "/", options.of, " listed=", c.listed,
                        " listing_mode=", c.listing_mode_text(), " head_candidates=", c.head_candidates,
                        " live=", c.live, " skipped_recent=", c.skipped_recent, " skipped_refs=", c.skipped_refs,
                        " skipped_non_hash=", c.skipped_non_hash, " skipped_other_shard=", c.skipped_other_shard,
                        " deletable=", c.deletable));
  } else {
    sinks.err(text::cat("[gc] listed=", c.listed, " listing_mode=", c.listing_mode_text(),
                        " head_candidates=", c.head_candidates, " live=", c.live, " skipped_recent=", c.skipped_recent,
                        " skipped_refs=", c.skipped_refs, " skipped_non_hash=", c.skipped_non_hash,
                        " deletable=", c.deletable));
  }
  // Temporary files of interrupted writes, reported only where there were
  // any.
  const bool temps = c.temp_old != 0 || c.temp_recent != 0;
  if (temps) sinks.err(text::cat("[gc] temp_files old=", c.temp_old, " recent=", c.temp_recent));
  if (options.dry_run) {
    sinks.out("dry_run: true");
    if (sharded) sinks.out(text::cat("shard: ", options.shard, "/", options.of));
    // After an early stop the count covers only the entries seen so far, so the label changes to
    // keep it from being read as a total.
    sinks.out(text::cat(complete ? "deletable: " : "deletable_before_stop: ", c.deletable));
    sinks.out(text::cat("kept: ", c.live));
    if (temps) sinks.out(text::cat("temp_deletable: ", c.temp_old));
  } else {
    sinks.out(text::cat("deleted: ", c.deleted));
    sinks.out(text::cat("kept: ", c.live));
    sinks.out(text::cat("skipped_recent: ", c.skipped_recent));
    if (c.delete_errors != 0) sinks.out(text::cat("delete_errors: ", c.delete_errors));
    if (temps) sinks.out(text::cat("temp_deleted: ", c.temp_deleted));
  }
  if (temps) sinks.out(text::cat("temp_recent: ", c.temp_recent));
  if (vanished_refs != 0) sinks.out(text::cat("refs_vanished: ", vanished_refs));
  sinks.out(text::cat("listed: ", c.listed));
  sinks.out(text::cat("head_unknown: ", c.head_unknown));
  sinks.out(text::cat("listing_mode: ", c.listing_mode_text()));
  sinks.out(text::cat("listing_complete: ", complete ? "true" : "false"));
}

}  // namespace

GcSinks GcSinks::standard() { return GcSinks{stream_sink(stderr), stream_sink(stdout)}; }

// For example, at now_ms = 10000 a window of 3 seconds gives 7000, while 11 seconds reaches before
// the epoch and gives 0.
uint64_t cutoff_ms(uint64_t now_ms, uint64_t keep_since_secs) {
  uint64_t keep_ms = 0;
  // The overflow test must come first: a wrapped product could look like a short window and yield
  // a cut-off that is far too late.
  if (__builtin_mul_overflow(keep_since_secs, uint64_t{1000}, &keep_ms) || keep_ms > now_ms) return 0;
  return now_ms - keep_ms;
}

GcResult run(const ConnectorHandle& connector, const GcOptions& options, const GcSinks& sinks) {
  KV_TRY(check_options(options));
  const bool sharded = options.of != 1;
  if (sharded) sinks.err(text::cat("[gc] running as shard ", options.shard, "/", options.of));
  // Fixed before listing and marking, so the time those take does not push young objects past the
  // cut-off.
  const uint64_t cutoff = cutoff_ms(util::now_unix_nanos() / 1'000'000, options.keep_since_secs);
  auto listed_refs = connector->list("refs/");
  // A failed listing ends the run, since going on would treat the objects behind its refs as
  // unreachable.
  if (!listed_refs) return std::unexpected(GcError::from(listed_refs.error()));
  auto listed_federation_refs = connector->list("federation-refs/");
  if (!listed_federation_refs) return std::unexpected(GcError::from(listed_federation_refs.error()));
  // Filtering comes before the emptiness check, so prefixes that hold nothing but temporary files
  // count as having no roots.
  const std::vector<ListEntry> refs = without_temp_files(std::move(*listed_refs));
  const std::vector<ListEntry> federation_refs = without_temp_files(std::move(*listed_federation_refs));
  if (refs.empty() && federation_refs.empty() && options.roots.empty()) {
    return std::unexpected(
        GcError::abort("GC refuses an empty root set: supply explicit Manifest roots for Ref-less snapshots"));
  }
  sinks.err(text::cat("[gc] found ", refs.size(), " Dataset ref(s) and ", federation_refs.size(),
                      " Federation ref(s)"));

  MultihashSet reachable;
  MarkState state;
  // Walk holds references to the set and the state, so each mark call below adds to what the
  // earlier ones found.
  const Walk walk{connector, reachable, state};
  for (const Multihash& root : options.roots) KV_TRY(mark_manifest_closure(walk, root, options.keep_manifests));
  for (const ListEntry& ref : refs) KV_TRY(mark_ref(walk, ref.path, options.keep_manifests));
  for (const ListEntry& ref : federation_refs) KV_TRY(mark_federation_ref(walk, ref.path, options.keep_manifests));
  if (state.vanished_refs != 0) {
    sinks.err(text::cat("[gc] ", state.vanished_refs, " listed ref(s) were deleted before they were read"));
    // Every root vanished: the root set is as empty as a listing without
    // Refs.
    if (options.roots.empty() && state.vanished_refs == refs.size() + federation_refs.size()) {
      return std::unexpected(
          GcError::abort("GC refuses an empty root set: supply explicit Manifest roots for Ref-less snapshots"));
    }
  }
  sinks.err(text::cat("[gc] reachable Multihashes: ", reachable.size()));

  // The gate before any deletion: with a gap, a live object may be absent from the reachable set
  // and would look like garbage to the sweep.
  if (!state.closure_gaps.empty()) {
    sinks.err(text::cat("[gc] ABORTING: the reachable set is incomplete (", state.closure_gaps.size(),
                        " gap(s)); nothing was deleted"));
    for (const std::string& gap : state.closure_gaps) sinks.err("[gc]   - " + gap);
    sinks.out("deleted: 0");
    sinks.out(text::cat("closure_gaps: ", state.closure_gaps.size()));
    return std::unexpected(GcError::abort("[gc] refusing to sweep against an incomplete reachable set: " +
                                          join_gaps(state.closure_gaps)));
  }

  SweepCounters counters;
  const SweepSettings settings{cutoff, options.dry_run, options.shard, options.of};
  // An empty result means the listing was exhausted; otherwise it holds the reason for stopping.
  const std::optional<std::string> stop = sweep(connector, reachable, settings, counters, sinks.err);
  // Printed before the stop and delete errors are returned, so the counts of work already done are
  // not lost.
  print_summary(options, counters, state.vanished_refs, !stop, sinks);
  if (stop) {
    sinks.err("[gc] STOPPED before the listing was exhausted: " + *stop);
    return std::unexpected(GcError::abort(text::cat(
        "[gc] sweep incomplete: ", *stop, "; after ", counters.listed, " listed entries, ", counters.deleted,
        " objects were deleted and ", counters.delete_errors,
        " deletes failed; every connector call issued was awaited, but a failed or timed-out DELETE may still have "
        "taken effect on the backend")));
  }
  // Even with a complete listing, failed deletes make the run fail.
  if (counters.delete_errors != 0) {
    return std::unexpected(GcError::abort(text::cat(counters.delete_errors, " delete errors; see stderr")));
  }
  return {};
}

}  // namespace kelvora::gc
