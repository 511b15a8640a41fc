/*
 * Turns each kind of McapConvertError into the text a user reads. The display method selects by
 * kind and fetches the matching payload; short messages are put together in place, while those
 * listing several channels or topics go through the helpers above it, which all rely on join.
 * Nested errors contribute their own display text behind a prefix naming the step that failed.
 * Nothing here changes the error, so display can be called repeatedly.
 */
#include "mcap/error.h"

#include <cstring>

#include "mcap/text.h"

namespace kelvora {
namespace {

using mcap::fmt;

constexpr std::string_view kMemoryRefusal =
    "connector: memory:// is not usable here: the converter would create a private in-process store and drop it when "
    "this call returns, leaving the returned Manifest hash unopenable. Use file:// (a temp directory works) or an "
    "http(s):// backend.";

// Puts the separator between parts only: no parts give an empty text, and one part comes back
// unchanged.
std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

// Gives each mismatched channel its own line. The header ends with the same newline and indent
// that join uses as separator, so the first line is aligned with the rest.
std::string summary_disagrees(const std::vector<TopicMismatch>& channels) {
  std::vector<std::string> lines;
  for (const TopicMismatch& c : channels)
    lines.push_back(fmt("channel {}: summary says `{}`, data section says `{}`", c.channel, c.summary_topic, c.data_topic));
  return "the MCAP summary disagrees with its data section:\n  " + join(lines, "\n  ");
}

std::string no_plan(const std::vector<std::string>& skipped) {
  // Without skipped channels there is no reason to list, so the tail points at the summary
  // instead. The escaped bytes are a UTF-8 dash, and the space after them ends the last hex
  // escape.
  const std::string tail = skipped.empty() ? " The summary may be incomplete \xe2\x80\x94 no channels were recovered."
                                           : " Skipped: " + join(skipped, "; ");
  return "no channel in this MCAP produced a decoder plan, but the file contains messages. Nothing was published." + tail;
}

std::string topic_collision(const std::vector<FieldCollision>& fields) {
  std::vector<std::string> lines;
  // A field `a` claimed by topics `x` and `y` becomes "`a` <- x, y", so the reader sees which
  // topics to rename.
  for (const FieldCollision& f : fields) lines.push_back(fmt("`{}` <- {}", f.field, join(f.topics, ", ")));
  return fmt("topic names collide after sanitization, and merging them would write different channels into one field:\n  "
             "{}\nRename the topics, or convert the colliding channels into separate Datasets.",
             join(lines, "\n  "));
}

}  // namespace

KELVORA_ERROR_FAMILY_DEFAULTS(McapConvertError)

std::string McapConvertError::display() const {
  // Each case must fetch the payload of its own kind, since the pointer from get is dereferenced
  // without a test. A new kind needs a case here, or its text would be empty.
  switch (kind()) {
    // The file error's text is passed on without a prefix, unlike the stream, scan and summary
    // errors below.
    case Kind::File: return get<File>()->error.display();
    case Kind::Stream: return "mcap stream: " + get<Stream>()->error.display();
    case Kind::Scan: return "mcap scan: " + get<Scan>()->error.display();
    case Kind::Summary: return "mcap summary: " + get<Summary>()->error.display();
    case Kind::SummaryDisagrees: return summary_disagrees(get<SummaryDisagrees>()->channels);
    case Kind::NoPlan: return no_plan(get<NoPlan>()->skipped_channels);
    case Kind::TopicCollision: return topic_collision(get<TopicCollision>()->fields);
    case Kind::OpenStore: return "connector: FsConnector: " + get<OpenStore>()->error.display();
    case Kind::MemoryStore: return std::string(kMemoryRefusal);
    case Kind::HttpStore: return "connector: " + get<HttpStore>()->message;
    case Kind::UnsupportedBackend: return "connector: unsupported backend URL: " + get<UnsupportedBackend>()->url;
    case Kind::CreateStaging: return "Dataset::create (staging): " + get<CreateStaging>()->error.display();
    case Kind::Exists:
      return fmt("dataset `{}` already exists at this backend; nothing was converted", get<Exists>()->name);
    case Kind::StagingId:
      // Uses the errno value stored when the random read failed, because the global one may have
      // changed since then.
      return fmt("cannot generate a staging id: OS entropy unavailable ({})", std::strerror(get<StagingId>()->os_error));
    case Kind::Damaged: {
      const Damaged& d = *get<Damaged>();
      // The count is messages_seen at the moment of damage, so it covers planned channels only and
      // includes messages that failed to decode.
      return fmt("MCAP stream is structurally damaged after {} message(s): {}. Nothing was published \xe2\x80\x94 "
                 "allow_partial does not apply, because the number and identity of the lost messages are unknowable.",
                 d.seen, d.error.display());
    }
    case Kind::DuplicateAnchor: {
      const DuplicateAnchor& d = *get<DuplicateAnchor>();
      return fmt("duplicate anchor: channel `{}` has more than one message at log_time {} (field `{}`). The anchor is "
                 "the record's identity, so the later message would overwrite the earlier one and the conversion would "
                 "report writing both. Deduplicate the source, or split the channel.",
                 d.topic, d.log_time, d.field);
    }
    case Kind::Append: return "append_many: " + get<Append>()->error.display();
    case Kind::DecodeFailures: {
      const DecodeFailures& d = *get<DecodeFailures>();
      // Names the staging Ref because the run leaves it in place after this failure, and the user
      // needs the name to delete it.
      return fmt("{} of {} message(s) failed to decode and were dropped:\n  {}\nNothing was published. Pass "
                 "allow_partial to convert anyway (the result then carries partial=true), or delete the staging ref `{}` "
                 "and retry.",
                 d.failed, d.seen, join(d.channel_errors, "\n  "), d.staging);
    }
    case Kind::CountMismatch: {
      const CountMismatch& c = *get<CountMismatch>();
      // Shows both counters, since their difference tells how many messages the appends did not
      // account for: 8 decoded and 7 written means one.
      return fmt("count mismatch: decoded {} message(s) but the Dataset reports {} written. Nothing was published; the "
                 "partial conversion is under `{}`.",
                 c.decoded, c.written, c.staging);
    }
    case Kind::Publish: {
      const Publish& p = *get<Publish>();
      return fmt("publish `{}`: {}", p.name, p.error.display());
    }
  }
  // Reached only by a kind value outside the cases above; it gives an empty text.
  return {};
}

}  // namespace kelvora
