#include "sql/session.h"

#include <utility>

#include "core/address.h"
#include "dataset/dataset.h"
#include "dataset/open.h"
#include "dataset/schema.h"
#include "dataset/view.h"
#include "sql/bind.h"

namespace kelvora {

SqlSessionCore::SqlSessionCore(std::unique_ptr<Dataset> dataset_, std::shared_ptr<SqlSnapshotTransport> transport_)
    : dataset(std::move(dataset_)), transport(std::move(transport_)) {}

SqlSessionCore::~SqlSessionCore() = default;

namespace sql {

Result<std::unique_ptr<SqlSessionCore>, SqlError> open_session(std::string_view ref_name, ConnectorHandle backend,
                                                               const SqlLimits& limits) {
  KV_TRY(limits.check());
  if (ref_name.empty() || ref_name.find_first_of("/\\") != std::string_view::npos) {
    return std::unexpected(SqlError::binding("expected a Dataset Ref name, not a path"));
  }
  // The name becomes the Ref's store path, so it is checked before the pin
  // reads it: ".." would otherwise reach storage as "refs/..".
  if (!ref_name::validate(ref_name)) return std::unexpected(SqlError::dataset(open_check::invalid_ref_name(ref_name)));

  auto transport = std::make_shared<SqlSnapshotTransport>(ref_name, std::move(backend), limits);
  if (auto pinned = transport->pin_ref(); !pinned) return std::unexpected(SqlError::read(pinned.error().display()));
  auto opened = Dataset::open(std::string(ref_name), std::nullopt, transport);
  // A failed request stopped the open whatever error the open made of it.
  KV_TRY(check_deadline(*transport));
  if (!opened) return std::unexpected(SqlError::dataset(std::move(opened.error())));

  // No Schema field may shadow a pseudo-column of the results.
  const std::shared_ptr<const DatasetView> schema_pin = (*opened)->view();
  for (const SchemaField& field : schema_pin->schema.fields()) {
    if (bind::is_pseudo_name(field.name)) return std::unexpected(SqlError::binding("Schema shadows a SQL pseudo-column"));
  }
  return std::make_unique<SqlSessionCore>(std::move(*opened), std::move(transport));
}

std::string session_manifest(const SqlSessionCore& session) {
  return session.dataset->view()->current_manifest.value().to_base32();
}

}  // namespace sql
}  // namespace kelvora
