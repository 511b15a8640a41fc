"""The module surface: import, classes, method entries, argument binding."""

import subprocess
import sys
import textwrap

import pytest

from conftest import native_library_path

MODULE_NAMES = [
    "SqlSession",
    "Schema",
    "GeometryReader",
    "Dataset",
    "ConvertResult",
    "train_and_publish_pq_compressor",
    "train_and_publish_vamana_graph",
    "train_and_publish_ivf_centroids",
    "train_and_publish_imi_centroids",
    "publish_rabitq_compressor",
    "rotation_cache_stats",
    "set_rotation_cache_capacity",
    "convert_mcap",
    "gc",
]

DATASET_METHODS = """
add_array add_constant_bytes get_constant_bytes add_array_constant_bytes get_array_item_bytes
audit_array_field get_array_constant_bytes array_descriptor constant_modality embedding_dim
field_track_hash set_application http_stats create open append_many iter_vector iter_stream_batches
iter_stream iter_all_batches list_anchors distinct_anchors count add_scalar_layer current_manifest
ingest_lineage_usage plan_ingest_checkpoint plan_indexed_ingest_checkpoint apply_ingest_checkpoint
timeline ref_name snapshot _ingest_cmaf append_embedding_layer append_embedding_layer_with_report
compact_spatial_cells spatial_cell_entries merge_spatial_entries add_image_layer append_image_layer
query_scalar distinct_values get_by_anchor iter_scalar add_text_index add_splade_index
add_multi_vector_index build_graph_index compress_graph_index append_graph_nodes consolidate_graph
build_anchor_index semantic_cache_capacity semantic_cache_stats set_semantic_cache_capacity query_text
query_phrase query_splade query_multi_vector audit_graph_index query_hybrid query_hybrid_planned
query_logical_concept logical_concept_fields append_hot publish_geometry_cells publish_geometry_mesh
open_geometry_item enable_entity_keys get_entity create_entity upsert_entity supersede_entity
delete_entity commit compatible_with_of configure_hot_shard decommission_modality delete_ref
description flush_hot meta open_by_manifest read_reencode_state read_video
publish_prepared_video_item video_item_by_key video_item_at read_video_item_range reencode
set_coverage_complete set_description set_meta history list_refs branch delete tombstone_set merge
merge_many compact add_embedding_layer add_image add_video add_scalar_categorical add_scalar_bool
add_scalar_int add_scalar_float add_scalar_string add_scalar_timestamp
""".split()

NO_ARGUMENT_METHODS = {
    "http_stats", "list_anchors", "count", "current_manifest", "ingest_lineage_usage", "timeline",
    "ref_name", "semantic_cache_capacity", "semantic_cache_stats", "commit", "description",
    "flush_hot", "meta", "list_refs", "tombstone_set",
}
STATIC_METHODS = {"create", "open", "open_by_manifest"}


def test_import_by_path_in_a_fresh_process():
    # Loads the shared object by its path alone, the way an installed wheel
    # would be found, and checks that importing starts no thread.
    script = textwrap.dedent(
        """
        import importlib.util, json, os, sys
        def threads():
            return len(os.listdir("/proc/self/task"))
        before = threads()
        spec = importlib.util.spec_from_file_location("kelvora._native", sys.argv[1])
        m = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(m)
        print(json.dumps({
            "all": m.__all__,
            "doc": m.__doc__,
            "stream": hasattr(m, "StreamBatchIter"),
            "threads": [before, threads()],
            "file": m.__file__,
        }))
        """
    )
    out = subprocess.run(
        [sys.executable, "-c", script, str(native_library_path())],
        check=True, capture_output=True, text=True,
    )
    import json

    got = json.loads(out.stdout)
    assert got["all"] == MODULE_NAMES
    assert got["doc"] == ""
    assert got["stream"] is False
    assert got["threads"][0] == got["threads"][1]
    assert got["file"].endswith("_native.abi3.so")


def test_package_reexports_the_module(native):
    import kelvora

    assert kelvora._native is native
    for name in MODULE_NAMES:
        assert getattr(kelvora, name) is getattr(native, name)


def test_class_names_modules_and_docstrings(native):
    for name in ["SqlSession", "Schema", "GeometryReader", "Dataset"]:
        cls = getattr(native, name)
        assert cls.__name__ == name
        assert cls.__module__ == "builtins"
    assert native.ConvertResult.__module__ == "kelvora._native"
    assert native.Dataset.__doc__ == (
        "A versioned multimodal Dataset. Construct via `Dataset.create(...)`\nor `Dataset.open(...)`."
    )
    assert native.ConvertResult.__doc__.startswith("Result of `convert_mcap` — handed back")
    assert native.SqlSession.__doc__ in ("", None)
    assert native.Schema.__text_signature__ == "()"
    assert "Dataset.create" in native.Schema.__doc__


@pytest.mark.parametrize("name", ["SqlSession", "GeometryReader", "Dataset", "ConvertResult"])
def test_classes_without_constructor_refuse_a_call(native, name):
    cls = getattr(native, name)
    module = "kelvora._native" if name == "ConvertResult" else "builtins"
    for args in [(), (1,), ("x", "y")]:
        with pytest.raises(TypeError) as e:
            cls(*args)
        assert str(e.value) == f"cannot create '{module}.{name}' instances"


