/*
 * Writes a finished query result as one JSON object and offers the same value formatting for
 * single values. write_result_json() goes from column headers to batches, then adds the plan
 * description, read counts and timings. Cells and append_sql_value() share write_value(), so a
 * value looks the same in both.
 */
#include "sql/result_json.h"

#include "core/json_writer.h"
#include "sql/execute.h"
#include "sql/plan.h"

namespace kelvora::sql {
namespace {

void write_value(kelvora::json::Writer& w, const SqlValue& v) {
  switch (v.tag()) {
    case SqlValue::Tag::Null: w.null(); return;
    case SqlValue::Tag::Int: w.integer(v.as_int()); return;
    case SqlValue::Tag::UInt: w.unsigned_integer(v.as_uint()); return;
    case SqlValue::Tag::Float: w.fractional(v.as_float()); return;
    case SqlValue::Tag::Bool: w.boolean(v.as_bool()); return;
    case SqlValue::Tag::String: w.string(v.as_string()); return;
    case SqlValue::Tag::Vector: {
      // Each vector element goes through the same call as a single Float value.
      w.begin_array();
      for (float f : v.as_vector()) w.fractional(f);
      w.end_array();
      return;
    }
  }
}

}  // namespace

void append_json_double(std::string& out, double v) { kelvora::json::append_fractional(out, v); }

void append_json_float(std::string& out, float v) { kelvora::json::append_fractional(out, v); }

void append_sql_value(std::string& out, const SqlValue& v) {
  kelvora::json::Writer w(out);
  write_value(w, v);
}

std::string write_result_json(const QueryResult& r) {
  // A first guess of the size: a few bytes a cell; the buffer grows past it.
  size_t cells = 0;
  for (const ResultBatch& b : r.batches) cells += b.columns.size() * b.len;
  std::string out;
  // Two batches of 3 columns and 256 rows hold 1536 cells, which reserves 1024 + 12288 = 13312
  // bytes.
  out.reserve(1024 + cells * 8);
  kelvora::json::Writer w(out);
  w.begin_object().key("columns").begin_array();
  for (const ResultColumn& c : r.columns) {
    w.begin_object().key("name").string(c.name);
    w.key("data_type").string(sql_data_type_name(c.data_type));
    w.key("nullable").boolean(c.nullable).end_object();
  }
  w.end_array().key("batches").begin_array();
  for (const ResultBatch& batch : r.batches) {
    w.begin_object().key("columns").begin_array();
    // Values are grouped by column, not by row: each inner array holds one column's values for
    // this batch.
    for (const auto& column : batch.columns) {
      w.begin_array();
      for (const SqlValue& v : column) write_value(w, v);
      w.end_array();
    }
    // The row count is written on its own, so it is known even for a batch without columns.
    w.end_array().key("len").unsigned_integer(batch.len).end_object();
  }
  // The description is already JSON text, so it goes in raw; writing it as a string would quote
  // and escape it.
  w.end_array().key("explain").raw(r.plan.write_json());
  w.key("reads").begin_object().key("requests").unsigned_integer(r.requests);
  w.key("bytes").unsigned_integer(r.bytes).end_object();
  w.key("timings").begin_object().key("selection_us").unsigned_integer(r.selection_us);
  w.key("materialization_us").unsigned_integer(r.materialization_us);
  w.key("total_us").unsigned_integer(r.total_us).end_object();
  w.end_object();
  return out;
}

}  // namespace kelvora::sql
