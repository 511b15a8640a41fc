// The writer identity a Dataset handle carries, and the writer text every
// Manifest it builds names:
//   kelvora-writer/1;sdk=S;version=V;core=0.0.1;revision=R;build=release;operation=O
// then ";application=A;application-revision=AR" when an application is set.
// Components and the operation word are percent-encoded, so a reader can
// split the text at ";" and each part at its first "=".
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/debug.h"
#include "core/result.h"
#include "dataset/error.h"

namespace kelvora {

// The end-user application on whose behalf the package writes.
struct PublisherApplication {
  std::string name;
  std::string revision;

  void fmt_debug(Formatter& f) const;
  friend bool operator==(const PublisherApplication&, const PublisherApplication&) = default;
};

class Publisher {
 public:
  // The longest component, in UTF-8 bytes.
  static constexpr size_t kMaxComponentBytes = 128;
  // The core library's own version, fixed in every writer text.
  static constexpr std::string_view kCoreVersion = "0.0.1";

  // Checks sdk, then version, by validate_component; Config on failure.
  static Result<Publisher, DatasetError> create(std::string sdk, std::string version);
  // "c++/kelvora-dataset" at kCoreVersion: the default of open.
  static Publisher core_package();
  // "python/kelvora" at "0.0.16": every handle of the Python module.
  static Publisher python_package();

  // 1 to 128 bytes of well-formed UTF-8 without a control character
  // (below U+0020, or U+007F to U+009F). Config otherwise.
  static Result<void, DatasetError> validate_component(std::string_view component);
  // Bytes outside A-Z a-z 0-9 - . _ ~ become %XX (upper-case hex).
  static std::string percent_encode(std::string_view component);

  // Sets the application; on failure the publisher is unchanged.
  Result<void, DatasetError> set_application(std::string name, std::string revision);

  const std::string& sdk() const { return sdk_; }
  const std::string& version() const { return version_; }
  const std::optional<PublisherApplication>& application() const { return application_; }

  // The writer text of a Manifest built for `operation`.
  std::string writer_string(std::string_view operation) const;

  std::string debug() const { return debug_string(*this); }
  void fmt_debug(Formatter& f) const;
  friend bool operator==(const Publisher&, const Publisher&) = default;

 private:
  Publisher(std::string sdk, std::string version) : sdk_(std::move(sdk)), version_(std::move(version)) {}
  std::string sdk_;
  std::string version_;
  std::optional<PublisherApplication> application_;
};

}  // namespace kelvora
