/*
 * Turns the arguments of a Python call into bound C++ values and keeps the per-thread and
 * per-object state that entries rely on. A signature line is parsed into an ArgSpec when the
 * method table is built; bind_arguments() then fills a BoundArgs against it, and a refused call
 * comes back as a PyErr value for guarded() to raise. Malformed signatures and reads of absent
 * arguments panic instead, as mistakes inside the module rather than the caller's. Borrow guards
 * change an object's flag when taken and undo that when destroyed.
 */
#include "python/entry.h"

#include <cstring>
#include <system_error>

namespace kelvora {

namespace py_gil {
// Returned by reference because guarded() counts it up and down while without_lock() swaps in zero
// and later puts the old count back. A new thread starts at zero, so blocking() there simply runs
// its function.
int& held_count() {
  thread_local int count = 0;
  return count;
}
// guarded() saves the outer value and restores it on the way out, so a nested entry does not
// change what its caller declared.
LockWhileBlocking& declared() {
  thread_local LockWhileBlocking lock = LockWhileBlocking::NotBlocking;
  return lock;
}
}  // namespace py_gil

// Reached when raising the panic exception itself throws. guarded() is noexcept and has no way
// left to report, so the process ends here.
void abort_uncaught_panic() {
  std::fputs("uncaught panic at ffi boundary\n", stderr);
  std::abort();
}

// guarded() passes null for a thrown object that is not a std::exception; an empty text is treated
// the same way, so the raised exception has a message in both cases.
void raise_panic_exception(const char* what) {
  std::string text = what != nullptr && *what != '\0' ? std::string(what) : std::string(kPanicFallbackText);
  PyErr::panic(std::move(text)).restore();
}

// ---------------------------------------------------------------------------

PyResult<Borrow> Borrow::shared(BorrowFlag& flag) {
  int64_t v = flag.state.load();
  while (true) {
    if (v == -1) return std::unexpected(PyErr::runtime_error("Already mutably borrowed"));
    // A failed exchange loads the current state into v, so the next round tests for -1 again with
    // a fresh value. Two shared borrows take the state from 0 to 1 to 2.
    if (flag.state.compare_exchange_weak(v, v + 1)) return Borrow(&flag, false);
  }
}

PyResult<Borrow> Borrow::exclusive(BorrowFlag& flag) {
  int64_t expected = 0;
  // Succeeds only from 0, so shared borrows and another exclusive one are refused alike. The
  // strong form matters because there is one attempt: a spurious failure would report a borrow
  // nobody holds.
  if (!flag.state.compare_exchange_strong(expected, -1))
    return std::unexpected(PyErr::runtime_error("Already borrowed"));
  return Borrow(&flag, true);
}

Borrow::~Borrow() {
  // A moved-from guard has a null flag, so the borrow is given back once, by the guard that ended
  // up with it.
  if (flag_ == nullptr) return;
  if (exclusive_) {
    flag_->state.store(0);
  } else {
    flag_->state.fetch_sub(1);
  }
}

// ---------------------------------------------------------------------------

std::string ArgSpec::full_name() const {
  std::string out;
  if (!cls_name.empty()) {
    out += cls_name;
    out += '.';
  }
  out += func_name;
  out += "()";
  return out;
}

// For "f($self, a, b=1, *, c)" this gives func_name "f", positional a and b, keyword_only c, and
// required_positional 1.
ArgSpec ArgSpec::from_text_signature(std::string_view doc, std::string_view cls_name) {
  ArgSpec spec;
  spec.cls_name = std::string(cls_name);
  std::string_view line = doc.substr(0, doc.find('\n'));
  size_t open = line.find('(');
  if (open == std::string_view::npos || line.empty() || line.back() != ')') {
    panic("malformed text signature: " + std::string(line));
  }
  spec.func_name = std::string(line.substr(0, open));
  std::string_view params = line.substr(open + 1, line.size() - open - 2);
  bool keyword_only = false;
  bool seen_default = false;
  while (!params.empty()) {
    // The split looks at nothing but comma and space, so a default value in a signature must not
    // contain that pair.
    size_t comma = params.find(", ");
    std::string_view item = params.substr(0, comma);
    params = comma == std::string_view::npos ? std::string_view() : params.substr(comma + 2);
    if (item == "$self" || item == "$cls" || item == "$module") continue;
    if (item == "*") {
      keyword_only = true;
      continue;
    }
    if (item == "/") {
      // The receiver was skipped above and is not counted: "f($self, a, b, /, c)" gives 2.
      spec.positional_only = spec.positional.size();
      continue;
    }
    Param p;
    size_t eq = item.find('=');
    p.name = std::string(item.substr(0, eq));
    if (eq != std::string_view::npos) {
      p.has_default = true;
      p.default_none = item.substr(eq + 1) == "None";
    }
    if (keyword_only) {
      spec.keyword_only.push_back(std::move(p));
    } else {
      if (!p.has_default) {
        // Binding checks only the first required_positional entries, so the required parameters
        // must form an unbroken prefix. Keyword-only ones may come in any order.
        if (seen_default) panic("required parameter after a default in " + std::string(line));
        ++spec.required_positional;
      } else {
        seen_default = true;
      }
      spec.positional.push_back(std::move(p));
    }
  }
  // BoundArgs has kMaxParams fixed slots and indexes them unchecked; this limit keeps each
  // parameter index inside the array.
  if (spec.size() > kMaxParams) panic("too many parameters in " + std::string(line));
  return spec;
}

// ---------------------------------------------------------------------------

BoundArgs::~BoundArgs() {
  for (PyObject* v : values_) Py_XDECREF(v);
}

void BoundArgs::set(size_t i, PyObject* value) {
  // The new reference is taken before the old one is dropped, so setting the same object again
  // cannot free it in between.
  Py_XINCREF(value);
  Py_XDECREF(values_[i]);
  values_[i] = value;
}

PyErr BoundArgs::none_refused(size_t i, std::string_view type_name) const {
  return PyErr::type_error("'None' is not an instance of '" + std::string(type_name) + "'")
      .with_argument_note(spec_->param(i).name);
}

PyErr BoundArgs::missing(size_t i) const {
  // The binding step reports missing required arguments; a body reading an
  // optional one without a default is a bug.
  panic("argument '" + spec_->param(i).name + "' of " + spec_->full_name() + " read while absent");
}

namespace {

// 'a', 'b' and 'c'
std::string quoted_list(const std::vector<std::string_view>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += i + 1 == names.size() ? " and " : ", ";
    out += '\'';
    out += names[i];
    out += '\'';
  }
  return out;
}

PyErr missing_error(const ArgSpec& spec, const std::vector<std::string_view>& names, std::string_view kind) {
  std::string text = spec.full_name() + " missing " + std::to_string(names.size()) + " required " + std::string(kind) +
                     (names.size() == 1 ? " argument" : " arguments") + ": " + quoted_list(names);
  return PyErr::type_error(std::move(text));
}

}  // namespace

