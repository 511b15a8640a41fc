// The edge, origin and registry-agreement checks of validate_container, which
// search the sorted binding lists and the parent relation by key.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "protocol/lineage/manifest.h"
#include "protocol/lineage/validate.h"
#include "support/lineage_fixture.h"

namespace kelvora {
namespace validate_test {

using lineage::DecodeError;
using lineage::ValidationStage;
using test::fresh;
using test::hash_of;
using test::layer_of;
using test::with_role;

// The field determines the position in key order, `track` the identity. The Timeline can be
// changed to build a binding that no relation on the default Timeline may reach.
TrackEntry base(std::string field, std::string_view track, std::string_view timeline = "timeline") {
  return with_role(fresh(std::move(field), track, "video.h264", timeline), "base");
}

// Works on its own copy of the list. `std::sort` is not stable, so elements with equal keys may
// end up in either order; a list that can hold such elements needs a key that tells them apart.
template <class T, class K>
std::vector<T> sorted_by(std::vector<T> list, K key) {
  std::sort(list.begin(), list.end(), [&](const T& a, const T& b) { return key(a) < key(b); });
  return list;
}

std::vector<TrackEntry> sorted(std::vector<TrackEntry> list) {
  return sorted_by(std::move(list), [](const TrackEntry& e) { return BindingOrderKey::of(e); });
}

// Orders by child and then by exact parent, since `std::pair` compares its first members before
// its second ones. Edges that share a child therefore end up next to each other in a defined
// order.
std::vector<LayerEdge> sorted(std::vector<LayerEdge> list) {
  return sorted_by(std::move(list), [](const LayerEdge& e) {
    return std::pair(BindingOrderKey::of(e.child), BindingOrderKey::of(e.exact_parent));
  });
}

// Each row breaks one rule about edges or origins, and the test pins the stage and the exact text.
// A well-formed container with the same kinds of relation follows, to show that the rules do not
// refuse valid input.
TEST(LineageValidate, EdgeAndOriginStructure) {
  const TrackEntry a = base("a", "a");
  const TrackEntry p = base("p", "p");
  const TrackEntry q = base("q", "q");
  const TrackEntry other_timeline = base("o", "o", "elsewhere");
  // `layer` claims to overlay p, and `wrong_role` claims to overlay q. Giving both an origin at p
  // satisfies the first claim and contradicts the second.
  const TrackEntry layer = with_role(fresh("l", "l"), layer_of("p"));
  const TrackEntry wrong_role = with_role(fresh("w", "w"), layer_of("q"));
  const auto ES = ValidationStage::EdgeStructure;
  struct Case {
    const char* name;
    LineageContainer c;
    ValidationStage stage;
    std::string detail;
  };
  // Sorts the bindings and edges, because a list out of order would be refused before the
  // structural rules are reached. Origins are passed through as given, so a row with more than one
  // must sort them itself, as the row with two origins for one child does by ancestor. V5 is the
  // form used for the containers with origins.
  auto v5 = [](std::vector<TrackEntry> active, std::vector<TrackEntry> lineage, std::vector<LayerEdge> edges,
               std::vector<OriginClaim> origins) {
    return LineageContainer{LineageForm::V5, sorted(std::move(active)), sorted(std::move(lineage)),
                            sorted(std::move(edges)), {}, std::move(origins)};
  };
  const Case cases[] = {
      {"two edges share a child", v5({a}, {p, q}, {{a.ref(), p.ref()}, {a.ref(), q.ref()}}, {}), ES,
       "two edges share a child; each child has at most one exact parent"},
      {"edge child absent", v5({p}, {}, {{a.ref(), p.ref()}}, {}), ES,
       "an edge's child is absent from, or not unique within, active ∪ lineage"},
      {"origin ancestor absent", v5({layer}, {}, {}, {{layer.ref(), p.ref()}}), ES, "invalid origin endpoints"},
      {"origin onto itself", v5({layer}, {}, {}, {{layer.ref(), layer.ref()}}), ES, "invalid origin endpoints"},
      {"origin across Timelines", v5({layer}, {other_timeline}, {}, {{layer.ref(), other_timeline.ref()}}), ES,
       "invalid origin endpoints"},
      {"origin child has an edge", v5({layer}, {p, q}, {{layer.ref(), q.ref()}}, {{layer.ref(), p.ref()}}), ES,
       "a child has multiple derivation/origin relations"},
      {"two origins for one child",
       v5({layer}, {p, q}, {},
          sorted_by(std::vector<OriginClaim>{{layer.ref(), p.ref()}, {layer.ref(), q.ref()}},
                    [](const OriginClaim& o) { return BindingOrderKey::of(o.ancestor); })),
       ES, "a child has multiple derivation/origin relations"},
      {"origin does not match the role", v5({wrong_role}, {p}, {}, {{wrong_role.ref(), p.ref()}}),
       ValidationStage::RoleAgreement, "origin claim must name the child's structural base"},
  };
  for (const Case& c : cases) {
    auto r = lineage::validate_container(c.c, {});
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), DecodeError::at_stage(c.stage, c.detail)) << c.name;
  }

