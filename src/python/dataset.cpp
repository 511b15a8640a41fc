// The Dataset class: its 110 method entries (in the order the class lists
// them) and the wrapping of a core Dataset handle into a Python object.
#include "python/classes.h"

#include "connector_http/stats.h"
#include "dataset/dataset.h"
#include "dataset/view.h"
#include "python/method_bodies.h"
#include "python/stream_iter.h"

namespace kelvora {

// Python method bodies reach the core object through this function: it takes the bare PyObject
// pointer, finds the PyDatasetValue stored in it and hands back the Dataset behind the unique_ptr.
// It adds no reference to `self` and takes no lock. The static rows create, open and
// open_by_manifest have no instance to pass here, so they cannot start from an existing handle and
// have to obtain one first. A method whose row says LockWhileBlocking::Released can overlap with
// another call on the same object, and both would then hold references to the same Dataset.
Dataset& py_dataset::handle_of(PyObject* self) {
  // Binding by reference matters: the value owns its Dataset through a unique_ptr, so it cannot be
  // copied, and a plain `auto` here would not compile. Moving it out instead would empty the
  // Python object for every later call. The template argument must name the same value type that
  // wrap_dataset stores and that dataset_class_spec uses for the object size and the dealloc slot,
  // because the memory behind `self` is interpreted according to it.
  auto& value = object_value<PyDatasetValue>(self);
  // The constructor accepts a null handle without complaint, and a moved-from value has one too,
  // since moving a unique_ptr leaves the source null. Both cases are caught here, on first use,
  // instead of at construction. An empty handle counts as a broken invariant, not as a user error,
  // so it goes to panic and not into a PyResult; the return type, a plain reference, has no room
  // for an error anyway. The dereference that follows relies on panic not returning.
  if (!value.handle) panic("Dataset object without a handle");
  // Ownership stays with the Python object, so the reference is good only while `self` is alive
  // and its handle has not been moved out or replaced. A caller that needs the Dataset beyond the
  // current call, for instance in an iterator or on another thread, must keep a Python reference
  // to `self` or arrange shared ownership in some other way; storing the bare reference would
  // leave it dangling once the object is deallocated.
  return *value.handle;
}

// All three arguments are taken by value and moved into place. For the unique_ptr this means the
// caller gives the Dataset up. For the two shared_ptrs the caller chooses: passing a copy keeps
// its own share, passing std::move hands the share over without touching the reference count.
// Nothing is validated, so a null handle gets through and shows up later as the panic in
// handle_of. The initialisers run in the order in which the class declares its members, whatever
// order is written here.
PyDatasetValue::PyDatasetValue(std::unique_ptr<Dataset> h, std::shared_ptr<Runtime> r, std::shared_ptr<HttpStats> s)
    : handle(std::move(h)), runtime(std::move(r)), http_stats(std::move(s)) {}
// wrap_dataset builds a temporary value and passes it on to alloc_object, so the type has to be
// movable; the unique_ptr member rules out copying. After the move the source has a null handle
// and empty shared pointers, and destroying it releases nothing. The noexcept promise holds
// because moving these smart pointers cannot throw. A new member with a throwing move would break
// it: with an explicit noexcept, an exception from that move ends the process through
// std::terminate.
PyDatasetValue::PyDatasetValue(PyDatasetValue&&) noexcept = default;
// Defaulted in this source file and not in the class body because destroying a unique_ptr<Dataset>
// needs the complete Dataset type, which dataset/dataset.h supplies here; a file that sees only a
// forward declaration could not compile the deletion. The destructor deletes the Dataset if the
// value still owns it and drops one share each of the runtime and the HTTP counters, which live on
// if someone else holds them. Members go in reverse order of declaration, so reordering them in
// the class changes whether the Dataset or its runtime share is released first.
PyDatasetValue::~PyDatasetValue() = default;

namespace {

// A row has no name field: the Python name is the text before the opening parenthesis. The
// newline, two dashes and blank line after the signature are the marker by which CPython separates
// __text_signature__ from __doc__, so they must stay exact. Signature and call kind have to agree:
// NoArgs rows list just $self, Static rows leave $self out. Adjacent literals join with nothing
// between them, so a space at a break must sit inside one of them. Python and C++ names may
// differ: `delete` maps to delete_anchors, as a C++ function cannot be called delete.
constexpr MethodDef kDatasetMethods[] = {
    {"add_array($self, name, dtype, shape, endianness=\"little\", layout=\"c\", codec=\"raw\", semantic_type=\"none\", "
     "units=\"none\", frame=\"none\", axis_order=\"none\", track_kind=\"event\", object_kind=\"unbucketed\", "
     "required=False, family=\"dense-array\")\n--\n\nAdd a typed-array field to the open dataset and publish the "
     "evolved Schema.",
     CallKind::Args, py_field_add::add_array, LockWhileBlocking::Released},
    {"add_constant_bytes($self, field_name, modality, value)\n--\n\nDeclare a Global Constant field and write its "
     "value once.",
     CallKind::Args, py_constants::add_constant_bytes, LockWhileBlocking::Released},
    {"get_constant_bytes($self, field_name)\n--\n\nThe stored value of a Global Constant field.", CallKind::Args,
     py_constants::get_constant_bytes, LockWhileBlocking::Released},
    {"add_array_constant_bytes($self, field_name, dtype, shape, endianness, layout, codec, semantic_type, units, "
     "frame, axis_order, value, family)\n--\n\nDeclare a typed-array Global Constant and write its checked payload.",
     CallKind::Args, py_constants::add_array_constant_bytes, LockWhileBlocking::Released},
    {"get_array_item_bytes($self, field, anchor)\n--\n\nThe payload of one typed-array item at `anchor`, or None.",
     CallKind::Args, py_array_reads::get_array_item_bytes, LockWhileBlocking::Released},
    {"audit_array_field($self, field)\n--\n\nCheck every stored item of a typed-array field against its declaration; "
     "the item count.",
     CallKind::Args, py_array_reads::audit_array_field, LockWhileBlocking::Released},
    {"get_array_constant_bytes($self, field_name)\n--\n\nThe payload of a typed-array Global Constant, checked against "
     "its declaration.",
     CallKind::Args, py_constants::get_array_constant_bytes, LockWhileBlocking::Released},
    {"array_descriptor($self, field_name)\n--\n\nThe typed-array declaration of a field as a dict, or None.",
     CallKind::Args, py_array_reads::array_descriptor, LockWhileBlocking::NotBlocking},
    {"constant_modality($self, field_name)\n--\n\nThe modality a Global Constant field declares, or None.",
     CallKind::Args, py_dataset_info::constant_modality, LockWhileBlocking::NotBlocking},
    {"embedding_dim($self, field_name)\n--\n\nThe declared dim of an embedding field, or None.", CallKind::Args,
     py_dataset_info::embedding_dim, LockWhileBlocking::NotBlocking},
    {"field_track_hash($self, field_name)\n--\n\nThe base32 address of the field's current Track, or None.",
     CallKind::Args, py_dataset_info::field_track_hash, LockWhileBlocking::NotBlocking},
    {"set_application($self, name, revision)\n--\n\nSet the application name and revision recorded in the writer text "
     "of later Manifests.",
     CallKind::Args, py_metadata::set_application, LockWhileBlocking::NotBlocking},
    {"http_stats($self)\n--\n\nCumulative HTTP counters of an http(s) backend as a dict, or None.", CallKind::NoArgs,
     py_dataset_info::http_stats, LockWhileBlocking::NotBlocking},
    {"create(name, schema, backend)\n--\n\nCreate a new dataset `name` with `schema` at `backend` and open it.",
     CallKind::Static, py_lifecycle::create, LockWhileBlocking::Held},
    {"open(name, schema=None, backend=None)\n--\n\nOpen the dataset bound to Ref `name`; without a schema it is read "
     "from the Manifest.",
     CallKind::Static, py_lifecycle::open, LockWhileBlocking::Held},
    {"append_many($self, samples, commit=True, embedding_specs=None)\n--\n\nAppend sample dicts (`_anchor` plus one "
     "value per field); the number appended.",
     CallKind::Args, py_append::append_many, LockWhileBlocking::Released},
    {"iter_vector($self, field, query, top_k, batch_size=64, where_eq=None, predicates=None, nprobe=None, fields=None, "
     "spec_id=None, rerank_pool_size=None, rerank_mode=\"inherit\")\n--\n\nVector-similarity query, with optional "
     "`where_eq` scalar filter.\n\n`where_eq` (optional): a Python dict mapping one field name to\na scalar value "
     "(str/int/bool). Currently restricted to a single\nEq predicate combined with the vector query via "
     "AND.\n\nReturns a list of Python dicts (one per batch). Each batch dict\nis keyed by field name; values are "
     "lists parallel-indexed\nacross the batch's rows. Time anchors are under the key\n`\"_time_anchors\"`.",
     CallKind::Args, py_iterate::iter_vector, LockWhileBlocking::Released},
    {"iter_stream_batches($self, batch_size=256, fields=None, start_ns=0, end_ns=9223372036854775807)\n--\n\nEvery "
     "batch of the time-ordered stream over [start_ns, end_ns), gathered into one list.",
     CallKind::Args, py_iterate::iter_stream_batches, LockWhileBlocking::Held},
    {"iter_stream($self, batch_size=256, fields=None, channel_buffer=8, start_ns=0, "
     "end_ns=9223372036854775807)\n--\n\nA StreamBatchIter over [start_ns, end_ns): one batch at a time from a bounded "
     "channel.",
     CallKind::Args, py_dataset::iter_stream, LockWhileBlocking::NotBlocking},
    {"iter_all_batches($self, batch_size=256, fields=None, start_ns=0, end_ns=9223372036854775807)\n--\n\n",
     CallKind::Args, py_iterate::iter_all_batches, LockWhileBlocking::Held},
    {"list_anchors($self)\n--\n\nEvery live time anchor of the dataset, ascending.", CallKind::NoArgs,
     py_lifecycle::list_anchors, LockWhileBlocking::Held},
    {"distinct_anchors($self, start_ns=0, end_ns=9223372036854775807, fields=None)\n--\n\nDistinct anchors within "
     "[start_ns, end_ns), ascending.",
     CallKind::Args, py_lifecycle::distinct_anchors, LockWhileBlocking::Held},
    {"count($self)\n--\n\nThe number of live samples.", CallKind::NoArgs, py_lifecycle::count, LockWhileBlocking::Held},
    {"add_scalar_layer($self, name, parent_field, value_type, samples)\n--\n\nAdd a derived scalar layer of (anchor, "
     "value) samples over a parent field.",
     CallKind::Args, py_layers::add_scalar_layer, LockWhileBlocking::Held},
    {"current_manifest($self)\n--\n\nThe base32 address of the current Manifest, or None.", CallKind::NoArgs,
     py_dataset_info::current_manifest, LockWhileBlocking::NotBlocking},
    {"ingest_lineage_usage($self)\n--\n\nCanonical lineage container bytes and limit (not an eligibility verdict).",
     CallKind::NoArgs, py_checkpoints::ingest_lineage_usage, LockWhileBlocking::Held},
    {"plan_ingest_checkpoint($self, storage_scope, archive_tag)\n--\n\nFrozen, durable checkpoint plan; read-only and "
     "restricted to base ingest.",
     CallKind::Args, py_checkpoints::plan_ingest_checkpoint, LockWhileBlocking::Held},
    {"plan_indexed_ingest_checkpoint($self, storage_scope, archive_tag)\n--\n\nFreeze an indexed checkpoint with "
     "bounded metadata and explicit origins.",
     CallKind::Args, py_checkpoints::plan_indexed_ingest_checkpoint, LockWhileBlocking::Held},
    {"apply_ingest_checkpoint($self, plan, storage_scope)\n--\n\nApply a previously persisted plan; CAS, archive "
     "protection, no merge/GC.",
     CallKind::Args, py_checkpoints::apply_ingest_checkpoint, LockWhileBlocking::Held},
    {"timeline($self)\n--\n\nThe base32 address of the dataset's Timeline.", CallKind::NoArgs, py_lifecycle::timeline,
     LockWhileBlocking::NotBlocking},
    {"ref_name($self)\n--\n\nThe Ref this handle is bound to.", CallKind::NoArgs, py_lifecycle::ref_name,
     LockWhileBlocking::NotBlocking},
    {"snapshot($self, label)\n--\n\nCreate a fixed snapshot Ref of the current Manifest; a dict describing it.",
     CallKind::Args, py_versioning::snapshot, LockWhileBlocking::Held},
    {"_ingest_cmaf($self, field, init_path, fragments)\n--\n\nIngest a CMAF initialization segment and its fragments "
     "as video items.",
     CallKind::Args, py_media::ingest_cmaf, LockWhileBlocking::Held},
    {"append_embedding_layer($self, name, samples)\n--\n\nAppend (anchor, embedding) samples to an existing embedding "
     "layer.",
     CallKind::Args, py_embedding_layers::append_embedding_layer, LockWhileBlocking::Released},
    {"append_embedding_layer_with_report($self, name, samples)\n--\n\nAs append_embedding_layer, returning a report of "
     "what was written.",
     CallKind::Args, py_embedding_layers::append_embedding_layer_with_report, LockWhileBlocking::Released},
    {"compact_spatial_cells($self, modality, cells, *, threshold, max_index_page_gets, max_index_page_bytes, "
     "max_payload_read_requests, max_payload_read_bytes, max_output_bytes)\n--\n\nCompact named cells of an inline or "
     "paged SpatialBucket index within\nexplicit limits (`Dataset::compact_spatial_cells`). `cells` "
     "is\n`[(spatial_key_base2, table_id | None)]`. Every limit is required.",
     CallKind::Args, py_spatial_cells::compact_spatial_cells, LockWhileBlocking::Released},
    {"spatial_cell_entries($self, modality, cells, *, max_index_page_gets, max_index_page_bytes)\n--\n\nEvery entry "
     "the tip holds for each named cell\n(`Dataset::spatial_cell_entries`), as `[(spatial_key_base2, "
     "table_id,\n[entry])]`; each entry is the tuple `entry_from_py` reads back.",
     CallKind::Args, py_spatial_cells::spatial_cell_entries, LockWhileBlocking::Released},
    {"merge_spatial_entries($self, modality, subsets, *, max_index_page_gets, max_index_page_bytes)\n--\n\nMerge "
     "counted subsets of SpatialBucket cells\n(`Dataset::merge_spatial_entries`). `subsets` is a list of entry "
     "lists,\neach entry as `spatial_cell_entries` returns it. Returns `{manifest,\nmerged, entries_replaced}`, "
     "`merged` shaped as `spatial_cell_entries`.",
     CallKind::Args, py_spatial_cells::merge_spatial_entries, LockWhileBlocking::Released},
    {"add_image_layer($self, name, parent_field, samples, mime=\"jpeg\")\n--\n\nAdd a derived image layer of (anchor, "
     "bytes) samples over a parent field.",
     CallKind::Args, py_layers::add_image_layer, LockWhileBlocking::Released},
    {"append_image_layer($self, name, samples)\n--\n\nAppend (anchor, bytes) samples to an existing image layer.",
     CallKind::Args, py_layers::append_image_layer, LockWhileBlocking::Released},
    {"query_scalar($self, field, op, value)\n--\n\nThe anchors whose scalar field satisfies one comparison.",
     CallKind::Args, py_point_reads::query_scalar, LockWhileBlocking::Released},
    {"distinct_values($self, field)\n--\n\nThe distinct values of a scalar field with their live record counts.",
     CallKind::Args, py_point_reads::distinct_values, LockWhileBlocking::Held},
    {"get_by_anchor($self, field, root, anchor)\n--\n\nThe vector stored at `anchor` through an anchor index root, or "
     "None.",
     CallKind::Args, py_point_reads::get_by_anchor, LockWhileBlocking::Released},
    {"iter_scalar($self, where_eq=None, predicates=None, batch_size=64)\n--\n\nStandalone scalar-filtered scan "
     "(spec/0011): materialize full records\n(all fields, as dicts) whose scalars match the predicate — no "
     "vector\nquery. Mirrors `iter_vector` but with only Where clauses; resolves the\npredicate against the "
     "ScalarBucket index, then materializes the matching\nrows. `where_eq` = `{field: value}` (AND-combined Eq); "
     "`predicates` =\nlist of `(field, op, value)` with ops ==,!=,<,<=,>,>=,in.",
     CallKind::Args, py_iterate::iter_scalar, LockWhileBlocking::Held},
    {"add_text_index($self, field, docs, k1, b, delta, algorithm, positions)\n--\n\n`field` is the SOURCE field being "
     "indexed, not a name for the index.\n`spec/0015` §3.7 binds the index to that field's Track through "
     "the\nregistry; there is no separate index field, and `query_text` takes the\nsame name the documents came "
     "from.\n\n`field` must have an active Track — in practice a scalar-string field\nthat has had data appended. "
     "`FieldKind::Text` is provisioned no Track,\nso indexing it is refused by name before the first write.",
     CallKind::Args, py_retrieval::add_text_index, LockWhileBlocking::Released},
    {"add_splade_index($self, field, docs, max_active_dims=256, encoder=None)\n--\n\nBuild a SPLADE sparse index over "
     "(anchor, sparse vector) documents of a field.",
     CallKind::Args, py_retrieval::add_splade_index, LockWhileBlocking::Released},
    {"add_multi_vector_index($self, name, parent_field, dim, max_tokens, docs, spatial_index, compressor, "
     "embed_spec=None)\n--\n\n",
     CallKind::Args, py_reencode::add_multi_vector_index, LockWhileBlocking::Released},
    {"build_graph_index($self, name, parent_field, dim, samples, r=64, alpha=1.2, l_build=100, passes=2, seed=None, "
     "embed_spec=None)\n--\n\nBuild a Vamana graph index over (anchor, embedding) samples.",
     CallKind::Args, py_embedding_layers::build_graph_index, LockWhileBlocking::Released},
    {"compress_graph_index($self, field, compressor, rerank=True)\n--\n\nCompress an existing raw graph, retaining its "
     "exact lineage source.\n`compressor` is canonical VectorCompressor CBOR, not a model name.",
     CallKind::Args, py_embedding_layers::compress_graph_index, LockWhileBlocking::Released},
    {"append_graph_nodes($self, field, samples)\n--\n\nAppend (anchor, embedding) nodes to a fresh graph; a report.",
     CallKind::Args, py_embedding_layers::append_graph_nodes, LockWhileBlocking::Released},
    {"consolidate_graph($self, field)\n--\n\nConsolidate a fresh graph's appended nodes; a report.", CallKind::Args,
     py_embedding_layers::consolidate_graph, LockWhileBlocking::Released},
    {"build_anchor_index($self, field)\n--\n\nWrite a paged primary-key index over an embedding field; its 33-byte "
     "root address.",
     CallKind::Args, py_point_reads::build_anchor_index, LockWhileBlocking::Held},
    {"semantic_cache_capacity($self)\n--\n\nThe semantic cache's capacity in bytes.", CallKind::NoArgs,
     py_dataset_info::semantic_cache_capacity, LockWhileBlocking::NotBlocking},
    {"semantic_cache_stats($self)\n--\n\nThe semantic cache's (entries, bytes_used, max_bytes).", CallKind::NoArgs,
     py_dataset_info::semantic_cache_stats, LockWhileBlocking::NotBlocking},
    {"set_semantic_cache_capacity($self, n_bytes)\n--\n\nSet the semantic cache's capacity; the number of bytes "
     "evicted.",
     CallKind::Args, py_dataset_info::set_semantic_cache_capacity, LockWhileBlocking::NotBlocking},
    {"query_text($self, field, query, top_k=10)\n--\n\nBM25 query over a field's text index; ranked (anchor, score) "
     "pairs.",
     CallKind::Args, py_retrieval::query_text, LockWhileBlocking::Released},
    {"query_phrase($self, field, phrase, top_k=10)\n--\n\nPhrase query over a positional text index; ranked (anchor, "
     "score) pairs.",
     CallKind::Args, py_retrieval::query_phrase, LockWhileBlocking::Released},
    {"query_splade($self, field, query, top_k=10)\n--\n\nSparse-vector query over a SPLADE index; ranked (anchor, "
     "score) pairs.",
     CallKind::Args, py_retrieval::query_splade, LockWhileBlocking::Released},
    {"query_multi_vector($self, field, query_tokens, top_k=10, k_tok=20, spec_id=None)\n--\n\nLate-interaction query "
     "over a multi-vector index; ranked (anchor, score) pairs.",
     CallKind::Args, py_reencode::query_multi_vector, LockWhileBlocking::Released},
    {"audit_graph_index($self, field)\n--\n\nCheck a graph index end to end; its node count.", CallKind::Args,
     py_embedding_layers::audit_graph_index, LockWhileBlocking::Released},
    {"query_hybrid($self, text_field, text_query, vector_field, vector_query, top_k=10, rrf_k=60.0, text_k=100, "
     "vector_k=100, scalar_filter=None, text_required=False, vector_required=False, fusion=\"rrf\", text_weight=1.0, "
     "vector_weight=1.0, spec_id=None)\n--\n\nHybrid query (spec/0015 §5/§6): fuse a lexical (BM25) and a dense "
     "(vector)\nsub-query under `fusion` (`rrf`|`linear`|`max`|`pareto`), optionally gated\nby a scalar filter "
     "`(field, op, value)` and/or `required` sub-queries.\n`rrf_k` applies to rrf; `text_weight`/`vector_weight` apply "
     "to linear.\nReturns ranked `[(anchor, fused_score)]`.",
     CallKind::Args, py_retrieval::query_hybrid, LockWhileBlocking::Released},
    {"query_hybrid_planned($self, text_field, text_query, vector_field, vector_query, top_k=10, rrf_k=60.0, "
     "text_k=100, vector_k=100, scalar_filter=None, text_required=False, vector_required=False, fusion=\"rrf\", "
     "text_weight=1.0, vector_weight=1.0, spec_id=None, max_latency_ms=None, cost_model=None)\n--\n\nPlanned hybrid "
     "query. Accepts the same query arguments as\n`query_hybrid`, plus `max_latency_ms` and an optional cost-model "
     "dict,\nand returns `{hits, trace}` so plan/degradation decisions are visible.",
     CallKind::Args, py_retrieval::query_hybrid_planned, LockWhileBlocking::Released},
    {"query_logical_concept($self, version_queries, top_k=10, rrf_k=60.0, "
     "older_version_penalty=0.9)\n--\n\nLogical-concept query (spec/0017 §4): query an embedding concept "
     "across\nversions and fuse via RRF. `version_queries` is `[(field, vector), ...]`\nin ascending version order "
     "(oldest first, newest last); numpy vectors\naccepted. Pass one entry for `latest`/`specific`, all versions for "
     "`all`.\nReturns `[(anchor, fused_score), ...]`, highest score first.",
     CallKind::Args, py_reencode::query_logical_concept, LockWhileBlocking::Released},
    {"logical_concept_fields($self, base_modality)\n--\n\nThe embedding fields of a logical concept, ascending by "
     "version.",
     CallKind::Args, py_dataset_info::logical_concept_fields, LockWhileBlocking::NotBlocking},
    {"append_hot($self, samples, spec_id=None, embedding_specs=None)\n--\n\nBuffer samples in the modality's hot "
     "shard, queryable at once; the number buffered.",
     CallKind::Args, py_hot::append_hot, LockWhileBlocking::Released},
    {"publish_geometry_cells($self, field, anchor, origin, step, units, depth, records)\n--\n\nPublish quantized "
     "point/splat records, not one Sample per point.",
     CallKind::Args, py_geometry::publish_geometry_cells, LockWhileBlocking::Released},
    {"publish_geometry_mesh($self, field, anchor, origin, step, units, levels)\n--\n\nLevels are (error_grid, "
     "vertex_count, triangle_count, encoded_bytes).",
     CallKind::Args, py_geometry::publish_geometry_mesh, LockWhileBlocking::Released},
    {"open_geometry_item($self, field, anchor)\n--\n\nA GeometryReader on the geometry item at exactly `anchor`, or "
     "None.",
     CallKind::Args, py_geometry::open_geometry_item, LockWhileBlocking::Released},
    {"enable_entity_keys($self, key_kind)\n--\n\nEnable an immutable typed entity namespace: string, bytes or int.",
     CallKind::Args, py_entity::enable_entity_keys, LockWhileBlocking::Released},
    {"get_entity($self, key)\n--\n\nThe entity under `key` as a dict, with its Sample when it is live.", CallKind::Args,
     py_entity::get_entity, LockWhileBlocking::Released},
    {"create_entity($self, key, sample, embedding_specs=None)\n--\n\nCreate only a never-used key; omit _anchor in the "
     "Sample.",
     CallKind::Args, py_entity::create_entity, LockWhileBlocking::Released},
    {"upsert_entity($self, key, sample, expected=None, embedding_specs=None)\n--\n\nCreate with expected=None or "
     "replace/restore exactly the expected revision.",
     CallKind::Args, py_entity::upsert_entity, LockWhileBlocking::Released},
    {"supersede_entity($self, key, sample, expected, embedding_specs=None)\n--\n\nReplace a live entity only, with its "
     "exact revision token.",
     CallKind::Args, py_entity::supersede_entity, LockWhileBlocking::Released},
    {"delete_entity($self, key, expected)\n--\n\nLogically delete a live entity. Its key and stable identity are "
     "retained.",
     CallKind::Args, py_entity::delete_entity, LockWhileBlocking::Released},
    {"commit($self)\n--\n\nPublish the staged writes as a new Manifest.", CallKind::NoArgs, py_metadata::commit,
     LockWhileBlocking::Released},
    {"compatible_with_of($self, field)\n--\n\nThe field's compatible_with relationships as dicts, in stored order.",
     CallKind::Args, py_dataset_info::compatible_with_of, LockWhileBlocking::NotBlocking},
    {"configure_hot_shard($self, flush_threshold, ttl_seconds)\n--\n\nSet the hot shard's flush threshold (samples) "
     "and time to live (seconds).",
     CallKind::Args, py_hot::configure_hot_shard, LockWhileBlocking::NotBlocking},
    {"decommission_modality($self, field)\n--\n\nRetire a superseded embedding version whose migration target is "
     "complete.",
     CallKind::Args, py_constants::decommission_modality, LockWhileBlocking::Released},
    {"delete_ref($self, name)\n--\n\nDelete a Ref this handle is not bound to.", CallKind::Args,
     py_versioning::delete_ref, LockWhileBlocking::Released},
    {"description($self)\n--\n\nThe dataset's description text, or None.", CallKind::NoArgs,
     py_dataset_info::description, LockWhileBlocking::NotBlocking},
    {"flush_hot($self)\n--\n\nFold the hot shard buffers into their cold Tracks now.", CallKind::NoArgs,
     py_hot::flush_hot, LockWhileBlocking::Released},
    {"meta($self)\n--\n\nThe dataset's metadata entries as a dict of str to str.", CallKind::NoArgs, py_lifecycle::meta,
     LockWhileBlocking::NotBlocking},
    {"open_by_manifest(manifest_hash, backend)\n--\n\nOpen a detached, read-only handle at a Manifest (base32 "
     "address).",
     CallKind::Static, py_lifecycle::open_by_manifest, LockWhileBlocking::Held},
    {"read_reencode_state($self, manifest_hash)\n--\n\nRead the Reencode checkpoint carried by a Manifest (base32 "
     "hash), or\nNone. Useful to inspect progress or find a resume point.",
     CallKind::Args, py_reencode::read_reencode_state, LockWhileBlocking::Held},
    {"read_video($self, field, out_path)\n--\n\nReassemble a video field into an MP4 file at `out_path`; the path.",
     CallKind::Args, py_media::read_video, LockWhileBlocking::Released},
    {"publish_prepared_video_item($self, field, item_key, t_start, duration, init, fragments, *, "
     "fragment_pack_bytes=0)\n--\n\nPublish caller-prepared fragments using the core's validation and CAS.",
     CallKind::Args, py_media::publish_prepared_video_item, LockWhileBlocking::Released},
    {"video_item_by_key($self, field, item_key)\n--\n\nThe VideoItem with stable key `item_key` as a dict, or None.",
     CallKind::Args, py_media::video_item_by_key, LockWhileBlocking::Released},
    {"video_item_at($self, field, anchor)\n--\n\nThe VideoItem holding `anchor` as a dict, or None.", CallKind::Args,
     py_media::video_item_at, LockWhileBlocking::Released},
    {"read_video_item_range($self, field, item_key, relative_start, relative_end)\n--\n\nFetch verified initialization "
     "and complete Fragments overlapping one\nrelative half-open range of the VideoItem selected by stable key.",
     CallKind::Args, py_media::read_video_item_range, LockWhileBlocking::Released},
    {"reencode($self, source_field, target_field, transform, transform_ref, batch_size=1024, anchor_range=None, "
     "resume_from=None, budgets=None, target_spec_id=None)\n--\n\nRe-encode an embedding field into a new version with "
     "checkpoints; resumable.\nOn resume pass `transform_ref` as first given: the base32 text that "
     "read_reencode_state\nreports is hashed as a new str.",
     CallKind::Args, py_reencode::reencode, LockWhileBlocking::Released},
    {"set_coverage_complete($self, target_field)\n--\n\nMark a migration's target as fully covering its source "
     "(spec/0017 §2.2):\nflips its `compatible_with` coverage to \"complete\". Gate for\ndecommissioning the source "
     "version.",
     CallKind::Args, py_reencode::set_coverage_complete, LockWhileBlocking::Released},
    {"set_description($self, text)\n--\n\nSet the dataset's description and publish it.", CallKind::Args,
     py_metadata::set_description, LockWhileBlocking::Released},
    {"set_meta($self, key, value)\n--\n\nSet one metadata entry and publish it.", CallKind::Args, py_metadata::set_meta,
     LockWhileBlocking::Released},
    {"history($self, max_depth=50)\n--\n\nThe first-parent chain of Manifests back from the current one, newest first.",
     CallKind::Args, py_versioning::history, LockWhileBlocking::Held},
    {"list_refs($self)\n--\n\nEvery Ref name of the store.", CallKind::NoArgs, py_versioning::list_refs,
     LockWhileBlocking::Held},
    {"branch($self, new_name)\n--\n\nCreate a writable branch at the current Manifest; a Dataset bound to it.",
     CallKind::Args, py_versioning::branch, LockWhileBlocking::Held},
    {"delete($self, anchors, reason=None)\n--\n\nTombstone anchors; the base32 address of the delete Manifest.",
     CallKind::Args, py_versioning::delete_anchors, LockWhileBlocking::Held},
    {"tombstone_set($self)\n--\n\nThe effective tombstoned anchors, ascending.", CallKind::NoArgs,
     py_versioning::tombstone_set, LockWhileBlocking::Held},
    {"merge($self, other_ref_name, strategy=\"fast-forward\")\n--\n\nMerge another Ref into this one; the base32 "
     "address of the resulting Manifest.",
     CallKind::Args, py_versioning::merge, LockWhileBlocking::Held},
    {"merge_many($self, branches)\n--\n\nMerge branches one after another; the base32 address of the final Manifest.",
     CallKind::Args, py_versioning::merge_many, LockWhileBlocking::Held},
    {"compact($self, modality=None, threshold=1, max_cells=0)\n--\n\nRewrite fragmented cells of a compactable "
     "modality; a report dict.",
     CallKind::Args, py_versioning::compact, LockWhileBlocking::Held},
    {"add_embedding_layer($self, name, parent_field, dim, algorithm, spatial_index, compressor, rerank, samples, "
     "version=None, bucket_max_bytes=None, embed_spec=None)\n--\n\nAdd a derived embedding layer of (anchor, "
     "embedding) samples over a parent field.",
     CallKind::Args, py_embedding_layers::add_embedding_layer, LockWhileBlocking::Released},
    {"add_image($self, name, mime=\"jpeg\", required=False)\n--\n\nAdd an image field to the open dataset and publish "
     "the evolved Schema.",
     CallKind::Args, py_field_add::add_image, LockWhileBlocking::Released},
    {"add_video($self, name, mime=\"h264\", required=False)\n--\n\nAdd a video field to the open dataset and publish "
     "the evolved Schema.",
     CallKind::Args, py_field_add::add_video, LockWhileBlocking::Released},
    {"add_scalar_categorical($self, name, required=False)\n--\n\nAdd a categorical scalar field to the open dataset.",
     CallKind::Args, py_field_add::add_scalar_categorical, LockWhileBlocking::Released},
    {"add_scalar_bool($self, name, required=False)\n--\n\nAdd a boolean scalar field to the open dataset.",
     CallKind::Args, py_field_add::add_scalar_bool, LockWhileBlocking::Released},
    {"add_scalar_int($self, name, required=False)\n--\n\nAdd a signed 64-bit integer scalar field to the open dataset.",
     CallKind::Args, py_field_add::add_scalar_int, LockWhileBlocking::Released},
    {"add_scalar_float($self, name, required=False)\n--\n\nAdd a 64-bit float scalar field to the open dataset.",
     CallKind::Args, py_field_add::add_scalar_float, LockWhileBlocking::Released},
    {"add_scalar_string($self, name, required=False)\n--\n\nAdd a free-text scalar field to the open dataset.",
     CallKind::Args, py_field_add::add_scalar_string, LockWhileBlocking::Released},
    {"add_scalar_timestamp($self, name, required=False)\n--\n\nAdd a timestamp scalar field to the open dataset.",
     CallKind::Args, py_field_add::add_scalar_timestamp, LockWhileBlocking::Released},
};

// Adding or removing a row stops the build until this number is changed too, which guards against
// a row lost in an edit or a merge. The count in the comment at the top of the file has to be
// updated by hand along with it. Only the number of rows is checked: if one row were dropped and
// another pasted twice, the total would still be 110 and the assertion would pass, and a changed
// order or a row bound to the wrong function goes unnoticed as well.
static_assert(std::size(kDatasetMethods) == 110);

// CPython calls the repr slot through a plain C function pointer that takes the object and returns
// a PyObject pointer, so a function returning PyResult<PyRef> cannot be installed directly; this
// adapter supplies the required shape. The slot contract is a new reference to a str on success,
// or null with a Python exception set on failure. The function can stay in the unnamed namespace
// because only its address is needed, when dataset_class_spec fills the slot list.
PyObject* dataset_repr(PyObject* self) {
  // The lambda states its return type so that `guarded` receives a PyResult<PyRef>, the form that
  // carries either an owned reference or an error, and can turn it into the raw pointer the slot
  // has to return. Work that may fail belongs inside the lambda, not before the call, because
  // anything outside it bypasses `guarded`, and a C++ exception must not unwind through the
  // interpreter's C frames. Capturing `self` by reference is fine since the lambda's result is
  // needed before this function returns.
  return guarded([&]() -> PyResult<PyRef> { return py_lifecycle::repr(self); });
}

}  // namespace

// Calling this only describes the Python type; it creates neither a type nor an instance. The spec
// brings together the method table, the repr adapter and the memory layout, while wrap_dataset
// later fetches the finished type under ClassId::Dataset and fills an object with a
// PyDatasetValue. The slot list has no traverse or clear entry, which suits a value made of C++
// smart pointers. A new member that owns Python objects could form reference cycles, and the
// collector can free those only if such slots and the matching type flag are added.
ClassSpec dataset_class_spec() {
  // CPython takes a type's basic size as an int, hence the cast from size_t. The size is that of
  // PyObj<PyDatasetValue>, so it grows by itself when the value gains a member, but the dealloc
  // slot must keep naming the same value type or the wrong destructor would run on the memory.
  // Slots carry untyped pointers, so the reinterpret_casts switch off signature checking: a
  // function with the wrong parameters would still compile and fail only when called. The array
  // behind Py_tp_methods must outlive the type, because method descriptors keep pointers into it.
  return ClassSpec{"builtins.Dataset",
                   "A versioned multimodal Dataset. Construct via `Dataset.create(...)`\nor `Dataset.open(...)`.",
                   static_cast<int>(sizeof(PyObj<PyDatasetValue>)),
                   {
                       {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc_object<PyDatasetValue>)},
                       {Py_tp_repr, reinterpret_cast<void*>(&dataset_repr)},
                       {Py_tp_methods, method_table<kDatasetMethods>("Dataset")},
                   }};
}

