// The peer and target of each comparison whose case name does not carry them
// itself (a name may: "<what> vs <peer> (target >= 0.5x)"). A target is
// ">= R" or "<= R" on the ratio peer time / our time; "R" alone means at
// least R. Cases missing here show in the table without a target.
#include "targets.h"

namespace kelvora::bench {

namespace {

constexpr CaseInfo kCases[] = {
    {"array_audit", "array_audit_10000x4KiB", "read(2) + BLAKE3 C hasher of the same item files", ">= 0.8x"},
    {"bao", "outboard_encode_vs_blake3_floor/67108864", "BLAKE3 C hasher, one thread", ">= 3x"},
    {"bao", "outboard_encode_vs_blake3_floor/1073741824", "BLAKE3 C hasher, one thread", ">= 3x"},
    {"bao", "outboard_encode_one_thread_vs_blake3_floor/67108864", "BLAKE3 C hasher, one thread", ">= 0.8x"},
    {"bao", "outboard_encode_one_thread_vs_blake3_floor/1073741824", "BLAKE3 C hasher, one thread", ">= 0.8x"},
    {"bao", "outboard_encode_1gib_vs_blake3_floor", "BLAKE3 C hasher, one thread", nullptr},
    {"bao", "verified_read_4kib_vs_reads_and_hash", "the same plain reads + BLAKE3 of the data span", nullptr},
    {"cell_compact", "compact_field",
     "pread + BLAKE3 C hasher of every fragment, each cell's records hashed and written with write + fdatasync",
     ">= 0.4x"},
    {"cell_compact", "compact_named_cells", "plain verified reads of the index pages read and of the cells' fragments",
     ">= 0.5x"},
    {"cbor", "encode_10k_map", "nlohmann-json CBOR encoder", nullptr},
    {"cbor", "decode_10k_map", "nlohmann-json CBOR decoder", nullptr},
    {"checkpoint", "plain_checkpoint_1mib", "Manifest::encode + BLAKE3 of the source", ">= 0.2x"},
    {"checkpoint", "indexed_checkpoint_1mib", "Manifest::encode + BLAKE3 of the source", ">= 0.2x"},
    {"compact", "scan_pass", "pread(2) of the same ranges + BLAKE3 C hasher per fragment", ">= 0.5x"},
    // Compaction must read the field's whole B-tree to find every value's
    // lists; the peer is handed them. The copy-on-write insert that grew the
    // tree splits an overflowing leaf into a full leaf and what is left, so
    // the fixture's 100 appends of 1,000 values leave 50,811 pages of about
    // 222 bytes (height 21), each an object of its own, opened without
    // following links and checked against its address. Those reads alone
    // (scalar_tree_reads_floor) take 650-930 ms against the peer's 85-170 ms
    // for all it does, which holds any compaction of this tree to about
    // 0.13-0.16x before it decodes, groups or writes anything.
    {"compact", "scalar_compaction", "reading the same pack files + CRoaring deserialise, union and serialise",
     ">= 0.1x"},
    {"compact", "scalar_compaction_runtime",
     "reading the same pack files + CRoaring deserialise, union and serialise", ">= 0.1x"},
    {"compact", "scalar_tree_reads_floor", "plain verified reads (get + BLAKE3) of the same tree pages, no decode",
     nullptr},
    {"commit_barrier", "commit_barrier", "the same objects as synced create-only puts (one sync each), then the flush",
     ">= 3x"},
    {"commit_barrier", "barrier_form", "one syncfs(2) of the whole file system", nullptr},
    {"default_index_append", "default_index_append",
     "plain writes of the same files, fdatasync in batches, then an fsync of each directory", ">= 0.5x"},
    {"fs_connector", "put_4kib", "open, write, link, unlink loop", nullptr},
    {"fs_connector", "put_4kib_durable", "the same loop with fdatasync and a directory fsync", nullptr},
    {"fs_connector", "get_256mib", "read(2) + BLAKE3 C hasher into a warm buffer", ">= 0.85x"},
    {"fs_connector", "list_100k", "readdir walk + sort", ">= 0.5x"},
    {"fs_connector", "list_100k_sizes", "readdir walk + fstatat + sort", ">= 0.5x"},
    // The walk must also find what each page names and mark it, which the
    // peer does not. Reading, checking and reading the payloads of the
    // distinct pages in place, then inserting the addresses they name into
    // the reachable set (gc_mark_10_generations_floor_read_payloads_insert), runs
    // at about 0.72-0.75x of the peer (2.07-2.18 ms against 1.54-1.56 ms in
    // quick mode), which leaves room for this target.
    {"gc_mark", "gc_mark_10_generations", "verified reads (get + BLAKE3) of each distinct page, once", ">= 0.7x"},
    {"gc_run", "gc_dry_run_fs", "in-process readdir + fstatat walk of the same tree", ">= 0.33x"},
    {"gc_run", "gc_dry_run_fs_one_thread", "in-process readdir + fstatat walk of the same tree", nullptr},
    {"gc_run", "gc_sweep_heads_moto", "libcurl, 32 signed HEADs of the same keys in flight", ">= 0.8x"},
    {"geometry_item", "geometry_publish_1m_points_memory",
     "std::sort of the (cell key, record) pairs + BLAKE3 C hasher of the payload bytes", ">= 0.5x"},
    {"geometry_item", "geometry_prefix_1mib_cell_fs", "pread + BLAKE3 C hasher of the cell's range", ">= 0.67x"},
    {"hit_rows", "hit_rows_100x100KiB_packs_fs", "pread + BLAKE3 C hasher of the hits' ranges", ">= 0.77x"},
    {"hot_shard", "flush_hot_dim128", "append_many of the same Samples", ">= 0.83x"},
    {"ingest_checkpoint", "plan_1mib_history", "Manifest::encode + BLAKE3 of the head", ">= 0.2x"},
    {"ingest_checkpoint", "plan_1mib_many_fields", "Manifest::encode + BLAKE3 of the head", ">= 0.2x"},
    {"merge_verbs", "union_merge_2x10k_over_1m", "the two branches' own 10,000-row appends", ">= 0.5x"},
    {"merge_verbs", "fast_forward_10k_manifests", "reading, hashing and decoding the same Manifests", ">= 0.7x"},
    {"merge_verbs", "tombstone_fold_100k_per_side", "reading and hashing the pages the fold read, each once",
     ">= 0.5x"},
    {"memory_connector", "put_1mib", "BLAKE3 C hasher of the same bytes", nullptr},
    {"multihash", "hash_1gib", "BLAKE3 C hasher, one thread", ">= 4x"},
    {"multihash", "hash_size/1048576", "BLAKE3 C hasher, one thread", ">= 0.95x"},
    {"multihash", "hash_size/15728640", "BLAKE3 C hasher, one thread", ">= 0.95x"},
    {"multihash", "hash_size/16777216", "BLAKE3 C hasher, one thread", ">= 4x"},
    {"multihash", "hash_size/67108864", "BLAKE3 C hasher, one thread", ">= 4x"},
    {"multihash", "hash_size/268435456", "BLAKE3 C hasher, one thread", ">= 4x"},
    {"rerank", "rerank_500_dense_fs", "pread + BLAKE3 C hasher of the same ranges", ">= 0.75x"},
    {"rerank", "rerank_500_sparse_fs", "pread + BLAKE3 C hasher of the same ranges", ">= 0.75x"},
    {"rerank", "rerank_500_sparse_ref_fs", "pread + BLAKE3 C hasher of the same ranges", ">= 0.75x"},
    {"schema", "schema_1000_fields_encode_decode", "generic canonical CBOR encode + decode of the same tree",
     ">= 0.67x"},
    {"sql_compile", "compile_select_20_tokens", "sqlite3_prepare_v2 of the same text", ">= 0.2x"},
    {"sql_compile", "compile_select_20_tokens_vs_parse", "pg_query_parse_protobuf of the same text alone", ">= 0.5x"},
    {"sql_exec", "sql_where_1m_rows_10k_fs", "SQLite indexed SELECT of the same rows written as JSON", ">= 0.33x"},
    {"sql_exec", "sql_vector_search_20k_64d", "iter::query_vector called directly", ">= 0.83x"},
    {"sql_exec", "result_json_10k_rows", "nlohmann::json dump of the same rows", ">= 1x"},
    {"sql_exec", "sql_eq_anchors_10_appends", "SQLite indexed equality SELECT of rowids, same JSON", ">= 0.2x"},
    {"sql_exec", "sql_eq_with_value_10_appends", "SQLite indexed equality SELECT of rowid and n, same JSON", ">= 0.2x"},
    {"sql_snapshot", "resolve_options_params_1kib", "nlohmann::json::parse of the same texts", ">= 0.5x"},
    {"sql_snapshot", "transport_get_4kib", "the same get on the bare memory connector", ">= 0.8x"},
    {"track", "track_stream_256mib", "read() loop over the same file", ">= 0.5x"},
    {"track", "track_decode_1mib", "canonical parse of the same bytes", nullptr},
};

}  // namespace

const CaseInfo* find_case(std::string_view program, std::string_view name) {
  for (const CaseInfo& c : kCases) {
    if (program == c.program && name == c.name) return &c;
  }
  return nullptr;
}

}  // namespace kelvora::bench
