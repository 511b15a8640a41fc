// Opening a SQL session: a read-only view of one dataset at the Manifest its
// Ref named when the session opened, read through the session's own
// snapshot transport.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "connector/connector.h"
#include "core/result.h"
#include "sql/error.h"
#include "sql/options.h"
#include "sql/transport.h"

namespace kelvora {

class Dataset;

// What an open session holds.
struct SqlSessionCore {
  SqlSessionCore(std::unique_ptr<Dataset> dataset, std::shared_ptr<SqlSnapshotTransport> transport);
  ~SqlSessionCore();

  // Opened at the Ref over `transport`; its current Manifest is the pinned one.
  std::unique_ptr<Dataset> dataset;
  // The dataset's connector, through which a query resets the budgets and
  // reads the latch and the counters.
  std::shared_ptr<SqlSnapshotTransport> transport;
  // Serialises the queries of the session; a query holds it from before it
  // resets the budgets until after it reads the counters.
  mutable std::mutex lock;
};

namespace sql {

// Opens a session on Ref `ref_name` of `backend`, the open's reads bound by
// `limits`. Refuses, before any read, a name that is empty or holds "/" or
// "\" (Binding "expected a Dataset Ref name, not a path") and one that breaks
// the Ref name rule (Dataset, Config "ref name `{}` is not valid: …"); then
// pins the Ref (a failed read is Read with the connector's text), opens the
// Dataset over the transport, reports whatever the transport latched
// meanwhile in place of the open's own outcome, and refuses a Schema field
// named `_anchor`, `_timeline` or `_score`.
Result<std::unique_ptr<SqlSessionCore>, SqlError> open_session(std::string_view ref_name, ConnectorHandle backend,
                                                               const SqlLimits& limits);

// The base32 address of the session's Manifest.
std::string session_manifest(const SqlSessionCore& session);

}  // namespace sql
}  // namespace kelvora