namespace py_dataset {

// Turns a core handle into a Python object in three steps: look up the registered type, move the
// arguments into a PyDatasetValue, and have alloc_object place that value in a new instance. The
// caller must be attached to the interpreter, since a Python object is allocated. A handle passed
// with std::move is gone from the caller whether or not the call succeeds, so a failed call cannot
// simply be repeated with the same variable. A null handle is not rejected here; the resulting
// object would panic on its first use of handle_of.
PyResult<PyRef> wrap_dataset(std::unique_ptr<Dataset> handle, std::shared_ptr<Runtime> runtime,
                             std::shared_ptr<HttpStats> http_stats) {
  // The lookup comes first, while the handle and both shares are still untouched in the
  // parameters, so nothing has to be moved back if the type is unavailable. The result can be
  // empty and has to be tested before it is dereferenced in the alloc_object call. The id must be
  // the one under which the spec from dataset_class_spec is registered: the type's basic size is
  // what makes room for a PyDatasetValue, and a type with a smaller layout would not hold it.
  auto type = type_object(ClassId::Dataset);
  // Two kinds of failure are kept apart. Without the type no Dataset object can be made at all, so
  // that case ends in panic, although the function could return an error. What alloc_object
  // reports comes back through the PyResult, and callers have to handle it. A caller that sees an
  // error from this function can therefore rule out a missing type as the cause.
  if (!type) panic("failed to create type object for `Dataset`");
  // On failure the handle and both shares are dropped with the value.
  return alloc_object(*type, PyDatasetValue{std::move(handle), std::move(runtime), std::move(http_stats)});
}

}  // namespace py_dataset
}  // namespace kelvora
