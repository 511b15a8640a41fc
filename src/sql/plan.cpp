#include "sql/plan.h"

#include <utility>

namespace kelvora {

void append_json_string(std::string& out, std::string_view text) {
  out.push_back('"');
  size_t plain = 0;  // start of the run of bytes written as they are
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.substr(plain, i - plain));
    plain = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: {
        static constexpr char kHex[] = "0123456789abcdef";
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
      }
    }
  }
  out.append(text.substr(plain));
  out.push_back('"');
}

void JsonObjectWriter::key(std::string_view key) {
  if (out_.size() > 1) out_.push_back(',');
  append_json_string(out_, key);
  out_.push_back(':');
}

JsonObjectWriter& JsonObjectWriter::text(std::string_view k, std::string_view value) {
  key(k);
  append_json_string(out_, value);
  return *this;
}

JsonObjectWriter& JsonObjectWriter::optional_text(std::string_view k, const std::optional<std::string>& value) {
  if (value) return text(k, std::string_view(*value));
  key(k);
  out_ += "null";
  return *this;
}

JsonObjectWriter& JsonObjectWriter::texts(std::string_view k, const std::vector<std::string>& values) {
  key(k);
  out_.push_back('[');
  for (size_t i = 0; i < values.size(); ++i) {
    if (i != 0) out_.push_back(',');
    append_json_string(out_, values[i]);
  }
  out_.push_back(']');
  return *this;
}

JsonObjectWriter& JsonObjectWriter::boolean(std::string_view k, bool value) {
  key(k);
  out_ += value ? "true" : "false";
  return *this;
}

JsonObjectWriter& JsonObjectWriter::integer(std::string_view k, std::optional<uint64_t> value) {
  key(k);
  out_ += value ? std::to_string(*value) : "null";
  return *this;
}

std::string JsonObjectWriter::finish() {
  out_.push_back('}');
  return std::move(out_);
}

std::string PlanDescription::write_json() const {
  const PlanDescription& d = *this;
  return JsonObjectWriter()
      .integer("version", d.version)
      .text("manifest", d.manifest)
      .text("source", d.source)
      .text("candidate_operator", d.candidate_operator)
      .texts("indexed_fields", d.indexed_fields)
      .texts("projected_fields", d.projected_fields)
      .boolean("residual", d.residual)
      .integer("limit", d.limit)
      .boolean("allow_scan", d.allow_scan)
      .integer("search_k", d.search_k)
      .integer("nprobe", d.nprobe)
      .text("rerank", d.rerank)
      .integer("rerank_pool_size", d.rerank_pool_size)
      .optional_text("query_spec_id", d.query_spec_id)
      .text("limits", d.limits)
      .texts("notes", d.notes)
      .finish();
}

namespace sql {

PlanDescription describe(const QueryPlan& plan, std::string manifest) {
  PlanDescription d;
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
  d.candidate_operator = !dataset ? "search top-k" : index ? "scalar index set algebra" : "scalar column scan";
  d.manifest = std::move(manifest);
  if (plan.predicate) d.indexed_fields = bind::compared_fields(*plan.predicate);
  d.projected_fields = plan.projected_fields;
  const SqlLimits& l = plan.limits;
  d.rerank = rerank_mode_name(l.rerank_mode);
  d.rerank_pool_size = l.rerank_pool_size;
  if (l.query_spec_id) d.query_spec_id = l.query_spec_id->to_base32();
  d.allow_scan = l.allow_scan;
  d.limits = "candidates=" + std::to_string(l.max_candidates) + " rows=" + std::to_string(l.max_rows) +
             " requests=" + std::to_string(l.max_requests) + " returned_bytes=" + std::to_string(l.max_bytes) +
             " batch=" + std::to_string(l.batch_size);
  d.limit = plan.limit;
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
  d.residual = plan.predicate != nullptr;
  return d;
}

}  // namespace sql
}  // namespace kelvora
