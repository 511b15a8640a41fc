/*
 * Carries Python exceptions as C++ values and turns library errors into them, with advice attached
 * where a known cause is found. A PyErr holds either a type and text, or the objects fetched from
 * the interpreter; normalize() turns the first form into the second, and restore() hands the
 * objects back to be raised. For a DatasetError the hint is chosen from the typed causes first,
 * and from substrings of the message only when the cause was kept as text. Both ways end in the
 * same table of hints.
 */
#include "python/error.h"

#include <array>

#include "connector/connector.h"
#include "connector/object_read.h"
#include "core/multihash.h"
#include "dataset/error.h"
#include "protocol/session/open.h"
#include "protocol/session/publish.h"
#include "protocol/session/session.h"

namespace kelvora {

// Without no_args_, normalize() would pass the empty text as an argument, and the iterator's
// StopIteration would carry "" as its value instead of None.
PyErr PyErr::stop_iteration() {
  PyErr e(PyExc_StopIteration, std::string());
  e.no_args_ = true;
  return e;
}

PyErr PyErr::panic(std::string text) { return PyErr(panic_exception_type(), std::move(text)); }

PyErr PyErr::fetch() {
  // PyErr_Fetch clears the interpreter's error indicator and hands over three owned references, so
  // the error now lives only in this object until restore().
  PyObject *t = nullptr, *v = nullptr, *tb = nullptr;
  PyErr_Fetch(&t, &v, &tb);
  // A call that failed without setting an exception still has to yield an error, so a SystemError
  // is made up for it.
  if (t == nullptr) {
    Py_XDECREF(v);
    Py_XDECREF(tb);
    return PyErr(PyExc_SystemError, "error return without exception set");
  }
  PyErr e;
  // type_ is a plain pointer without a reference of its own; fetched_type_ keeps the type alive.
  e.type_ = t;
  e.fetched_type_ = PyRef::steal(t);
  e.value_ = PyRef::steal(v);
  e.traceback_ = PyRef::steal(tb);
  return e;
}

void PyErr::restore() && {
  // The exception is built from the whole text: a NUL inside a quoted value
  // does not end the message.
  if (!fetched_type_) normalize();
  // PyErr_Restore takes over all three references, hence release() rather than get(). The value
  // and traceback may be null.
  PyErr_Restore(fetched_type_.release(), value_.release(), traceback_.release());
}

void PyErr::normalize() {
  // A fetched value may be missing or not yet an instance of its type. PyErr_NormalizeException
  // may replace all three objects, so ownership is given up before the call and taken back after
  // it.
  if (fetched_type_) {
    PyObject* t = fetched_type_.release();
    PyObject* v = value_.release();
    PyObject* tb = traceback_.release();
    PyErr_NormalizeException(&t, &v, &tb);
    fetched_type_ = PyRef::steal(t);
    value_ = PyRef::steal(v);
    traceback_ = PyRef::steal(tb);
    // If building the instance failed, the type is now that of the new failure, so the plain
    // pointer must follow it.
    type_ = t;
    return;
  }
  // Bytes that are not UTF-8 (quoted from outside input) become U+FFFD
  // rather than replacing the error with a UnicodeDecodeError.
  PyRef args;
  if (no_args_) {
    args = PyRef::steal(PyTuple_New(0));
  } else if (PyRef message =
                 PyRef::steal(PyUnicode_DecodeUTF8(text_.data(), static_cast<Py_ssize_t>(text_.size()), "replace"))) {
    args = PyRef::steal(PyTuple_Pack(1, message.get()));
  }
  // A failed decode or tuple leaves args null with an exception set. That case and a failing
  // constructor both end in the branch below, where the interpreter's own exception replaces this
  // one.
  PyRef value = args ? PyRef::steal(PyObject_CallObject(type_, args.get())) : PyRef();
  if (!value) {
    *this = fetch();
    return;
  }
  // type_ owns nothing, so a new reference is taken here for restore() to give away later.
  fetched_type_ = PyRef::borrow(type_);
  value_ = std::move(value);
}

// The note is added through a method of the exception instance, so the error is normalized first.
// For parameter "key" the traceback then ends with "while processing 'key'".
PyErr PyErr::with_argument_note(std::string_view parameter) && {
  normalize();
  if (!value_) return std::move(*this);
  std::string note = "while processing '" + std::string(parameter) + "'";
  PyRef r = PyRef::steal(
      PyObject_CallMethod(value_.get(), "add_note", "s#", note.data(), static_cast<Py_ssize_t>(note.size())));
  // An interpreter without notes raises the exception unchanged.
  if (!r) PyErr_Clear();
  return std::move(*this);
}

// The type derives from BaseException, so a plain "except Exception" in Python does not catch a
// panic. Callers get a borrowed pointer and must not release it.
PyObject* panic_exception_type() {
  // Created once under the interpreter lock and kept for the process.
  static PyObject* type = nullptr;
  if (type == nullptr) {
    type = PyErr_NewExceptionWithDoc("kelvora._native.PanicException",
                                     "An internal invariant of kelvora was broken (a bug, not a usage error).",
                                     PyExc_BaseException, nullptr);
    if (type == nullptr) {
      // Without it a panic still surfaces, as a SystemError.
      PyErr_Clear();
      // The static stays null here, so the next call tries again to create the type.
      return PyExc_SystemError;
    }
  }
  return type;
}

namespace py_error {
namespace {

struct HintRow {
  std::array<std::string_view, 3> matches;  // unused slots empty
  std::string_view hint;
};

// Tested in this order; the first row with a match wins.
const std::array<HintRow, 6> kHintRows = {{
    {{"403 Forbidden", "AccessDenied"},
     "backend rejected the request with 403. For local MinIO dev: `docker exec <minio> mc anonymous set public "
     "local/<bucket>`. For S3 prod: configure credentials (env: AWS_ACCESS_KEY_ID / AWS_SECRET_ACCESS_KEY) or attach "
     "an IAM role; the connector trait deliberately does NOT sign requests itself."},
    {{"404 Not Found", "NoSuchKey"},
     "backend returned 404. Check (a) the backend URL points at the right bucket, (b) the ref name exists (try "
     "`kelvora inspect`), (c) for a fresh bucket: did you call `Dataset.create(...)` first?"},
    {{"412 Precondition", "CasFailed", "CAS"},
     "CAS race — the Ref moved between your read and your write. For maintenance ops: rerun. For concurrent writers: "
     "use a feature branch (`Dataset.branch(...)` + merge later), per spec/0008 §3.1."},
    {{"Connection refused", "dns error"},
     "couldn't reach the backend. Check (a) the URL host:port, (b) the backend process is running, (c) for Docker "
     "MinIO: `docker ps | grep minio`."},
    {{"spatial-index changed", "SI hash"},
     "SpatialIndex hash changed under your feet. This usually means a concurrent `ustra-ivf-step` rebuilt the index "
     "while you were appending. Re-open the Dataset and retry, or coordinate writers via feature branches."},
    {{"not declared in schema", "FieldKindMismatch"},
     "sample doesn't match the Dataset's Schema. Inspect the persisted schema with `Dataset.open(name, schema=None)` — "
     "it auto-loads from the Manifest."},
}};

}  // namespace

// Matching is case-sensitive, and row order settles ties: a text with both "404 Not Found" and
// "CasFailed" gets the 404 hint.
std::optional<std::string_view> hint_for(std::string_view display) {
  for (const HintRow& row : kHintRows) {
    for (std::string_view m : row.matches) {
      // Searching for an empty string succeeds at position 0, so an unused slot would otherwise
      // match any text.
      if (!m.empty() && display.find(m) != std::string_view::npos) return row.hint;
    }
  }
  return std::nullopt;
}

namespace {

// The rows of kHintRows, in order.
enum class Row { Forbidden, NotFound, CasRace, Unreachable, SpatialIndex, Schema };

// The enum value is used directly as the index, so a row added to or moved in kHintRows needs the
// same change in Row.
std::string_view hint_text(Row row) { return kHintRows[static_cast<size_t>(row)].hint; }

std::string with_hint(std::string display, std::optional<std::string_view> hint) {
  if (!hint) return display;
  display += "\n\nhint: ";
  display += *hint;
  return display;
}

// The connector's error a dataset error was caused by, directly or through
// the read, session and publish errors that carry one.
const ConnectorError* connector_cause(const DatasetError& error) {
  // The direct source is tried first, then each wrapper is opened one level. A new wrapper type
  // that carries a connector error needs its own line here, or its status gives no hint.
  if (const auto* e = error.source<ConnectorError>()) return e;
  if (const auto* e = error.source<VerifiedReadError>()) return e->source<ConnectorError>();
  if (const auto* e = error.source<ObjectReadError>()) return e->connector();
  if (const auto* e = error.source<PublishError>()) return e->source<ConnectorError>();
  if (const auto* e = error.source<SessionError>()) return e->source<ConnectorError>();
  if (const auto* e = error.source<OpenError>()) return e->source<ConnectorError>();
  return nullptr;
}

// The failure of a lower layer that was recorded as text alone.
const DatasetCause* text_only_cause(const DatasetError& error) {
  const DatasetCause* cause = nullptr;
  if (const auto* e = error.get<DatasetError::Connector>()) cause = e;
  if (const auto* e = error.get<DatasetError::Protocol>()) cause = e;
  if (const auto* e = error.get<DatasetError::Schema>()) cause = e;
  if (const auto* e = error.get<DatasetError::Config>()) cause = e;
  // A cause that still has its source is left out, so its wording is not searched for phrases.
  return cause != nullptr && !cause->source ? cause : nullptr;
}

}  // namespace

std::string text_with_hint(std::string display) {
  // Looked up before display is moved away. The result views the static table, not display, so it
  // stays valid after the move.
  std::optional<std::string_view> hint = hint_for(display);
  return with_hint(std::move(display), hint);
}

std::optional<std::string_view> hint_for(const DatasetError& error) {
  if (const ConnectorError* c = connector_cause(error)) {
    // A status without a row, such as 500, does not end the search: the reachability test and the
    // checks below still run.
    switch (c->http_status()) {
      case 403: return hint_text(Row::Forbidden);
      case 404: return hint_text(Row::NotFound);
      case 412: return hint_text(Row::CasRace);
      default: break;
    }
    if (c->is_unreachable()) return hint_text(Row::Unreachable);
  }
  // A publish conflict is recognised by its kind, so it gets the race hint even when no connector
  // error with status 412 lies beneath it.
  if (const auto* publish = error.source<PublishError>(); publish && publish->kind() == PublishError::Kind::CasConflict) {
    return hint_text(Row::CasRace);
  }
  if (error.source<UndeclaredFieldError>() != nullptr) return hint_text(Row::Schema);
  // A cause kept as text has nothing but its text to tell it by.
  if (const DatasetCause* cause = text_only_cause(error)) return hint_for(cause->text());
  // Tried last, so a cause found on the outer error wins over one further in. The recursion ends
  // at an error with no DatasetError as its source.
  if (const auto* nested = error.source<DatasetError>()) return hint_for(*nested);
  return std::nullopt;
}

// The message is the outer error's own text, even when the hint was found on a nested error.
PyErr runtime_error_with_hint(const DatasetError& error) {
  return PyErr::runtime_error(with_hint(error.display(), hint_for(error)));
}

PyErr spec_id_error(const MultihashError& error) { return PyErr::value_error("spec_id: " + error.display()); }

std::string json_error_text(std::string_view message, uint64_t line, uint64_t column) {
  std::string out(message);
  if (line != 0) out += " at line " + std::to_string(line) + " column " + std::to_string(column);
  return out;
}

PyErr json_error(std::string_view message, uint64_t line, uint64_t column) {
  return PyErr::value_error(json_error_text(message, line, column));
}

// The text goes through unchanged; no hint is looked up for it.
PyErr sql_error(std::string display) { return PyErr::value_error(std::move(display)); }

}  // namespace py_error
}  // namespace kelvora
