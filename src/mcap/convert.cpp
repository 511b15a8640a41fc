/*
 * Converts a log in two passes over the same FileSource. The first pass, in plan, collects the
 * channels, checks them against the summary and leaves decoder plans, schema and channel lists in
 * State. The second, in Writer, decodes each planned message into a Sample, appends the samples in
 * batches to a staging dataset and branches that to the requested name once the counters agree.
 * Both passes share the one State, and the result inside it is filled partly by each. A failure
 * before the branch returns an error and leaves the requested name unpublished.
 */
#include "mcap/convert.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>

#include <sys/random.h>

#include "core/address.h"
#include "core/echo.h"
#include "core/hex.h"
#include "core/multihash.h"
#include "core/object_key.h"
#include "dataset/dataset.h"
#include "dataset/publisher.h"
#include "dataset/refs.h"
#include "dataset/view.h"
#include "protocol/session/snapshot_tag.h"
#include "mcap/plan.h"
#include "mcap/reader.h"
#include "mcap/text.h"

namespace kelvora::mcap::convert {
namespace {

// Draws 16 random bytes and writes them as 32 hex digits behind the prefix, so that separate runs
// get separate staging Refs.
Result<std::string, McapConvertError> staging_name() {
  uint8_t bytes[16];
  size_t filled = 0;
  while (filled < sizeof bytes) {
    // The call may deliver fewer bytes than asked for, so each round requests only the rest; an
    // interrupted call is repeated without moving `filled`.
    const ssize_t n = ::getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(McapConvertError(McapConvertError::StagingId{errno}));
    }
    filled += static_cast<size_t>(n);
  }
  return std::string(kStagingPrefix) + hex::encode(ByteView(bytes, sizeof bytes));
}

// The dataset name as a Ref name, refused like a failed create.
Result<RefName, McapConvertError> checked_name(const std::string& name) {
  auto fail = [](DatasetError e) { return std::unexpected(McapConvertError(McapConvertError::CreateStaging{std::move(e)})); };
  if (auto reserved = snapshot_tag::check_not_reserved(name); !reserved)
    return fail(DatasetError::config("snapshot tag: " + reserved.error().display()));
  auto parsed = RefName::parse(name);
  // The literal is split before `10` because a hex escape takes every hex digit that follows it.
  if (!parsed) return fail(DatasetError::config(fmt("dataset name {} is not a valid ref name (spec/0002 \xc2\xa7" "10)", echo_quoted(name))));
  return std::move(*parsed);
}

}  // namespace

// Carries everything from plan to run. The source stays open here because run reads the log again
// from it, and the plans are keyed by channel id, the key by which each message finds its decoder.
struct PlannedConversion::State {
  ConvertOptions o;
  std::unique_ptr<FileSource> source;
  ScanResults scan;
  std::map<uint16_t, DecoderPlan> plans;
  kelvora::Schema schema;
  // The channel lists and schema fields; the counters are filled by run.
  ConvertResult r;
};

namespace {

Result<void, McapConvertError> scan(PlannedConversion::State& s) {
  auto stream = MessageStream::open(*s.source);
  if (!stream) return std::unexpected(McapConvertError(McapConvertError::Stream{std::move(stream.error())}));
  for (;;) {
    auto m = stream->next();
    if (!m) return std::unexpected(McapConvertError(McapConvertError::Scan{std::move(m.error())}));
    // An empty value inside a successful result is the end of the stream, distinct from the error
    // handled above.
    if (!*m) return {};
    s.scan.note(**m);
  }
}

// Compares topics only for channel ids present in both the summary and the scan; a channel found
// in just one of them is no mismatch. A log without a summary passes. All mismatches are gathered
// first, so that one error reports them together.
Result<void, McapConvertError> compare_summary(PlannedConversion::State& s) {
  auto summary = read_summary(*s.source);
  if (!summary) return std::unexpected(McapConvertError(McapConvertError::Summary{std::move(summary.error())}));
  if (!*summary) return {};
  std::vector<TopicMismatch> mismatches;
  for (const auto& [id, channel] : (*summary)->channels) {
    auto seen = s.scan.channels.find(id);
    if (seen != s.scan.channels.end() && seen->second->topic != channel->topic)
      mismatches.push_back(TopicMismatch{id, channel->topic, seen->second->topic});
  }
  if (mismatches.empty()) return {};
  return std::unexpected(McapConvertError(McapConvertError::SummaryDisagrees{std::move(mismatches)}));
}

// The writing half: staging dataset, batched appends, publication.
class Writer {
 public:
  // Options and result are references into State, so State must outlive the Writer, and the
  // counters are updated in place.
  Writer(PlannedConversion::State& s, ConnectorHandle connector) : s_(s), o_(s.o), r_(s.r), connector_(std::move(connector)) {}

