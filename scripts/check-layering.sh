#!/bin/sh
# Fails, naming file and line, when a file includes a header of a library
# above its own. Libraries, lowest first (DESIGN.md's layout):
#   core < connector < connector_http < protocol < dataset < mcap < sql < python
# (mcap, the MCAP converter, writes datasets through a connector its caller
# opens; only the Python module calls it.)
# A file under src/X or tests/X may include headers of X and of the libraries
# below it. Tests may also include fixtures from tests/support ("support/..."),
# which count as the highest library they include, directly or through other
# fixtures. Includes are rooted at src/: #include "core/cbor.h".
# Then scripts/check-include-order.py holds src/dataset to its folder order
# (DATASET_ORDER below) and src to no include cycles between modules.
set -eu
cd "$(dirname "$0")/.."

ORDER="core connector connector_http protocol dataset mcap sql python"

# Inside src/dataset, one rank a line, lowest first: a top folder ("fetch/")
# or a module at the root ("schema" for schema.h + schema.cpp). A file may
# include headers of its own rank and below; two parts of one rank may not
# include each other. Value types and errors at the bottom, then the handle
# (Dataset and its view), the object readers, the field kinds, and the verbs,
# each above the verbs it calls.
DATASET_ORDER='
error name scalar_value schema scores field_maps vector id_list range_plan text_cat entropy modality_version
query_filter record_checks hot_shard_guard write_queue writer_util publisher sample batch column/ object_reads
scalar_tag
bindings
staged
dataset view resolve_field view_install cached_track
fetch/ layer/
pager/ tombstone/ scalar_btree/ geometry/ meta tags
graph/
track_merge/ compact/
kinds/
open create constant ingest_checkpoint refs field_bindings
hot_shard/ merge/ compaction gc/ backfill
iter/ scalar_read video_item/ train
append/ text/ concept/ entity/ reencode/ commit evolve
multivec/
'

# Known debts, each to be paid off, never added to: parts of src/dataset that
# include against the order ("A -> B"), and include cycles between modules
# anywhere in src ("cycle" and the modules, sorted).
DATASET_ALLOW='
# The view holds the tombstone caches.
view -> tombstone/
'

# One awk over every file: fixtures are ranked once all of them are read.
set -- $(find src tests -type f \( -name '*.h' -o -name '*.hpp' -o -name '*.inc' -o -name '*.cpp' -o -name '*.cc' \) |
  LC_ALL=C sort)

awk -v order="$ORDER" '
BEGIN {
  n = split(order, names, " ")
  for (i = 1; i <= n; i++) rank[names[i]] = i
  bad = 0
}

FNR == 1 {
  split(FILENAME, part, "/")
  owner = ""
  if (part[1] == "tests" && part[2] == "support") {
    owner = "support"
  } else if (part[2] in rank && (part[1] == "src" || part[1] == "tests")) {
    owner = part[2]
  } else {
    printf "%s:1: %s/%s is not a library folder; place it in the order of scripts/check-layering.sh\n",
           FILENAME, part[1], part[2]
    bad = 1
  }
  is_test = part[1] == "tests"
}

owner != "" && /^[ \t]*#[ \t]*include[ \t]*"/ {
  header = $0
  sub(/^[ \t]*#[ \t]*include[ \t]*"/, "", header)
  sub(/".*/, "", header)
  lib = header
  sub(/\/.*/, "", lib)
  if (lib == "support") {
    if (!is_test) {
      printf "%s:%d: includes test fixture \"%s\"\n", FILENAME, FNR, header
      bad = 1
    } else if (owner == "support") {
      fixture_dep[FILENAME, header] = 1
    } else {
      uses_fixture[++n_uses] = FILENAME SUBSEP FNR SUBSEP owner SUBSEP "tests/" header
    }
  } else if (lib in rank) {
    if (owner == "support") {
      if (rank[lib] > fixture_rank[FILENAME] + 0) fixture_rank[FILENAME] = rank[lib]
    } else if (rank[lib] > rank[owner]) {
      printf "%s:%d: %s includes \"%s\" of %s, a library above it\n", FILENAME, FNR, owner, header, lib
      bad = 1
    }
  }
}

END {
  # A fixture ranks as high as the fixtures it includes.
  do {
    changed = 0
    for (k in fixture_dep) {
      split(k, fd, SUBSEP)
      r = fixture_rank["tests/" fd[2]] + 0
      if (r > fixture_rank[fd[1]] + 0) { fixture_rank[fd[1]] = r; changed = 1 }
    }
  } while (changed)
  for (i = 1; i <= n_uses; i++) {
    split(uses_fixture[i], u, SUBSEP)
    r = fixture_rank[u[4]] + 0
    if (r > rank[u[3]]) {
      printf "%s:%d: %s includes fixture \"%s\", which needs %s, a library above it\n",
             u[1], u[2], u[3], substr(u[4], 7), names[r]
      bad = 1
    }
  }
  exit bad
}
' "$@" || { echo "check-layering: includes cross the library order (see above)" >&2; exit 1; }

python3 scripts/check-include-order.py --dataset-order "$DATASET_ORDER" --allow "$DATASET_ALLOW" ||
  { echo "check-layering: includes cross the dataset order or close a cycle (see above)" >&2; exit 1; }
