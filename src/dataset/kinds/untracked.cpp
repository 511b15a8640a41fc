// Text fields and Global Constants: neither is provisioned empty nor grown
// by a cold append, and neither holds time anchors.
#include <optional>
#include <string>

#include "core/echo.h"
#include "dataset/kinds/common.h"
#include "dataset/text_cat.h"

namespace kelvora::kinds {
namespace {

class UntrackedHandler final : public FieldKindHandler {
 public:
  Result<std::optional<ProvisionedField>, DatasetError> provision(const ProvisionContext& context,
                                                                  const SchemaField& field) const override {
    const auto* constant = field.kind.get<FieldKind::Constant>();
    if (constant == nullptr) return std::optional<ProvisionedField>();
    if (context.verb == ProvisionVerb::Create) {
      return std::unexpected(DatasetError::schema(
          text::cat("field ", echo_quoted(field.name), " is a Global Constant (`", constant->modality,
                    "`) and cannot be declared at create time: its single value must be written with the Track. Create "
                    "the dataset first, then call `add_constant`.")));
    }
    return std::unexpected(DatasetError::schema(
        text::cat("field ", echo_quoted(field.name), " is a Global Constant (`", constant->modality,
                  "`): use `add_constant`, which writes its value and Track atomically. A Constant Track "
                  "cannot be provisioned empty.")));
  }

  // A Global Constant asked for by name is Config; text holds no anchors.
  Result<void, DatasetError> list_track_anchors(const Dataset&, const SchemaField& field, const FieldTrack&,
                                                AnchorWindow, bool named, std::vector<uint64_t>&) const override {
    if (!named || field.kind.get<FieldKind::Constant>() == nullptr) return {};
    return std::unexpected(DatasetError::config(
        text::cat("field `", field.name,
                  "` is a Global Constant: it has no time anchors and cannot be projected here. Read it with "
                  "`get_constant`.")));
  }

  std::optional<std::string> constant_modality(const SchemaField& field) const override {
    const auto* constant = field.kind.get<FieldKind::Constant>();
    if (constant == nullptr) return std::nullopt;
    return constant->modality;
  }

  bool stored_at_anchor(const SchemaField& field) const override {
    return field.kind.get<FieldKind::Constant>() == nullptr;
  }

  // A text field's index is named like an embedding's; a Constant has none.
  IndexReader index_reader(const SchemaField& field) const override {
    return field.kind.get<FieldKind::Text>() != nullptr ? search_index : nullptr;
  }

  // A text field gets no Track until it is indexed.
  bool unbound_without_track(const SchemaField& field) const override {
    return field.kind.get<FieldKind::Text>() != nullptr;
  }

  std::string bound_modality(const SchemaField& field) const override {
    if (const auto* constant = field.kind.get<FieldKind::Constant>()) return constant->modality;
    return "text.utf8.bm25";
  }
};

}  // namespace

const FieldKindHandler& untracked_handler() {
  static const UntrackedHandler handler;
  return handler;
}

}  // namespace kelvora::kinds
