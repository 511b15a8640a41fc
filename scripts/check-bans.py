#!/usr/bin/env python3
"""Fails when code uses a form the project has dropped: in src/dataset, forms
the dataset wing has dropped; in everything the clang fuzz build compiles
(src/ and fuzz/), builtins only GCC knows; in test files, which compile in
unity batches, a shared anonymous namespace.

Some rules count per function instead of per match: a rule with "per_function"
counts the function bodies for which that predicate holds (the view pins).

Each rule is one regular expression over a file's text with comments and
string literals left in (the patterns are specific enough), the files it
applies to, an allow-list of files with the number of matches each may
hold, and what to write instead. A match past a file's allowance prints
`path:line: rule: advice`.

Usage: check-bans.py [ROOT]   (ROOT defaults to the repository root)
       check-bans.py --count RULE [ROOT]   per-file counts of one rule and their sum
"""

import importlib.util
import pathlib
import re
import sys

_spec = importlib.util.spec_from_file_location("count_view_pins", pathlib.Path(__file__).with_name("count-view-pins.py"))
view_pins = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(view_pins)

DATASET = "src/dataset"
# The folders scanned: what the clang fuzz build compiles, and the tests.
SCANNED = ("src", "fuzz", "tests")

# The 16 built-in modality classes: a tag's text starting with one of these
# followed by '.' is a family test done on text.
FAMILIES = (
    "text|video|audio|image|array|scene|title|scalar|sensor|author|source|license|embedding|transcript"
    "|annotation|description"
)

# Field, object and cell kinds: behaviour that differs by one of these
# belongs to the kind's handler under src/dataset/kinds/ (the Schema, which
# defines the kinds, excepted).
KIND_ENUMS = r"(?:FieldKindId|ObjectKind|TombstoneObjectKind|CellValue::Kind)"


def outside_kinds(p):
    return (
        p.startswith(DATASET + "/")
        and not p.startswith(DATASET + "/kinds/")
        and p not in (DATASET + "/schema.h", DATASET + "/schema.cpp")
    )