def test_schema_constructor(native):
    assert repr(native.Schema()) == "Schema(fields=[])"
    with pytest.raises(TypeError) as e:
        native.Schema(1)
    assert str(e.value) == "Schema.__new__() takes 0 positional arguments but 1 was given"
    with pytest.raises(TypeError) as e:
        native.Schema(x=1)
    assert str(e.value) == "Schema.__new__() got an unexpected keyword argument 'x'"


def test_dataset_method_entries_in_order(native):
    names = [n for n in vars(native.Dataset) if not n.startswith("__")]
    assert names == DATASET_METHODS
    assert len(names) == 110
    for name in DATASET_METHODS:
        entry = vars(native.Dataset)[name]
        assert isinstance(entry, staticmethod) == (name in STATIC_METHODS), name
        sig = getattr(native.Dataset, name).__text_signature__
        if name in STATIC_METHODS:
            assert not sig.startswith("($self"), name
        elif name in NO_ARGUMENT_METHODS:
            assert sig == "($self)", name
        else:
            assert sig.startswith("($self, "), name


@pytest.mark.parametrize(
    "owner, name, signature",
    [
        ("SqlSession", "open", "(ref_name, backend)"),
        ("SqlSession", "query", "($self, sql, params, options)"),
        ("Dataset", "meta", "($self)"),
        ("Dataset", "open", "(name, schema=None, backend=None)"),
        ("Dataset", "append_many", "($self, samples, commit=True, embedding_specs=None)"),
        (
            "Dataset",
            "iter_all_batches",
            "($self, batch_size=256, fields=None, start_ns=0, end_ns=9223372036854775807)",
        ),
        (
            "Dataset",
            "compact_spatial_cells",
            "($self, modality, cells, *, threshold, max_index_page_gets, max_index_page_bytes,"
            " max_payload_read_requests, max_payload_read_bytes, max_output_bytes)",
        ),
        ("Schema", "add_image", '($self, name, mime="jpeg", required=True, chunk_size=None, pack_items=None)'),
        ("GeometryReader", "metadata", "($self)"),
        (None, "gc", "(backend, keep_manifests=10, keep_since_secs=0, dry_run=True, *, roots=None, writers_paused=False)"),
        (None, "publish_rabitq_compressor", "(backend, dim, seed=None, bits_per_dim=1, with_correction_factors=True)"),
    ],
)
def test_text_signatures(native, owner, name, signature):
    obj = getattr(getattr(native, owner), name) if owner else getattr(native, name)
    assert obj.__text_signature__ == signature


def test_docstrings_drop_the_signature_lines(native):
    assert native.Dataset.meta.__doc__ == "The dataset's metadata entries as a dict of str to str."
    assert native.Dataset.iter_all_batches.__doc__ in ("", None)
    assert native.Dataset.iter_scalar.__doc__.startswith("Standalone scalar-filtered scan (spec/0011)")
    assert native.gc.__module__ == "kelvora._native"


S = "Schema"
D = "Dataset"
# (callee, args, kwargs, TypeError text)
BINDING_CASES = [
    (D + ".create", (1, 2, 3, 4), {}, "Dataset.create() takes 3 positional arguments but 4 were given"),
    (S + "()", (1,), {}, "Schema.__new__() takes 0 positional arguments but 1 was given"),
    (D + ".open", (1, 2, 3, 4), {}, "Dataset.open() takes from 1 to 3 positional arguments but 4 were given"),
    ("gc", (1, 2, 3, 4, 5), {}, "gc() takes from 1 to 4 positional arguments but 5 were given"),
    (S + ".add_video_item", ("a", "b", "c"), {},
     "Schema.add_video_item() takes from 1 to 2 positional arguments but 3 were given"),
    (D + ".open", ("a",), {"nope": 1}, "Dataset.open() got an unexpected keyword argument 'nope'"),
    (D + ".open", ("a",), {"name": "b"}, "Dataset.open() got multiple values for argument 'name'"),
    (D + ".create", ("n", 1), {}, "Dataset.create() missing 1 required positional argument: 'backend'"),
    (D + ".create", ("n",), {}, "Dataset.create() missing 2 required positional arguments: 'schema' and 'backend'"),
    (D + ".create", (), {},
     "Dataset.create() missing 3 required positional arguments: 'name', 'schema' and 'backend'"),
    (D + ".create", (), {"backend": "x"},
     "Dataset.create() missing 2 required positional arguments: 'name' and 'schema'"),
    ("gc", (), {"dry_run": False}, "gc() missing 1 required positional argument: 'backend'"),
    ("gc", ("b",), {"roots": None, "zz": 1}, "gc() got an unexpected keyword argument 'zz'"),
    (S + ".add_embedding", ("e",), {}, "Schema.add_embedding() missing 1 required positional argument: 'dim'"),
]


@pytest.mark.parametrize("callee, args, kwargs, text", BINDING_CASES)
def test_binding_errors(native, callee, args, kwargs, text):
    if callee == S + "()":
        fn = native.Schema
    elif callee.startswith(S + "."):
        fn = getattr(native.Schema(), callee.split(".")[1])
    elif callee.startswith(D + "."):
        fn = getattr(native.Dataset, callee.split(".")[1])
    else:
        fn = getattr(native, callee)
    with pytest.raises(TypeError) as e:
        fn(*args, **kwargs)
    assert str(e.value) == text
    assert not getattr(e.value, "__notes__", None)


def test_gc_keyword_only_parameters_refuse_positionals(native):
    with pytest.raises(TypeError) as e:
        native.gc("b", 1, 2, True, None)
    assert str(e.value) == "gc() takes from 1 to 4 positional arguments but 5 were given"
