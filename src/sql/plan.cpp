/*
 * Turns a compiled query into the description EXPLAIN shows, and that description into JSON.
 * describe() derives its text from the plan's source, predicate and limits, so these must be set
 * before the call. write_json() then works from the stored fields alone and does not go back to
 * the plan.
 */
#include "sql/plan.h"

#include <utility>

#include "core/json_writer.h"

namespace kelvora {

namespace {

void texts(json::Writer& w, std::string_view key, const std::vector<std::string>& values) {
  w.key(key).begin_array();
  for (const std::string& v : values) w.string(v);
  w.end_array();
}

// null when unset.
void integer(json::Writer& w, std::string_view key, std::optional<uint64_t> value) {
  // An unset value still gets its key, with null, so the object has the same keys for every plan.
  w.key(key);
  value ? w.unsigned_integer(*value) : w.null();
}

}  // namespace

std::string PlanDescription::write_json() const {
  const PlanDescription& d = *this;
  std::string out;
  json::Writer w(out);
  w.begin_object();
  integer(w, "version", d.version);
  w.key("manifest").string(d.manifest);
  w.key("source").string(d.source);
  w.key("candidate_operator").string(d.candidate_operator);
  texts(w, "indexed_fields", d.indexed_fields);
  texts(w, "projected_fields", d.projected_fields);
  w.key("residual").boolean(d.residual);
  integer(w, "limit", d.limit);
  w.key("allow_scan").boolean(d.allow_scan);
  integer(w, "search_k", d.search_k);
  integer(w, "nprobe", d.nprobe);
  w.key("rerank").string(d.rerank);
  integer(w, "rerank_pool_size", d.rerank_pool_size);
  w.key("query_spec_id");
  d.query_spec_id ? w.string(*d.query_spec_id) : w.null();
  w.key("limits").string(d.limits);
  texts(w, "notes", d.notes);
  w.end_object();
  return out;
}

namespace sql {

PlanDescription describe(const QueryPlan& plan, std::string manifest) {
  PlanDescription d;
  // The null test comes first because a query without WHERE has no predicate to dereference; such
  // a query counts as not index-evaluable.
  const bool index = plan.predicate && bind::is_index_evaluable(*plan.predicate);
  if (const auto* v = std::get_if<QuerySource::VectorSearch>(&plan.source.v)) {
    d.source = "scored-vector:" + v->field;
    d.search_k = v->k;
    d.nprobe = v->nprobe;
  } else if (const auto* t = std::get_if<QuerySource::TextSearch>(&plan.source.v)) {
    d.source = "text-index:" + t->field;
    d.search_k = t->k;
  } else {
    d.source = "scalar-anchor-union";
  }
  const bool dataset = std::holds_alternative<QuerySource::Dataset>(plan.source.v);
  // A search reports "search top-k" whatever its WHERE holds. For FROM dataset, an index-evaluable
  // predicate gives "scalar index set algebra"; any other predicate, or none, gives "scalar column
  // scan".
  d.candidate_operator = !dataset ? "search top-k" : index ? "scalar index set algebra" : "scalar column scan";
  d.manifest = std::move(manifest);
  if (plan.predicate) d.indexed_fields = bind::compared_fields(*plan.predicate);
  d.projected_fields = plan.projected_fields;
  const SqlLimits& l = plan.limits;
  d.rerank = rerank_mode_name(l.rerank_mode);
  d.rerank_pool_size = l.rerank_pool_size;
  if (l.query_spec_id) d.query_spec_id = l.query_spec_id->to_base32();
  d.allow_scan = l.allow_scan;
  // With the default limits this reads "candidates=100000 rows=10000 requests=10000
  // returned_bytes=268435456 batch=256". The deadline and max_sql_bytes are not part of the text.
  d.limits = "candidates=" + std::to_string(l.max_candidates) + " rows=" + std::to_string(l.max_rows) +
             " requests=" + std::to_string(l.max_requests) + " returned_bytes=" + std::to_string(l.max_bytes) +
             " batch=" + std::to_string(l.batch_size);
  d.limit = plan.limit;
  // This assignment replaces the whole list, so the conditional note below has to be appended
  // after it.
  d.notes = {
      "WHERE after search top-k; no refill or implicit approximate fallback",
      "Scalar projection/NULL lookup walks selected value indexes; LIMIT is not an I/O bound",
      "Ordered scalar predicates may scan legacy bitmap indexes; B-tree pruning is binding-dependent",
      "Batched output; eager index/search intermediates are not hard-memory-bounded",
  };
  if (dataset && plan.predicate && !index) {
    if (auto field = bind::mandatory_not_null_field(*plan.predicate)) {
      d.notes.push_back(
          "Scan driven by mandatory `" + *field +
          " IS NOT NULL`: rows are that field's anchors in the _anchor window, and other "
          "scalar fields are read only where projected or tested, for those rows; allow_scan is still required and "
          "LIMIT is not an I/O bound");
    }
  }
  d.version = 1;
  // True for any WHERE, including one the indexes can answer in full.
  d.residual = plan.predicate != nullptr;
  return d;
}

}  // namespace sql
}  // namespace kelvora