  Result<ConvertResult, McapConvertError> run() {
    // The name is checked before anything is read under it.
    const RefName name = KV_TRY(checked_name(o_.dataset_name));
    // A successful read means the name is taken; stopping here avoids creating a staging dataset
    // for nothing.
    if (auto existing = connector_->get(ObjectKey::ref(name).to_path(), std::nullopt); existing)
      return std::unexpected(McapConvertError(McapConvertError::Exists{o_.dataset_name}));
    staging_ = KV_TRY(staging_name());
    const Multihash digest = Multihash::hash_bytes(as_bytes(o_.dataset_name));
    std::array<uint8_t, 16> nonce{};
    // The nonce is the first 16 bytes of the name's digest, so the same dataset name gives the
    // same nonce in every run, unlike the random staging name.
    std::memcpy(nonce.data(), digest.digest().data(), nonce.size());
    auto created = Dataset::create(staging_, std::move(s_.schema), connector_, nonce, Publisher::python_package());
    if (!created) return std::unexpected(McapConvertError(McapConvertError::CreateStaging{std::move(created.error())}));
    dataset_ = std::move(*created);
    KV_TRY(convert_messages());
    for (const auto& [topic, count] : failures_) r_.channel_errors.push_back(fmt("{}: {} message(s) failed to decode", topic, count));
    // With 10 messages seen and 2 undecodable, the run stops here unless allow_partial is set;
    // then 8 are published and `partial` becomes true. The error names the staging Ref, which
    // stays in place.
    if (r_.decode_errors != 0 && !o_.allow_partial)
      return std::unexpected(McapConvertError(
          McapConvertError::DecodeFailures{r_.decode_errors, r_.messages_seen, r_.channel_errors, staging_}));
    // Compares what was handed over with what the appends reported, before anything becomes
    // visible under the requested name.
    if (r_.messages_written != r_.messages_decoded)
      return std::unexpected(
          McapConvertError(McapConvertError::CountMismatch{r_.messages_decoded, r_.messages_written, staging_}));
    auto published = snapshot::branch(*dataset_, o_.dataset_name);
    if (!published)
      return std::unexpected(McapConvertError(McapConvertError::Publish{o_.dataset_name, std::move(published.error())}));
    // The staging Ref goes only after the branch has succeeded. By then the data is published, so
    // a failed removal is a note and not an error.
    if (auto removed = snapshot::delete_ref(**published, staging_); !removed)
      diagnose(fmt("[mcap] note: could not remove staging ref `{}`: {}\n", staging_, removed.error().display()));
    if (const auto& m = (*published)->view()->current_manifest) r_.manifest = m->to_base32();
    r_.partial = r_.decode_errors != 0;
    return std::move(r_);
  }

 private:
  void diagnose(const std::string& line) {
    if (o_.diagnostics) {
      o_.diagnostics(line);
    } else {
      std::fwrite(line.data(), 1, line.size(), stderr);
    }
  }

  // Hands the collected samples to the dataset and adds the count it reports to messages_written.
  // An empty batch does nothing, so the closing call is harmless when the last batch was just
  // full.
  Result<void, McapConvertError> flush() {
    if (batch_.empty()) return {};
    std::vector<Sample> samples = std::move(batch_);
    // A moved-from vector has no specified content, so it is cleared, then given fresh capacity
    // for the next batch.
    batch_.clear();
    batch_.reserve(reserve_);
    auto written = dataset_->append(std::move(samples), AppendOptions{});
    if (!written) return std::unexpected(McapConvertError(McapConvertError::Append{std::move(written.error())}));
    r_.messages_written += *written;
    return {};
  }