  // The same relations, well formed, pass: an origin and an edge on
  // different children, reaching a grandparent through both.
  const TrackEntry mid = with_role(fresh("m", "m"), layer_of("p"));
  // The role of `top` names p, which is not its immediate parent. Proving it takes two steps of
  // different kinds: the edge from t to m, then the origin from m to p.
  const TrackEntry top = with_role(fresh("t", "t"), layer_of("p"));
  auto ok = lineage::validate_container(v5({top}, {mid, p}, {{top.ref(), mid.ref()}}, {{mid.ref(), p.ref()}}), {});
  // The streamed text is evaluated on failure alone, so `error()` is not called on a successful
  // result.
  EXPECT_TRUE(ok.has_value()) << ok.error().display();
}

TEST(LineageValidate, EveryBindingIsCheckedAgainstItsModality) {
  // Two bindings of one modality: the second declares the wrong kind.
  LineageContainer c;
  // Sorting places `a` first, and `a` is consistent with its modality. The error must come from
  // `b`, so a check that looked at the first binding of a modality and skipped the rest would be
  // caught.
  c.active = sorted({base("a", "a"), with_role(fresh("b", "b", "video.h264", "timeline", "event"), "base")});
  auto r = lineage::validate_container(c, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), DecodeError::registry_agreement("binding for field `b` declares kind `event` but modality "
                                                       "`video.h264` resolves to `continuous` in this Manifest's "
                                                       "registry"));
}

}  // namespace validate_test
}  // namespace kelvora

// Which refusal validate_container reports first when an input breaks more
// than one rule, and inputs close to a refusal that pass.
namespace kelvora {
namespace first_error {

using lineage::DecodeError;
using lineage::ValidationStage;
using test::fresh;
using test::layer_of;
using test::with_role;

// Without a track name the field name is used, so `base("a")` is a complete binding. A second
// version of a field, or the same field on another Timeline, passes its own track name.
TrackEntry base(std::string field, std::string_view track = {}, std::string_view timeline = "timeline") {
  // Must be computed before the next line, which moves `field` away.
  const std::string name = track.empty() ? field : std::string(track);
  return with_role(fresh(std::move(field), name, "video.h264", timeline), "base");
}

// Shortens the edge and origin tables below, where refs are written in pairs.
BindingRef ref(const TrackEntry& e) { return e.ref(); }

// Repeated here because the other test namespace keeps its own copy. The keys passed in below are
// BindingOrderKeys or pairs of them.
template <class T, class K>
std::vector<T> sorted_by(std::vector<T> list, K key) {
  std::sort(list.begin(), list.end(), [&](const T& a, const T& b) { return key(a) < key(b); });
  return list;
}

// Describes a container in whatever order is easiest to read; `container()` sorts it afterwards.
// Lists that are not set stay empty.
struct Lists {
  // V1 suits rows made of bindings and edges. Rows with backfill claims select V2, and rows with
  // origins select V5.
  LineageForm form_ = LineageForm::V1;
  std::vector<TrackEntry> active_, lineage_;
  std::vector<LayerEdge> edges_;
  std::vector<BackfillClaim> claims_;
  std::vector<OriginClaim> origins_;