RULES = [
    {
        "name": "modality-reparse",
        # A ModalityTag is parsed where a modality enters the dataset wing:
        # binding it, opening a dataset, and decoding the stored records that
        # carry modality text (Track entries, index bindings, object keys).
        # Everywhere else the parsed tag travels with the value.
        "pattern": re.compile(r"\bModalityTag::parse\s*\("),
        "files": lambda p: p.startswith(DATASET + "/"),
        # File -> how many calls it may hold: the places a modality enters.
        # A file's count only goes down.
        "allow": {
            # Binding a field: the bound modality, and the tags a declared
            # field's modality is built into.
            "src/dataset/bindings.cpp": 1,
            "src/dataset/scalar_tag.cpp": 1,
            "src/dataset/ingest_checkpoint.cpp": 2,
            "src/dataset/kinds/embedding/handler.cpp": 2,
            "src/dataset/kinds/embedding/layer.cpp": 2,
            "src/dataset/kinds/common.h": 1,
            "src/dataset/kinds/item/handler.cpp": 1,
            "src/dataset/kinds/item/video_item_media.cpp": 1,
            "src/dataset/kinds/media/handler.cpp": 1,
            "src/dataset/kinds/media/layer.cpp": 1,
            "src/dataset/constant.cpp": 2,
            "src/dataset/graph/build.cpp": 1,
            "src/dataset/text/build.cpp": 1,
            "src/dataset/train.cpp": 1,
            # Decoding stored records whose modality is text: Track entries of
            # a Manifest, registry keys, index and playlist bindings, object
            # keys listed from a store.
            "src/dataset/backfill.cpp": 1,
            "src/dataset/compact/paged.cpp": 1,
            "src/dataset/fetch/index_loads.cpp": 1,
            "src/dataset/gc/leaf.cpp": 1,
            "src/dataset/gc/mark.cpp": 1,
            "src/dataset/gc/registry.cpp": 3,
            "src/dataset/gc/sweep.cpp": 1,
            "src/dataset/graph/publish.cpp": 1,
            "src/dataset/hot_shard_guard.cpp": 1,
            "src/dataset/kinds/item/video_item_read.cpp": 1,
            "src/dataset/layer/decommission.cpp": 1,
            "src/dataset/modality_version.cpp": 1,
            "src/dataset/track_merge/context.cpp": 1,
        },
        "advice": "carry the parsed ModalityTag to this code (or ask it: family(), is_bucketed(), has_flag(),"
        " param()) instead of parsing its text again; parse only where a modality enters",
    },
    {
        "name": "modality-text-test",
        # Questions about a modality asked of its text: its bucketed flag found
        # as a substring, its class as a prefix.
        "pattern": re.compile(
            r"\.(?:find|rfind|contains|ends_with)\s*\(\s*\"\.bucketed"
            r"|\.starts_with\s*\(\s*\"(?:" + FAMILIES + r")\.\""
        ),
        "files": lambda p: p.startswith(DATASET + "/"),
        "allow": {},
        "advice": "ask the parsed ModalityTag (family(), is_bucketed(), has_flag()) instead of testing its text",
    },
    {
        "name": "string-error",
        # A text as the error type of a Result: the first top-level
        # `, std::string>` of a Result or std::expected (one followed by `>`
        # or `,` closes an inner template such as std::pair instead).
        "pattern": re.compile(r"\b(?:Result|std::expected)<[^;{}]*?,\s*std::string\s*>(?!\s*[>,])"),
        "files": lambda p: p.startswith(DATASET + "/"),
        "allow": {},
        "advice": "return an error family (see DESIGN.md, Errors) that keeps the cause as a value;"
        " the text belongs in its display()",
    },
    {
        "name": "gcc-only-builtin",
        # Builtins GCC has and clang 19 lacks: the normal GCC build passes
        # while `make fuzz` (clang) fails.
        "pattern": re.compile(
            r"\b__builtin_(?:shuffle|apply|apply_args|return|va_arg_pack|va_arg_pack_len|tgmath|has_attribute"
            r"|speculation_safe_value|clear_padding|assoc_barrier|bswap128)\b"
        ),
        "files": lambda p: p.startswith(("src/", "fuzz/")),
        "allow": {},
        "advice": "GCC-only builtin, which the clang fuzz build cannot compile; write a form both compilers take"
        " (for __builtin_shuffle: __builtin_shufflevector with constant indices)",
    },
    {
        "name": "test-anonymous-namespace",
        # A test program compiles its files several to a translation unit,
        # where the anonymous namespaces of those files are one namespace:
        # equal helper names collide, and an overload from one file can
        # silently win a call in another.
        "pattern": re.compile(r"^namespace\s*\{", re.MULTILINE),
        "files": lambda p: p.startswith("tests/") and p.endswith("_test.cpp"),
        "allow": {},
        "advice": "test files are compiled in unity batches: name this namespace after the file"
        " (namespace <file name>, e.g. namespace cbor_test for cbor_test.cpp)",
    },
    {
        "name": "kind-switch",
        # A switch whose cases are kinds.
        "pattern": re.compile(r"\bswitch\s*\((?:[^()]|\([^()]*\))*\)\s*\{\s*(?://[^\n]*\s*)*case\s+" + KIND_ENUMS + r"::"),
        "files": outside_kinds,
        # Today's counts; a file's count only goes down.
        "allow": {
            "src/dataset/gc/registry.cpp": 1,
            "src/dataset/tombstone/index_update.cpp": 1,
            "src/dataset/tombstone/read.cpp": 1,
        },
        "advice": "ask the kind's handler (kinds::handler_for, kinds::maintainer_of) for this step instead of"
        " switching on the kind",
    },
    {
        "name": "kind-test",
        # A kind compared with one of its values, or a field's kind asked
        # whether it is one alternative.
        "pattern": re.compile(
            r"[=!]=\s*" + KIND_ENUMS + r"::\w+|\b" + KIND_ENUMS + r"::\w+\s*[=!]=|\.get<FieldKind::\w+>\s*\(\)"
        ),
        "files": outside_kinds,
        # Today's counts; a file's count only goes down.
        "allow": {
            "src/dataset/append/core.cpp": 1,
            "src/dataset/backfill.cpp": 1,
            "src/dataset/constant.cpp": 4,
            "src/dataset/fetch/pk_index.cpp": 1,
            "src/dataset/geometry/index.cpp": 1,
            "src/dataset/graph/load.cpp": 1,
            "src/dataset/graph/publish.cpp": 1,
            "src/dataset/hot_shard/append.cpp": 1,
            "src/dataset/iter/array_audit.cpp": 2,
            "src/dataset/iter/dataset_query_vector.cpp": 1,
            "src/dataset/iter/exact_resolve.cpp": 1,
            "src/dataset/iter/planner.cpp": 1,
            "src/dataset/iter/point_reads.cpp": 1,
            "src/dataset/iter/stream.cpp": 2,
            "src/dataset/multivec/multivec.cpp": 1,
            "src/dataset/pager/spatial_cells.cpp": 2,
            "src/dataset/reencode/state.cpp": 2,
            "src/dataset/scalar_btree/index.cpp": 1,
            "src/dataset/scalar_read.cpp": 1,
            "src/dataset/text/hybrid.cpp": 1,
            "src/dataset/track_merge/fragments.cpp": 2,
            "src/dataset/track_merge/lists.cpp": 1,
            "src/dataset/track_merge/scalar.cpp": 1,
            "src/dataset/video_item/ingest.cpp": 1,
            "src/dataset/video_item/write.cpp": 1,
        },
        "advice": "move the step that depends on the kind into its handler under src/dataset/kinds/",
    },
    {
        "name": "second-view-pin",
        # A function that pins the handle's view twice can read two states of
        # the dataset; it pins once and passes the view down.
        "per_function": lambda body: view_pins.pins(body) > 1,
        "files": lambda p: p.startswith(DATASET + "/"),
        "allow": {
            "src/dataset/dataset.cpp": 1,
            "src/dataset/ingest_checkpoint.cpp": 1,
            "src/dataset/reencode/run.cpp": 1,
        },
        "advice": "pin the view once (`const auto pinned = dataset.view();`) and pass the DatasetView down",
    },
    {
        "name": "verified-read",
        # Fetched bytes compared with their address, or hashed as they
        # stream, outside the one reader (object_read::get, whose
        # VerifiedBytes need no second check).
        "pattern": re.compile(r"\bcheck_address\s*\(|\bVerifiedStream\b"),
        "files": lambda p: p.startswith("src/") and not p.startswith("src/connector/object_read."),
        # Today's counts; a file's count only goes down.
        "allow": {
            "src/connector/verified_range.cpp": 1,
            "src/dataset/compact/plan.cpp": 2,
            "src/dataset/compact/scan.cpp": 2,
            "src/dataset/fetch/page_cursor.cpp": 1,
            "src/dataset/gc/index.cpp": 1,
            "src/dataset/kinds/media/fragment_stream.cpp": 1,
            "src/dataset/kinds/scalar/proof_packs.cpp": 1,
            "src/dataset/pager/pager.cpp": 1,
            "src/protocol/track/track.cpp": 1,
        },
        "advice": "read the object through object_read::get (or a typed loader over it) and pass its VerifiedBytes on",
    },
    {
        "name": "python-name",
        # Entry points named for the Python layer in dataset headers.
        "pattern": re.compile(r"\b\w+_py\b"),
        "files": lambda p: p.startswith(DATASET + "/") and p.endswith(".h"),
        "allow": {},
        "advice": "name the function for what it does, or move it to src/python",
    },
]