  Result<void, McapConvertError> convert_messages() {
    auto stream = MessageStream::open(*s_.source);
    if (!stream) return std::unexpected(McapConvertError(McapConvertError::Stream{std::move(stream.error())}));
    // A batch size of 0 is treated as 1. The reservation is capped separately: a size of 10000
    // reserves 4096 places but still flushes at 10000.
    const uint64_t batch_size = std::max<uint64_t>(o_.batch_size, 1);
    reserve_ = static_cast<size_t>(std::min(batch_size, kMaxBatchReserve));
    batch_.reserve(reserve_);
    // Kept for the whole stream and not per batch, so a repeat is found even when the first
    // message was flushed long before.
    std::set<std::pair<uint16_t, uint64_t>> anchors;
    for (;;) {
      auto next = stream->next();
      if (!next)
        return std::unexpected(McapConvertError(McapConvertError::Damaged{r_.messages_seen, std::move(next.error())}));
      if (!*next) break;
      const Message& m = **next;
      auto plan = s_.plans.find(m.channel->id);
      // Messages of channels without a plan are passed over before counting, so messages_seen
      // covers planned channels only.
      if (plan == s_.plans.end()) continue;
      ++r_.messages_seen;
      // Channel 3 twice at log_time 100 is refused; channels 3 and 4 both at 100 are not. The
      // check precedes decoding, so an undecodable message claims its anchor too.
      if (!anchors.emplace(m.channel->id, m.log_time).second)
        return std::unexpected(McapConvertError(
            McapConvertError::DuplicateAnchor{plan->second.topic, m.log_time, plan->second.field_name}));
      auto values = decode_for_plan(plan->second, m.data);
      if (!values) {
        // Only labelled errors use up the line limit: of six, four are printed, yet all six are
        // counted below.
        if (!values.error().label.empty() && events_++ < kMaxDiagnosticLines)
          diagnose(fmt("[mcap] {} {}: {}\n", plan->second.topic, values.error().label, values.error().text));
        ++r_.decode_errors;
        ++failures_[plan->second.topic];
        continue;
      }
      ++r_.messages_decoded;
      Sample sample;
      sample.anchor = m.log_time;
      for (auto& [field, value] : *values) sample.fields.emplace(std::move(field), std::move(value));
      batch_.push_back(std::move(sample));
      if (batch_.size() >= batch_size) KV_TRY(flush());
    }
    // Writes the remainder: 2500 samples at a batch size of 1024 leave 452 for this call.
    return flush();
  }

  PlannedConversion::State& s_;
  const ConvertOptions& o_;
  ConvertResult& r_;
  ConnectorHandle connector_;
  std::string staging_;
  std::unique_ptr<Dataset> dataset_;
  std::vector<Sample> batch_;
  size_t reserve_ = 0;
  uint64_t events_ = 0;
  std::map<std::string, uint64_t> failures_;
};

}  // namespace

// Lists appear as their sizes only, and a missing manifest as `None`.
std::string ConvertResult::repr() const {
  return fmt("ConvertResult(messages_written={}, seen={}, decode_errors={}, partial={}, channels={}, schema_fields={}, "
             "manifest={})",
             messages_written, messages_seen, decode_errors, partial ? "true" : "false", channels.size(),
             schema_fields.size(), manifest ? "Some(\"" + *manifest + "\")" : std::string("None"));
}

// The special members are defined here, where State is complete, because destroying a unique_ptr
// needs the full type.
PlannedConversion::PlannedConversion(std::unique_ptr<State> state) : state_(std::move(state)) {}
PlannedConversion::PlannedConversion(PlannedConversion&&) noexcept = default;
PlannedConversion& PlannedConversion::operator=(PlannedConversion&&) noexcept = default;
PlannedConversion::~PlannedConversion() = default;

Result<PlannedConversion, McapConvertError> PlannedConversion::plan(ConvertOptions options) {
  auto s = std::make_unique<State>();
  s->o = std::move(options);
  auto opened = FileSource::open(s->o.mcap_path);
  if (!opened) return std::unexpected(McapConvertError(McapConvertError::File{std::move(opened.error())}));
  s->source = std::move(*opened);
  KV_TRY(scan(*s));
  KV_TRY(compare_summary(*s));
  ChannelPlans planned = plan_channel_decoder(s->scan);
  s->plans = std::move(planned.plans);
  s->r.channels = std::move(planned.channels);
  s->r.skipped_channels = std::move(planned.skipped_channels);
  // An empty plan set is an error only if the log holds messages; a log without any goes on.
  if (s->plans.empty() && s->scan.any_message)
    return std::unexpected(McapConvertError(McapConvertError::NoPlan{s->r.skipped_channels}));
  // Field names must be settled and free of collisions before the schema is built from the plans.
  KV_TRY(sanitize_topic_fields(s->plans));
  PlannedFields fields = plan_channel_fields(s->plans, s->o.pack_images);
  s->schema = std::move(fields.schema);
  s->r.schema_fields = std::move(fields.schema_fields);
  return PlannedConversion(std::move(s));
}

// Consumes the plan: the Writer moves the schema and the result out of State, so a second run
// would find them gone.
Result<ConvertResult, McapConvertError> PlannedConversion::run(ConnectorHandle connector) && {
  return Writer(*state_, std::move(connector)).run();
}

// A planning error returns before the connector is used.
Result<ConvertResult, McapConvertError> convert_file(ConvertOptions options, ConnectorHandle connector) {
  PlannedConversion planned = KV_TRY(PlannedConversion::plan(std::move(options)));
  return std::move(planned).run(std::move(connector));
}

}  // namespace kelvora::mcap::convert