// Slots follow ArgSpec::param(): positional parameters first, keyword-only ones from npos on.
// Refusals are tested in a fixed order: too many positionals, bad keywords, missing positionals,
// missing keyword-only arguments.
PyResult<BoundArgs> bind_arguments(const ArgSpec& spec, PyObject* args, PyObject* kwargs) {
  BoundArgs bound(spec);
  Py_ssize_t given = args != nullptr ? PyTuple_Size(args) : 0;
  if (given < 0) return std::unexpected(PyErr::fetch());
  size_t npos = spec.positional.size();
  if (static_cast<size_t>(given) > npos) {
    const char* was = given == 1 ? "was" : "were";
    std::string text = spec.full_name() + " takes ";
    if (spec.required_positional != npos) {
      text += "from " + std::to_string(spec.required_positional) + " to " + std::to_string(npos);
    } else {
      text += std::to_string(npos);
    }
    text += " positional arguments but " + std::to_string(given) + " " + was + " given";
    return std::unexpected(PyErr::type_error(std::move(text)));
  }
  for (Py_ssize_t i = 0; i < given; ++i) bound.set(static_cast<size_t>(i), PyTuple_GetItem(args, i));

  if (kwargs != nullptr) {
    // Collected rather than refused at once, so that one message names them all. Another keyword
    // error met during the loop is reported instead.
    std::vector<std::string_view> positional_only_given;
    Py_ssize_t pos = 0;
    PyObject *key = nullptr, *value = nullptr;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      Py_ssize_t len = 0;
      const char* k = PyUnicode_Check(key) ? PyUnicode_AsUTF8AndSize(key, &len) : nullptr;
      if (k == nullptr) {
        // A key that is not a string leaves no exception set, while a string that cannot be
        // encoded as UTF-8 does; that one is passed on as it is.
        if (PyErr_Occurred()) return std::unexpected(PyErr::fetch());
        return std::unexpected(PyErr::type_error(spec.full_name() + " keywords must be strings"));
      }
      std::string_view name(k, static_cast<size_t>(len));
      size_t index = spec.size();
      for (size_t i = 0; i < spec.size(); ++i) {
        if (spec.param(i).name == name) {
          index = i;
          break;
        }
      }
      if (index == spec.size()) {
        return std::unexpected(
            PyErr::type_error(spec.full_name() + " got an unexpected keyword argument '" + std::string(name) + "'"));
      }
      if (index < spec.positional_only) {
        positional_only_given.push_back(spec.param(index).name);
        continue;
      }
      // The slot was already filled by position, as when f(a) is called as f(1, a=2).
      if (!bound.absent(index)) {
        return std::unexpected(
            PyErr::type_error(spec.full_name() + " got multiple values for argument '" + std::string(name) + "'"));
      }
      bound.set(index, value);
    }
    if (!positional_only_given.empty()) {
      return std::unexpected(PyErr::type_error(
          spec.full_name() +
          " got some positional-only arguments passed as keyword arguments: " + quoted_list(positional_only_given)));
    }
  }

  std::vector<std::string_view> missing;
  // Optional parameters may stay null after binding; bodies read them through get_or() or
  // get_opt().
  for (size_t i = 0; i < spec.required_positional; ++i) {
    if (bound.absent(i)) missing.push_back(spec.positional[i].name);
  }
  if (!missing.empty()) return std::unexpected(missing_error(spec, missing, "positional"));
  for (size_t i = 0; i < spec.keyword_only.size(); ++i) {
    if (!spec.keyword_only[i].has_default && bound.absent(npos + i)) missing.push_back(spec.keyword_only[i].name);
  }
  if (!missing.empty()) return std::unexpected(missing_error(spec, missing, "keyword"));
  return bound;
}

// ---------------------------------------------------------------------------

namespace py_runtime {

void undeclared_blocking() { panic("an entry that declares no blocking blocked on a runtime"); }

PyResult<std::shared_ptr<Runtime>> new_runtime(size_t workers, std::string_view what) {
  const auto failed = [&](const char* why) {
    return PyErr::runtime_error("failed to build " + std::string(what) + ": " + why);
  };
  // These failures become an ordinary RuntimeError; left uncaught, they would reach guarded() and
  // be raised as the panic exception.
  try {
    return std::make_shared<Runtime>(workers);
  } catch (const Panic& e) {
    // Worker threads that could not be started.
    return std::unexpected(failed(e.what()));
  } catch (const std::system_error& e) {
    return std::unexpected(failed(e.what()));
  }
}

}  // namespace py_runtime
}  // namespace kelvora