  // The setters return a reference to the same object so that calls can be chained. A chain that
  // begins with a temporary must be copied within the same expression, as happens when a row is
  // built, because the reference dangles afterwards.
  Lists& form(LineageForm f) {
    form_ = f;
    return *this;
  }
  Lists& active(std::vector<TrackEntry> v) {
    active_ = std::move(v);
    return *this;
  }
  Lists& lineage(std::vector<TrackEntry> v) {
    lineage_ = std::move(v);
    return *this;
  }
  Lists& edges(std::vector<LayerEdge> v) {
    edges_ = std::move(v);
    return *this;
  }
  Lists& claims(std::vector<BackfillClaim> v) {
    claims_ = std::move(v);
    return *this;
  }
  Lists& origins(std::vector<OriginClaim> v) {
    origins_ = std::move(v);
    return *this;
  }
};

// The container of `l`, every list in key order.
LineageContainer container(Lists l) {
  auto entry_key = [](const TrackEntry& e) { return BindingOrderKey::of(e); };
  LineageContainer c;
  c.form = l.form_;
  c.active = sorted_by(std::move(l.active_), entry_key);
  c.lineage = sorted_by(std::move(l.lineage_), entry_key);
  c.edges = sorted_by(std::move(l.edges_), [](const LayerEdge& e) {
    return std::pair(BindingOrderKey::of(e.child), BindingOrderKey::of(e.exact_parent));
  });
  // Claims are ordered by target alone, whereas edges and origins also use their second endpoint.
  // Two claims on one target would thus have no defined order; the rows below have at most one
  // claim.
  c.backfill_claims =
      sorted_by(std::move(l.claims_), [](const BackfillClaim& b) { return BindingOrderKey::of(b.target); });
  c.origins = sorted_by(std::move(l.origins_), [](const OriginClaim& o) {
    return std::pair(BindingOrderKey::of(o.child), BindingOrderKey::of(o.ancestor));
  });
  return c;
}

// State and digest are fixed, since the rows vary nothing but the two endpoints.
BackfillClaim claim(const TrackEntry& target, const TrackEntry& basis) {
  return BackfillClaim{target.ref(), basis.ref(), BackfillState::Partial, test::hash_of("decided")};
}

// Short names for the stages so that the rows stay readable. The tests below also fix how the
// stages rank: ordering is reported before binding collisions, roles before cycles, and closure
// before registry agreement.
constexpr auto OD = ValidationStage::OrderingOrDuplicate;
constexpr auto BC = ValidationStage::BindingSetCollision;
constexpr auto ES = ValidationStage::EdgeStructure;
constexpr auto RA = ValidationStage::RoleAgreement;
constexpr auto AC = ValidationStage::AcyclicityOrClosure;

// Messages expected by more than one row are kept here, so that a change of wording is made in one
// place.
const std::string kCycle = "the edge relation contains a cycle";
const std::string kChildAbsent = "an edge's child is absent from, or not unique within, active ∪ lineage";
const std::string kParentAbsent = "an edge's exact_parent is absent from, or not unique within, active ∪ lineage";

// Fills in the field of the binding that nothing reaches. When several are unreachable, the field
// shows which of them was reported.
std::string unreachable(std::string_view field) {
  return "lineage binding for field `" + std::string(field) +
         "` is not reachable from any active Layer root; provenance is retained because something live depends on it";
}

// A row usually breaks several rules at once, and `error` is the refusal that must be reported
// first.
struct Case {
  const char* name;
  Lists lists;
  // None: the container passes.
  std::optional<DecodeError> error;
};

// Wraps the error in an optional, so that a row can state either a refusal or `std::nullopt`.
std::optional<DecodeError> at(ValidationStage stage, std::string detail) {
  return DecodeError::at_stage(stage, std::move(detail));
}

// Builds the table on each call. The comparisons depend on key order, so the single-letter field
// names double as the expected order of bindings and edges.
std::vector<Case> cases() {
  // Fields order the bindings: a < b < c < d < e < x < y.
  const TrackEntry a = base("a"), b = base("b"), c = base("c"), d = base("d"), e = base("e");
  const TrackEntry x = base("x"), y = base("y");  // never bound
  // Same field and Timeline as `a` but another address: a second version of one logical binding,
  // and still a distinct binding.
  const TrackEntry a2 = base("a", "a, second version");
  // Shares its field with `e` but sits on another Timeline, so it is a different logical binding.
  const TrackEntry elsewhere = base("e", "e elsewhere", "elsewhere");
  std::vector<Case> out;

  // Binding sets: the shared logical binding in `active` is reported before
  // a binding that is in both lists.
  out.push_back({"shared logical binding before active and lineage overlap", Lists().active({a, a2}).lineage({a}),
                 at(BC,
                    "two `active` bindings share the logical binding (timeline, field=`a`); at most one version "
                    "of a field may be query-visible")});
  // The overlap reported is the first lineage binding that is also active.
  out.push_back({"first overlapping lineage binding", Lists().active({b, d}).lineage({c, d, b}),
                 at(BC,
                    "binding `b` appears in both `active` and `lineage`; a binding is query-visible or "
                    "provenance-only, never both")});

  // Edges: per edge, self-edge, then a shared child, then the child, then
  // the exact parent; the first edge in order that fails is reported.
  out.push_back({"self-edge of an absent binding", Lists().active({a}).edges({{ref(x), ref(x)}}),
                 at(ES, "an edge is a self-edge")});
  // The first edge is valid. The second repeats child a and also names the absent x, and the
  // repetition is what must be reported.
  out.push_back({"shared child before an absent parent",
                 Lists().active({a, b}).edges({{ref(a), ref(b)}, {ref(a), ref(x)}}),
                 at(ES, "two edges share a child; each child has at most one exact parent")});
  // Neither end is bound, so the message tells which end is looked up first.
  out.push_back({"child and parent both absent", Lists().active({a}).edges({{ref(x), ref(y)}}), at(ES, kChildAbsent)});
  // Sorted by child, the edge from a to y comes first. Its child is present but its parent is not,
  // so the missing child x of the second edge is not reached.
  out.push_back({"absent parent of an earlier edge before an absent child",
                 Lists().active({a}).edges({{ref(a), ref(y)}, {ref(x), ref(a)}}), at(ES, kParentAbsent)});
  // The parent a sorts ahead of its child e and also lies in the other list. Lookups must cover
  // both lists from the start, and not just the keys after the child.
  out.push_back({"parent found before its child in key order",
                 Lists().active({e}).lineage({a}).edges({{ref(e), ref(a)}}), std::nullopt});

  // Origins: endpoints before a second relation, a second relation before
  // the role.
  {
    const TrackEntry l = with_role(fresh("l", "l"), layer_of("p"));
    const TrackEntry p = base("p"), q = base("q");
    // The child l already has an edge to q, and its origin names the unbound x. The missing
    // endpoint wins over the second relation.
    out.push_back({"origin endpoints before an edge on the same child",
                   Lists()
                       .form(LineageForm::V5)
                       .active({l})
                       .lineage({p, q})
                       .edges({{ref(l), ref(q)}})
                       .origins({{ref(l), ref(x)}}),
                   at(ES, "invalid origin endpoints")});
    // Both origin endpoints exist here, so the check moves on: l has an edge as well as an origin.
    // The origin also names q while the role names p, but that mismatch belongs to the later role
    // stage.
    out.push_back({"origin on a child with an edge, role not matching",
                   Lists()
                       .form(LineageForm::V5)
                       .active({l})
                       .lineage({p, q})
                       .edges({{ref(l), ref(p)}})
                       .origins({{ref(l), ref(q)}}),
                   at(ES, "a child has multiple derivation/origin relations")});
  }

  // Backfill claims.
  out.push_back({"claim basis absent", Lists().form(LineageForm::V2).active({a}).claims({claim(a, x)}),
                 at(ES, "a backfill claim target or basis is absent from, or not unique within, active ∪ lineage")});
  // The binding is present, so the lookup of both endpoints succeeds and the comparison between
  // them is what fails.
  out.push_back({"claim onto itself", Lists().form(LineageForm::V2).active({a}).claims({claim(a, a)}),
                 at(ES, "a backfill claim target and basis must be distinct bindings")});
  // Both bindings are active and distinct, which leaves the Timeline as the rule that is broken.
  out.push_back({"claim across Timelines",
                 Lists().form(LineageForm::V2).active({a, elsewhere}).claims({claim(a, elsewhere)}),
                 at(ES, "a backfill claim target and basis must share a timeline")});

  // Roles come before acyclicity: a role walk that runs into a cycle ends,
  // and a role proved through a cycle leaves the cycle to be reported.
  {
    // The role names an address that no ancestor has. The walk goes from a to b to c and back to
    // b, so it has to notice the repetition to end at all, and then reports the unproved role
    // before the cycle.
    const TrackEntry layer = with_role(fresh("a", "a"), layer_of("nowhere"));
    out.push_back(
        {"role walk runs into a cycle",
         Lists().active({layer}).lineage({b, c}).edges({{ref(layer), ref(b)}, {ref(b), ref(c)}, {ref(c), ref(b)}}),
         at(RA, "binding for field `a` declares role \"" + layer_of("nowhere") +
                    "\", but that address is not a proper ancestor of it through the edge/origin relation. "
                    "`role` is a STRUCTURAL claim — the Track this layer overlays — and it is proved by "
                    "ancestry, not by the address existing somewhere in the Manifest and not by matching "
                    "the immediate parent")});
    // Here the walk from a reaches c on its second step, which proves the role. Validation can go
    // on, and the cycle between b and c is reported by the later stage.
    const TrackEntry over_c = with_role(fresh("a", "a"), layer_of("c"));
    out.push_back(
        {"role proved inside a cycle",
         Lists().active({over_c}).lineage({b, c}).edges({{ref(over_c), ref(b)}, {ref(b), ref(c)}, {ref(c), ref(b)}}),
         at(AC, kCycle)});
  }

  // Acyclicity and closure.
  out.push_back({"cycle between active bindings", Lists().active({a, b}).edges({{ref(a), ref(b)}, {ref(b), ref(a)}}),
                 at(AC, kCycle)});
  // The path a, b, c leads back to the active binding the walk started from, so the start must
  // count as part of the path.
  out.push_back({"cycle through the walk's own start",
                 Lists().active({a}).lineage({b, c}).edges({{ref(a), ref(b)}, {ref(b), ref(c)}, {ref(c), ref(a)}}),
                 at(AC, kCycle)});
  // Reaching a binding twice is not a cycle. Both a and b lead to d, and c leads to b, which is
  // active itself. The lineage bindings are live as well: d directly, and e through d.
  out.push_back({"walks meeting at a live ancestor",
                 Lists().active({a, b, c}).lineage({d, e}).edges(
                     {{ref(a), ref(d)}, {ref(b), ref(d)}, {ref(c), ref(b)}, {ref(d), ref(e)}}),
                 std::nullopt});
  // No edge leaves the active binding, so walks from active bindings never see the cycle. Target a
  // is live, which makes basis b a further starting point, and from there b and c lead to each
  // other.
  out.push_back({"cycle reached only from a claim basis",
                 Lists()
                     .form(LineageForm::V2)
                     .active({a})
                     .lineage({b, c})
                     .edges({{ref(b), ref(c)}, {ref(c), ref(b)}})
                     .claims({claim(a, b)}),
                 at(AC, kCycle)});
  // Nothing reaches b, the claim's target, so the claim cannot make its basis live. That must be
  // reported even though a walk from basis c would run into the cycle between c and d.
  out.push_back({"claim target not live before the basis walks",
                 Lists()
                     .form(LineageForm::V2)
                     .active({a})
                     .lineage({b, c, d})
                     .edges({{ref(c), ref(d)}, {ref(d), ref(c)}})
                     .claims({claim(b, c)}),
                 at(AC, "backfill claim target for field `b` is not live")});
  // Liveness passes from target a to basis b through the claim, and from b to c through the edge.
  // Without the claim, both lineage bindings would be unreachable.
  out.push_back(
      {"claim basis makes lineage live",
       Lists().form(LineageForm::V2).active({a}).lineage({b, c}).edges({{ref(b), ref(c)}}).claims({claim(a, b)}),
       std::nullopt});
  // The edge already makes b live before the claim is considered, so arriving there again must be
  // accepted.
  out.push_back({"claim basis already live",
                 Lists().form(LineageForm::V2).active({a}).lineage({b}).edges({{ref(a), ref(b)}}).claims({claim(a, b)}),
                 std::nullopt});
  {
    // The first lineage binding in key order that nothing reaches, before
    // any registry disagreement.
    TrackEntry wrong_kind = base("e");
    // Contradicts the `continuous` kind that this modality resolves to. The edge from a reaches c
    // only, leaving b and d unreachable; b comes first in key order and must be reported ahead of
    // the wrong kind.
    wrong_kind.kind = "event";
    out.push_back({"closure before registry agreement",
                   Lists().active({a, wrong_kind}).lineage({b, c, d}).edges({{ref(a), ref(c)}}),
                   at(AC, unreachable("b"))});
  }
  {
    // A long chain under one active binding.
    Lists l;
    // All the versions share one field and Timeline. That is allowed here because a single version
    // is active and the others are provenance in `lineage`.
    TrackEntry top = base("chain", "chain 0");
    l.active_.push_back(top);
    TrackEntry below = top;
    // Links each version to the next older one: 300 edges over 301 bindings, and the last is live
    // through the whole chain. Key order among the versions does not follow the chain, so the walk
    // cannot rely on neighbouring positions.
    for (int i = 1; i <= 300; ++i) {
      TrackEntry next = base("chain", "chain " + std::to_string(i));
      l.edges_.push_back({ref(below), ref(next)});
      l.lineage_.push_back(next);
      below = next;
    }
    out.push_back({"long chain", l, std::nullopt});
  }
  return out;
}

// Runs the table through `container()`, so ordering errors cannot mask the rule a row is about.
// Passing rows matter as much as refusals, since they lie close to a rule without breaking it.
TEST(LineageValidateOrder, FirstErrorOfMixedInputs) {
  for (const Case& c : cases()) {
    auto r = lineage::validate_container(container(c.lists), {});
    if (!c.error) {
      EXPECT_TRUE(r.has_value()) << c.name << ": " << r.error().display();
      continue;
    }
    ASSERT_FALSE(r.has_value()) << c.name;
    // The whole error is compared, stage and text, because several rows differ just in which
    // binding or rule is named.
    EXPECT_EQ(r.error(), *c.error) << c.name << ": " << r.error().display();
  }
}

TEST(LineageValidateOrder, OrderingBeforeBindingSets) {
  // `active` shares a logical binding, and the edges are out of order.
  const TrackEntry a = base("a"), a2 = base("a", "a, second version"), b = base("b");
  // Edges are left out at this point because `container()` would sort them.
  LineageContainer c = container(Lists().active({a, a2, b}));
  // Assigned afterwards in the wrong order: the edge with child b precedes the one with child a.
  // These edges also form a cycle, and `a` and `a2` collide in `active`, yet the ordering error
  // must be reported first.
  c.edges = {LayerEdge{b.ref(), a.ref()}, LayerEdge{a.ref(), b.ref()}};
  auto r = lineage::validate_container(c, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), DecodeError::at_stage(OD, "`edges` is not strictly increasing by (child, exact_parent)"));
}

}  // namespace first_error
}  // namespace kelvora
