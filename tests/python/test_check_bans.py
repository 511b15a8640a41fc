"""The house guards over the dataset wing find the forms they ban, and only those."""

import pathlib
import subprocess
import sys

import pytest

SCRIPT = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "check-bans.py"

SWITCH = """
int f(FieldKindId kind) {
  switch (kind) {
    // the listed kinds
    case FieldKindId::Image: return 1;
    default: return 0;
  }
}
"""
NOT_A_KIND_SWITCH = """
const char* f(Kind kind) {
  switch (kind) {
    case Kind::Empty: return "empty";
  }
  return "";
}
"""
TESTS = """
bool a(const SchemaField& f) { return f.kind.id() == FieldKindId::Scalar; }
bool b(ObjectKind k) { return ObjectKind::Fragment != k; }
const auto* c(const SchemaField& f) { return f.kind.get<FieldKind::Embedding>(); }
"""
TWO_PINS = """
int g(const Dataset& dataset) {
  const auto schema = dataset.view()->schema;
  auto read = [&] { return dataset.view()->current_manifest; };
  return read();
}
int h(const Dataset& dataset) { return dataset.view()->state; }
"""

CHECKED_BY_HAND = """
Result<void, E> f(const GetResult& got, const Multihash& h) { return check_address(got, h); }
"""


@pytest.mark.parametrize(
    "path, text, rule, found",
    [
        ("src/dataset/iter/x.cpp", SWITCH, "kind-switch", 1),
        ("src/dataset/kinds/media/x.cpp", SWITCH, "kind-switch", 0),
        ("src/dataset/schema.cpp", SWITCH, "kind-switch", 0),
        ("src/dataset/iter/x.cpp", NOT_A_KIND_SWITCH, "kind-switch", 0),
        ("src/dataset/merge/x.cpp", TESTS, "kind-test", 3),
        ("src/dataset/kinds/scalar/x.cpp", TESTS, "kind-test", 0),
        ("src/dataset/iter/x.cpp", TWO_PINS, "second-view-pin", 1),
        ("src/sql/x.cpp", TWO_PINS, "second-view-pin", 0),
        ("src/dataset/fetch/x.cpp", CHECKED_BY_HAND, "verified-read", 1),
        ("src/connector/object_read.cpp", CHECKED_BY_HAND, "verified-read", 0),
    ],
)
def test_each_guard_counts_what_it_bans(tmp_path, path, text, rule, found):
    target = tmp_path / path
    target.parent.mkdir(parents=True)
    target.write_text(text)
    counted = subprocess.run(
        [sys.executable, SCRIPT, "--count", rule, tmp_path], capture_output=True, text=True, check=True
    ).stdout.splitlines()
    assert counted[-1] == f"{rule}: {found}"

    checked = subprocess.run([sys.executable, SCRIPT, tmp_path], capture_output=True, text=True)
    # Findings in the fixture file (the real tree's allow-lists name files
    # this root lacks, which the check reports apart).
    flagged = [line for line in checked.stdout.splitlines() if line.startswith(f"{path}:") and f": {rule}: " in line]
    assert len(flagged) == found
    if rule == "second-view-pin" and found:
        assert flagged[0].startswith(f"{path}:2: ")