def find(rule, path, text):
    """The line of each finding of `rule` in `text` (the text of `path`)."""
    if "per_function" in rule:
        return [line for _name, line, body in view_pins.functions(path) if rule["per_function"](body)]
    return [text.count("\n", 0, m.start()) + 1 for m in rule["pattern"].finditer(text)]


def count(rule_name, root):
    rule = next((r for r in RULES if r["name"] == rule_name), None)
    if rule is None:
        print(f"check-bans: no rule {rule_name}", file=sys.stderr)
        return 2
    total = 0
    for path in sorted(path for folder in SCANNED for path in (root / folder).rglob("*")):
        if path.suffix not in (".h", ".cpp") or not path.is_file():
            continue
        rel = path.relative_to(root).as_posix()
        if not rule["files"](rel):
            continue
        n = len(find(rule, path, path.read_text(encoding="utf-8")))
        if n:
            print(f"{rel}: {n}")
            total += n
    print(f"{rule_name}: {total}")
    return 0


def main():
    args = sys.argv[1:]
    if args[:1] == ["--count"] and len(args) >= 2:
        root = pathlib.Path(args[2] if len(args) > 2 else pathlib.Path(__file__).resolve().parent.parent)
        return count(args[1], root)
    root = pathlib.Path(args[0] if args else pathlib.Path(__file__).resolve().parent.parent)
    failures = 0
    paths = sorted(path for folder in SCANNED for path in (root / folder).rglob("*"))
    for path in paths:
        if path.suffix not in (".h", ".cpp") or not path.is_file():
            continue
        rel = path.relative_to(root).as_posix()
        text = path.read_text(encoding="utf-8")
        for rule in RULES:
            if not rule["files"](rel):
                continue
            matches = find(rule, path, text)
            allowed = rule["allow"].get(rel, 0)
            if len(matches) < allowed:
                # Keep the allowance tight, so a removed use cannot come back.
                print(f"{rel}: {rule['name']}: {len(matches)} left, {allowed} allowed; lower its allowance")
                failures += 1
            elif len(matches) > allowed:
                for line in matches:
                    print(f"{rel}:{line}: {rule['name']}: {rule['advice']}")
                if allowed > 0:
                    print(f"{rel}: {rule['name']}: {len(matches)} found, {allowed} allowed")
                failures += 1
    for rule in RULES:
        for rel in sorted(rule["allow"]):
            if not (root / rel).is_file():
                print(f"{rel}: {rule['name']}: allow-listed file does not exist; drop it from the list")
                failures += 1
    if failures:
        print(f"check-bans: {failures} finding(s)", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
