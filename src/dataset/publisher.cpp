/*
 * Checks the components of a writer identity and renders that identity as the writer text. Both
 * create and set_application pass each component through validate_component before storing it, so
 * writer_string formats stored values without checking them again and has no failure path. The
 * operation word is the exception: it is percent-encoded but not validated. The built-in
 * identities take the same checked route and panic on a refusal.
 */
#include "dataset/publisher.h"

#include "core/panic.h"
#include "core/utf8.h"
#include "dataset/build_revision.h"

namespace kelvora {

namespace {

constexpr std::string_view kComponentMessage =
    "publisher components must be 1..128 UTF-8 bytes without control characters";

// sizeof counts the terminating NUL, so 40 digits give 41.
static_assert(sizeof(kSourceRevision) == 41, "the source revision is 40 hexadecimal digits");

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

void append_encoded(std::string& out, std::string_view component) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char ch : component) {
    // A plain char may be signed; without the cast a byte from 0x80 up could turn negative and
    // index outside kHex. '/' is 0x2F, so its digits are kHex[2] and kHex[15], giving %2F.
    const auto c = static_cast<unsigned char>(ch);
    if (unreserved(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xf]);
    }
  }
}

Publisher built_in(std::string sdk, std::string version, const char* what) {
  auto p = Publisher::create(std::move(sdk), std::move(version));
  if (!p) panic(what);
  return std::move(*p);
}

}  // namespace

void PublisherApplication::fmt_debug(Formatter& f) const {
  f.debug_struct("PublisherApplication").field("name", name).field("revision", revision).finish();
}

Result<void, DatasetError> Publisher::validate_component(std::string_view component) {
  const auto refuse = [] { return std::unexpected(DatasetError::config(std::string(kComponentMessage))); };
  if (component.empty() || component.size() > kMaxComponentBytes) return refuse();
  for (size_t i = 0; i < component.size();) {
    char32_t cp = 0;
    const size_t len = utf8::decode(component, i, cp);
    // A length of 0 marks a malformed sequence; going on would also leave i in place and loop
    // forever.
    if (len == 0) return refuse();
    // Tests the code point, not the byte: U+0085 (C2 85) is refused, while U+00C5 (C3 85) passes
    // although it holds the same byte.
    if (cp < 0x20 || (cp >= 0x7f && cp <= 0x9f)) return refuse();
    i += len;
  }
  return {};
}

Result<Publisher, DatasetError> Publisher::create(std::string sdk, std::string version) {
  KV_TRY(validate_component(sdk));
  KV_TRY(validate_component(version));
  return Publisher(std::move(sdk), std::move(version));
}

Publisher Publisher::core_package() { return built_in("c++/kelvora-dataset", "0.0.1", "package identity"); }

Publisher Publisher::python_package() { return built_in("python/kelvora", "0.0.16", "Python package identity"); }

std::string Publisher::percent_encode(std::string_view component) {
  std::string out;
  out.reserve(component.size());
  append_encoded(out, component);
  return out;
}

Result<void, DatasetError> Publisher::set_application(std::string name, std::string revision) {
  // Both checks precede the assignment, so a refused revision can't leave a new name beside an old
  // revision.
  KV_TRY(validate_component(name));
  KV_TRY(validate_component(revision));
  application_ = PublisherApplication{std::move(name), std::move(revision)};
  return {};
}

std::string Publisher::writer_string(std::string_view operation) const {
  std::string out = "kelvora-writer/1;sdk=";
  append_encoded(out, sdk_);
  out.append(";version=");
  append_encoded(out, version_);
  out.append(";core=").append(kCoreVersion).append(";revision=").append(kSourceRevision);
  out.append(";build=release;operation=");
  append_encoded(out, operation);
  if (application_) {
    out.append(";application=");
    append_encoded(out, application_->name);
    out.append(";application-revision=");
    append_encoded(out, application_->revision);
  }
  return out;
}

void Publisher::fmt_debug(Formatter& f) const {
  f.debug_struct("Publisher").field("sdk", sdk_).field("version", version_).field("application", application_).finish();
}

}  // namespace kelvora
