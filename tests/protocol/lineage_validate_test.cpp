// The edge, origin and registry-agreement checks of validate_container, which
// search the sorted binding lists and the parent relation by key.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "protocol/lineage.h"
#include "protocol/lineage/validate.h"
#include "protocol/lineage_fixture.h"

namespace kelvora {
namespace {

using lineage::DecodeError;
using lineage::ValidationStage;
using test::fresh;
using test::hash_of;
using test::layer_of;
using test::with_role;

// The track label ties the rows together: `layer_of("p")` has to name the Track that `base("p",
// "p")` binds. Passing another timeline label puts the binding on a different Timeline.
TrackEntry base(std::string field, std::string_view track, std::string_view timeline = "timeline") {
  return with_role(fresh(std::move(field), track, "video.h264", timeline), "base");
}

template <class T, class K>
std::vector<T> sorted_by(std::vector<T> list, K key) {
  // std::sort gives no fixed order to elements with equal keys, so the key must tell apart any
  // elements whose order matters.
  std::sort(list.begin(), list.end(), [&](const T& a, const T& b) { return key(a) < key(b); });
  return list;
}

// The validator rejects lists that are not in key order, and that error would replace the one a
// row expects. Sorting here lets rows name bindings in any order.
std::vector<TrackEntry> sorted(std::vector<TrackEntry> list) {
  return sorted_by(std::move(list), [](const TrackEntry& e) { return BindingOrderKey::of(e); });
}

std::vector<LayerEdge> sorted(std::vector<LayerEdge> list) {
  return sorted_by(std::move(list), [](const LayerEdge& e) {
    // The pair compares children first and parents second. The parent matters in the row where `a`
    // has edges to both `p` and `q`: by child alone the two would tie.
    return std::pair(BindingOrderKey::of(e.child), BindingOrderKey::of(e.exact_parent));
  });
}

TEST(LineageValidate, EdgeAndOriginStructure) {
  const TrackEntry a = base("a", "a");
  const TrackEntry p = base("p", "p");
  const TrackEntry q = base("q", "q");
  const TrackEntry other_timeline = base("o", "o", "elsewhere");
  const TrackEntry layer = with_role(fresh("l", "l"), layer_of("p"));
  // Its role names `q`, while its row gives it an origin in `p`. Both endpoints are present and on
  // one Timeline, so only the role disagrees.
  const TrackEntry wrong_role = with_role(fresh("w", "w"), layer_of("q"));
  const auto ES = ValidationStage::EdgeStructure;
  struct Case {
    const char* name;
    LineageContainer c;
    ValidationStage stage;
    std::string detail;
  };
  // Origins go in exactly as given, unlike the other lists, so a row with more than one origin
  // sorts them itself.
  auto v5 = [](std::vector<TrackEntry> active, std::vector<TrackEntry> lineage, std::vector<LayerEdge> edges,
               std::vector<OriginClaim> origins) {
    return LineageContainer{LineageForm::V5, sorted(std::move(active)), sorted(std::move(lineage)),
                            sorted(std::move(edges)), {}, std::move(origins)};
  };
  // Some rows break a later rule as well. In "origin across Timelines" the role of `layer` names
  // `p`, which is absent, yet EdgeStructure is expected: structure is settled before roles are
  // compared.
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
    // ASSERT leaves the test here, so `error()` is not read from a result that holds a value.
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), DecodeError::at_stage(c.stage, c.detail)) << c.name;
  }

  // The same relations, well formed, pass: an origin and an edge on
  // different children, reaching a grandparent through both.
  const TrackEntry mid = with_role(fresh("m", "m"), layer_of("p"));
  const TrackEntry top = with_role(fresh("t", "t"), layer_of("p"));
  // `t` reaches `m` by an edge and `m` reaches `p` by an origin. The role of `t` names `p`, so
  // ancestry has to be followed across both relations.
  auto ok = lineage::validate_container(v5({top}, {mid, p}, {{top.ref(), mid.ref()}}, {{mid.ref(), p.ref()}}), {});
  EXPECT_TRUE(ok.has_value()) << ok.error().display();
}

TEST(LineageValidate, EveryBindingIsCheckedAgainstItsModality) {
  // Two bindings of one modality: the second declares the wrong kind.
  LineageContainer c;
  // Both bindings use `video.h264`, so accepting the modality once for `a` must not excuse `b`,
  // whose kind differs.
  c.active = sorted({base("a", "a"), with_role(fresh("b", "b", "video.h264", "timeline", "event"), "base")});
  auto r = lineage::validate_container(c, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), DecodeError::registry_agreement("binding for field `b` declares kind `event` but modality "
                                                       "`video.h264` resolves to `continuous` in this Manifest's "
                                                       "registry"));
}

}  // namespace
}  // namespace kelvora
