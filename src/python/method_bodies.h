// The bodies of the methods and module functions the Python classes list in
// their method tables (dataset.cpp, classes.cpp), one namespace for each file
// that defines them.
#pragma once

#include "python/entry.h"

namespace kelvora {

// Dataset lifecycle entries: create, open and open_by_manifest, and the
// accessors that read a handle's identity without touching storage.
namespace py_lifecycle {

PyResult<PyRef> create(PyObject* self, const BoundArgs& args);
PyResult<PyRef> open(PyObject* self, const BoundArgs& args);
PyResult<PyRef> open_by_manifest(PyObject* self, const BoundArgs& args);
PyResult<PyRef> meta(PyObject* self, const BoundArgs& args);
PyResult<PyRef> ref_name(PyObject* self, const BoundArgs& args);
PyResult<PyRef> timeline(PyObject* self, const BoundArgs& args);
PyResult<PyRef> repr(PyObject* self);
// The live anchors of the handle's Manifest: every one, their number, or
// those in [start_ns, end_ns) of the named fields.
PyResult<PyRef> list_anchors(PyObject* self, const BoundArgs& args);
PyResult<PyRef> count(PyObject* self, const BoundArgs& args);
PyResult<PyRef> distinct_anchors(PyObject* self, const BoundArgs& args);

}  // namespace py_lifecycle

// Dataset.append_many: converts a batch of sample dicts and its embedding
// identities, then runs the cold append with the interpreter lock released.
namespace py_append {

PyResult<PyRef> append_many(PyObject* self, const BoundArgs& args);

}  // namespace py_append

// Streaming appends of the Dataset class: samples buffered in the hot shard
// of their modality, the forced fold of those buffers, and the handle's
// flush policy.
namespace py_hot {

PyResult<PyRef> append_hot(PyObject* self, const BoundArgs& args);
PyResult<PyRef> flush_hot(PyObject* self, const BoundArgs& args);
PyResult<PyRef> configure_hot_shard(PyObject* self, const BoundArgs& args);

}  // namespace py_hot

// Dataset writers of versioning and metadata: commit of staged work, one
// metadata entry, the description, and the application identity named in
// the writer text of later Manifests.
namespace py_metadata {

PyResult<PyRef> commit(PyObject* self, const BoundArgs& args);
PyResult<PyRef> set_meta(PyObject* self, const BoundArgs& args);
PyResult<PyRef> set_application(PyObject* self, const BoundArgs& args);
PyResult<PyRef> set_description(PyObject* self, const BoundArgs& args);

}  // namespace py_metadata

// Ingest checkpoints of a Dataset: the lineage usage report, the two plan
// methods (the plan travels as bytes) and applying a stored plan.
namespace py_checkpoints {

// (container bytes, limit) of the handle's current lineage container.
PyResult<PyRef> ingest_lineage_usage(PyObject* self, const BoundArgs& args);
// The frozen plan of a base-form or indexed-form checkpoint, as bytes.
PyResult<PyRef> plan_ingest_checkpoint(PyObject* self, const BoundArgs& args);
PyResult<PyRef> plan_indexed_ingest_checkpoint(PyObject* self, const BoundArgs& args);
// Decodes a stored plan and applies it; the base32 address the Ref names.
PyResult<PyRef> apply_ingest_checkpoint(PyObject* self, const BoundArgs& args);

}  // namespace py_checkpoints

// Dataset entries that report what a handle holds (current Manifest, HTTP
// counters, description, facts about one field, the fields of a logical
// concept) and the semantic cache controls. None touches the store.
namespace py_dataset_info {

PyResult<PyRef> current_manifest(PyObject* self, const BoundArgs& args);
PyResult<PyRef> http_stats(PyObject* self, const BoundArgs& args);
PyResult<PyRef> description(PyObject* self, const BoundArgs& args);
PyResult<PyRef> embedding_dim(PyObject* self, const BoundArgs& args);
PyResult<PyRef> field_track_hash(PyObject* self, const BoundArgs& args);
PyResult<PyRef> constant_modality(PyObject* self, const BoundArgs& args);
PyResult<PyRef> compatible_with_of(PyObject* self, const BoundArgs& args);
PyResult<PyRef> logical_concept_fields(PyObject* self, const BoundArgs& args);

PyResult<PyRef> semantic_cache_stats(PyObject* self, const BoundArgs& args);
PyResult<PyRef> semantic_cache_capacity(PyObject* self, const BoundArgs& args);
PyResult<PyRef> set_semantic_cache_capacity(PyObject* self, const BoundArgs& args);

}  // namespace py_dataset_info

// Dataset entries that answer one question without iterating batches: the
// anchors matching a scalar comparison, the distinct values of a scalar
// field, and the anchor index over an embedding field (build and lookup).
namespace py_point_reads {

PyResult<PyRef> query_scalar(PyObject* self, const BoundArgs& args);
PyResult<PyRef> distinct_values(PyObject* self, const BoundArgs& args);
PyResult<PyRef> get_by_anchor(PyObject* self, const BoundArgs& args);
PyResult<PyRef> build_anchor_index(PyObject* self, const BoundArgs& args);

}  // namespace py_point_reads

// Dataset entries over typed-array fields: the declaration of one field as a
// dict (from the handle's Schema, nothing read), one item's payload by time
// anchor, and the audit of every stored item of a field.
namespace py_array_reads {

PyResult<PyRef> array_descriptor(PyObject* self, const BoundArgs& args);
PyResult<PyRef> get_array_item_bytes(PyObject* self, const BoundArgs& args);
PyResult<PyRef> audit_array_field(PyObject* self, const BoundArgs& args);

}  // namespace py_array_reads

// Dataset entries for Global Constants, typed-array Constants and the
// retirement of a field: each converts its arguments, runs one core
// operation with the interpreter lock released and converts the result.
namespace py_constants {

PyResult<PyRef> add_constant_bytes(PyObject* self, const BoundArgs& args);
PyResult<PyRef> get_constant_bytes(PyObject* self, const BoundArgs& args);
PyResult<PyRef> add_array_constant_bytes(PyObject* self, const BoundArgs& args);
PyResult<PyRef> get_array_constant_bytes(PyObject* self, const BoundArgs& args);
PyResult<PyRef> decommission_modality(PyObject* self, const BoundArgs& args);

}  // namespace py_constants

// Dataset methods that add one field to an open, published dataset: the six
// scalar kinds, image, video and typed arrays. Each call publishes a new
// Manifest at once; nothing is staged.
namespace py_field_add {

PyResult<PyRef> add_scalar_int(PyObject* self, const BoundArgs& args);
PyResult<PyRef> add_scalar_float(PyObject* self, const BoundArgs& args);
PyResult<PyRef> add_scalar_bool(PyObject* self, const BoundArgs& args);
PyResult<PyRef> add_scalar_string(PyObject* self, const BoundArgs& args);
PyResult<PyRef> add_scalar_categorical(PyObject* self, const BoundArgs& args);
PyResult<PyRef> add_scalar_timestamp(PyObject* self, const BoundArgs& args);
PyResult<PyRef> add_image(PyObject* self, const BoundArgs& args);
PyResult<PyRef> add_video(PyObject* self, const BoundArgs& args);
PyResult<PyRef> add_array(PyObject* self, const BoundArgs& args);

}  // namespace py_field_add

// Dataset writers of derived layers: an image layer created (or recreated)
// and grown over a parent field, and a typed scalar layer over one.
namespace py_layers {

PyResult<PyRef> add_image_layer(PyObject* self, const BoundArgs& args);
PyResult<PyRef> append_image_layer(PyObject* self, const BoundArgs& args);
PyResult<PyRef> add_scalar_layer(PyObject* self, const BoundArgs& args);

}  // namespace py_layers

// Dataset writers of derived embedding layers: a compressed embedding field
// created over a parent field from a published SpatialIndex and
// VectorCompressor, and grown later by (anchor, embedding) appends; and
// graph fields built over such samples.
namespace py_embedding_layers {

PyResult<PyRef> add_embedding_layer(PyObject* self, const BoundArgs& args);
PyResult<PyRef> append_embedding_layer(PyObject* self, const BoundArgs& args);
// As append_embedding_layer; a dict {"modality", "manifest", "cells"}.
PyResult<PyRef> append_embedding_layer_with_report(PyObject* self, const BoundArgs& args);
// A Vamana graph field over (anchor, embedding) samples as a layer of a
// parent field; None.
PyResult<PyRef> build_graph_index(PyObject* self, const BoundArgs& args);
// A raw graph field compressed by a canonical VectorCompressor; None.
PyResult<PyRef> compress_graph_index(PyObject* self, const BoundArgs& args);
// Every node of a graph field checked; the node count.
PyResult<PyRef> audit_graph_index(PyObject* self, const BoundArgs& args);
// Fresh graph updates; (node count, changed pages, reused pages).
PyResult<PyRef> append_graph_nodes(PyObject* self, const BoundArgs& args);
PyResult<PyRef> consolidate_graph(PyObject* self, const BoundArgs& args);

}  // namespace py_embedding_layers

// Versioned embedding fields: logical concept and multi-vector queries,
// multi-vector index builds, re-encoding, its checkpoint and coverage flip.
namespace py_reencode {

PyResult<PyRef> query_logical_concept(PyObject* self, const BoundArgs& args);
PyResult<PyRef> add_multi_vector_index(PyObject* self, const BoundArgs& args);
PyResult<PyRef> query_multi_vector(PyObject* self, const BoundArgs& args);
PyResult<PyRef> reencode(PyObject* self, const BoundArgs& args);
PyResult<PyRef> set_coverage_complete(PyObject* self, const BoundArgs& args);
PyResult<PyRef> read_reencode_state(PyObject* self, const BoundArgs& args);

}  // namespace py_reencode

// Lexical, SPLADE and hybrid retrieval: the text and SPLADE index builds
// over caller-supplied documents of a source field, and the ranked queries
// that answer with (anchor, score) pairs, best first.
namespace py_retrieval {

PyResult<PyRef> add_text_index(PyObject* self, const BoundArgs& args);
PyResult<PyRef> add_splade_index(PyObject* self, const BoundArgs& args);
PyResult<PyRef> query_text(PyObject* self, const BoundArgs& args);
PyResult<PyRef> query_phrase(PyObject* self, const BoundArgs& args);
PyResult<PyRef> query_splade(PyObject* self, const BoundArgs& args);
PyResult<PyRef> query_hybrid(PyObject* self, const BoundArgs& args);
// As query_hybrid under a cost model and latency budget; {"hits", "trace"}.
PyResult<PyRef> query_hybrid_planned(PyObject* self, const BoundArgs& args);

}  // namespace py_retrieval

// The entity methods of the Dataset class: enabling a typed key namespace,
// the four optimistic writes and the lookup, with the key, identity-map and
// record conversions they share.
namespace py_entity {

PyResult<PyRef> enable_entity_keys(PyObject* self, const BoundArgs& args);
PyResult<PyRef> get_entity(PyObject* self, const BoundArgs& args);
PyResult<PyRef> create_entity(PyObject* self, const BoundArgs& args);
PyResult<PyRef> upsert_entity(PyObject* self, const BoundArgs& args);
PyResult<PyRef> supersede_entity(PyObject* self, const BoundArgs& args);
PyResult<PyRef> delete_entity(PyObject* self, const BoundArgs& args);

}  // namespace py_entity

// Dataset methods over Refs and versions: a branch or a snapshot of the
// current Manifest, the first-parent history, the Ref listing and deletion,
// merges into the bound Ref, and the effective tombstone set.
namespace py_versioning {

PyResult<PyRef> branch(PyObject* self, const BoundArgs& args);
PyResult<PyRef> snapshot(PyObject* self, const BoundArgs& args);
PyResult<PyRef> history(PyObject* self, const BoundArgs& args);
PyResult<PyRef> list_refs(PyObject* self, const BoundArgs& args);
PyResult<PyRef> delete_ref(PyObject* self, const BoundArgs& args);
PyResult<PyRef> merge(PyObject* self, const BoundArgs& args);
PyResult<PyRef> merge_many(PyObject* self, const BoundArgs& args);
PyResult<PyRef> tombstone_set(PyObject* self, const BoundArgs& args);
// Dataset.delete: tombstones the anchors, the delete Manifest's address.
PyResult<PyRef> delete_anchors(PyObject* self, const BoundArgs& args);
// Dataset.compact: the report dict, "manifest" None when nothing was published.
PyResult<PyRef> compact(PyObject* self, const BoundArgs& args);

}  // namespace py_versioning

// Hands-on maintenance of SpatialBucket cells: listing the entries of named
// cells, merging counted subsets of them and compacting named cells.
namespace py_spatial_cells {

PyResult<PyRef> compact_spatial_cells(PyObject* self, const BoundArgs& args);
PyResult<PyRef> spatial_cell_entries(PyObject* self, const BoundArgs& args);
PyResult<PyRef> merge_spatial_entries(PyObject* self, const BoundArgs& args);

}  // namespace py_spatial_cells

// The video methods of Dataset: lookups of one VideoItem by key or by
// anchor, its ranged read and prepared publish, and the CMAF ingest and
// reassembly of a video field.
namespace py_media {

PyResult<PyRef> video_item_by_key(PyObject* self, const BoundArgs& args);
PyResult<PyRef> video_item_at(PyObject* self, const BoundArgs& args);
PyResult<PyRef> read_video_item_range(PyObject* self, const BoundArgs& args);
PyResult<PyRef> ingest_cmaf(PyObject* self, const BoundArgs& args);
PyResult<PyRef> publish_prepared_video_item(PyObject* self, const BoundArgs& args);
PyResult<PyRef> read_video(PyObject* self, const BoundArgs& args);

}  // namespace py_media

// The geometry methods of Dataset: publishing a mesh or a cell Item, and
// opening an Item as a GeometryReader.
namespace py_geometry {

PyResult<PyRef> publish_geometry_mesh(PyObject* self, const BoundArgs& args);
PyResult<PyRef> publish_geometry_cells(PyObject* self, const BoundArgs& args);
PyResult<PyRef> open_geometry_item(PyObject* self, const BoundArgs& args);

}  // namespace py_geometry

// The batch iteration methods of Dataset: iter_vector (a top-k vector query
// narrowed by scalar clauses), iter_scalar (a scan narrowed by scalar
// clauses), iter_all_batches (a time-range scan) and iter_stream_batches (the
// streaming iterator gathered), each returning a list of batch dicts.
namespace py_iterate {

PyResult<PyRef> iter_vector(PyObject* self, const BoundArgs& args);
PyResult<PyRef> iter_scalar(PyObject* self, const BoundArgs& args);
PyResult<PyRef> iter_all_batches(PyObject* self, const BoundArgs& args);
// Every batch of the streaming iterator over one time range, gathered first.
PyResult<PyRef> iter_stream_batches(PyObject* self, const BoundArgs& args);

}  // namespace py_iterate

// The index-training module functions: IVF and IMI centroids, PQ codebooks,
// RaBitQ compressors and Vamana graphs, each trained from Python rows and
// published to a backend outside any dataset; the result is the 33-byte
// address of the published object.
// The module function gc (mark and sweep of a backend).
namespace py_gc {

PyResult<PyRef> gc(PyObject* self, const BoundArgs& args);

}  // namespace py_gc

namespace py_train {

PyResult<PyRef> ivf_centroids(PyObject* self, const BoundArgs& args);
PyResult<PyRef> imi_centroids(PyObject* self, const BoundArgs& args);
PyResult<PyRef> pq_compressor(PyObject* self, const BoundArgs& args);
PyResult<PyRef> rabitq_compressor(PyObject* self, const BoundArgs& args);
PyResult<PyRef> vamana_graph(PyObject* self, const BoundArgs& args);
PyResult<PyRef> rotation_cache_stats(PyObject* self, const BoundArgs& args);
PyResult<PyRef> set_rotation_cache_capacity(PyObject* self, const BoundArgs& args);

}  // namespace py_train

}  // namespace kelvora
