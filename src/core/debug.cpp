#include "core/debug.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "core/utf8.h"

namespace kelvora {

namespace {

constexpr std::string_view kIndent = "    ";

void append_hex(std::string& out, uint64_t v) {
  char buf[20];
  auto r = std::to_chars(buf, buf + sizeof buf, v, 16);
  out.append(std::string_view(buf, static_cast<size_t>(r.ptr - buf)));
}

// Appends the escape of `cp` and returns true when it needs one; `quote` is
// the delimiter around it, escaped too.
bool append_escape(char32_t cp, char quote, std::string& out) {
  // Only the delimiter in use is escaped: a single quote stays as it is inside text, and a double
  // quote inside a character.
  if (cp == static_cast<char32_t>(quote)) {
    out += '\\';
    out += quote;
    return true;
  }
  switch (cp) {
    case '\\': out += "\\\\"; return true;
    case '\n': out += "\\n"; return true;
    case '\r': out += "\\r"; return true;
    case '\t': out += "\\t"; return true;
    case '\0': out += "\\0"; return true;
    default:
      if (cp < 0x20 || cp == 0x7f || (cp >= 0x80 && cp <= 0x9f)) {
        out += "\\u{";
        append_hex(out, cp);
        out += '}';
        return true;
      }
      return false;
  }
}

}  // namespace

void escape_debug_text(std::string_view text, std::string& out) {
  size_t i = 0;
  while (i < text.size()) {
    char32_t cp = 0;
    size_t n = utf8::decode(text, i, cp);
    if (n == 0) {
      // Not UTF-8: show the raw byte.
      out += "\\x";
      static constexpr char kHex[] = "0123456789abcdef";
      uint8_t byte = static_cast<uint8_t>(text[i]);
      out += kHex[byte >> 4];
      out += kHex[byte & 0xf];
      // Skips just the one bad byte, so decoding resumes at the next one and the loop still
      // advances.
      ++i;
      continue;
    }
    if (!append_escape(cp, '"', out)) out.append(text.substr(i, n));
    i += n;
  }
}

void escape_debug_char(char32_t cp, std::string& out) {
  if (!append_escape(cp, '\'', out)) utf8::append(cp, out);
}

std::string format_float_debug(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  char buf[64];
  double a = std::fabs(v);
  // Zero is tested apart because it lies below 1e-4 and would otherwise take the scientific form.
  if (a == 0.0 || (a >= 1e-4 && a < 1e16)) {
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    std::string s(buf, r.ptr);
    // Fixed form writes 1 as "1"; the suffix makes it "1.0", so it still reads as a float.
    if (s.find('.') == std::string::npos) s += ".0";
    return s;
  }
  // Shortest scientific form, exponent without '+' or leading zeros: 1e16, 1.5e-7.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(r.ptr - buf));
  size_t e = s.find('e');
  std::string out(s.substr(0, e));
  out += 'e';
  // to_chars writes at least two exponent digits, so 1.5e-07 is trimmed to 1.5e-7 below; the last
  // digit is always kept.
  std::string_view exp = s.substr(e + 1);
  if (!exp.empty() && exp[0] == '-') {
    out += '-';
    exp.remove_prefix(1);
  } else if (!exp.empty() && exp[0] == '+') {
    exp.remove_prefix(1);
  }
  while (exp.size() > 1 && exp[0] == '0') exp.remove_prefix(1);
  out.append(exp);
  return out;
}

bool Formatter::write(std::string_view text) {
  // Failure is sticky: the builders ignore the result of write, and after one failed sink write
  // nothing more is sent.
  if (failed_) return false;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    size_t len = nl == std::string_view::npos ? text.size() : nl + 1;
    std::string_view piece = text.substr(0, len);
    // Indentation waits until text follows a newline, so a closing brace written after indent_ has
    // dropped gets the outer level.
    if (on_newline_) {
      for (int i = 0; i < indent_; ++i) {
        if (!sink_->write(kIndent)) {
          failed_ = true;
          return false;
        }
      }
    }
    on_newline_ = piece.back() == '\n';
    if (!sink_->write(piece)) {
      failed_ = true;
      return false;
    }
    text.remove_prefix(len);
  }
  return true;
}

void Formatter::write_text_quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  escape_debug_text(text, out);
  out += '"';
  write(out);
}

void Formatter::write_unsigned(unsigned __int128 v) {
  // The longest output is 39 digits, for 2^128 - 1 in decimal, so 48 bytes suffice.
  char buf[48];
  char* end = buf + sizeof buf;
  char* p = end;
  unsigned base = options_.hex == DebugHex::None ? 10 : 16;
  const char* digits = options_.hex == DebugHex::Upper ? "0123456789ABCDEF" : "0123456789abcdef";
  // The body runs at least once, so zero prints as "0".
  do {
    *--p = digits[static_cast<unsigned>(v % base)];
    v /= base;
  } while (v != 0);
  write(std::string_view(p, static_cast<size_t>(end - p)));
}

void Formatter::write_signed(__int128 v) {
  if (v < 0) {
    if (options_.hex != DebugHex::None) {
      // Hexadecimal renders the two's complement bits, as the width of a
      // 64-bit value when it fits there.
      if (v >= INT64_MIN) {
        // Here -1 prints as sixteen f digits rather than thirty-two.
        write_unsigned(static_cast<uint64_t>(static_cast<int64_t>(v)));
      } else {
        write_unsigned(static_cast<unsigned __int128>(v));
      }
      return;
    }
    write("-");
    // Converting before negating keeps the lowest value, -2^127, from overflowing a signed type.
    write_unsigned(-static_cast<unsigned __int128>(v));
    return;
  }
  write_unsigned(static_cast<unsigned __int128>(v));
}

void Formatter::write_float(double v) { write(format_float_debug(v)); }

DebugStruct Formatter::debug_struct(std::string_view name) {
  write(name);
  return DebugStruct(*this);
}

DebugTuple Formatter::debug_tuple(std::string_view name) {
  write(name);
  return DebugTuple(*this, name.empty());
}

DebugList Formatter::debug_list() {
  write("[");
  return DebugList(*this);
}

void DebugStruct::begin_field(std::string_view name) {
  if (f_->alternate()) {
    if (!has_fields_) f_->write(" {\n");
    // Raised after the opening line, so the field name and any nested lines are indented one level
    // deeper.
    ++f_->indent_;
  } else {
    f_->write(has_fields_ ? ", " : " { ");
  }
  f_->write(name);
  f_->write(": ");
}

void DebugStruct::end_field() {
  if (f_->alternate()) {
    f_->write(",\n");
    --f_->indent_;
  }
  has_fields_ = true;
}

void DebugStruct::finish() {
  // Without fields no brace was opened, so the bare name written by debug_struct is the whole
  // output.
  if (!has_fields_) return;
  f_->write(f_->alternate() ? "}" : " }");
}

void DebugTuple::begin_field() {
  if (f_->alternate()) {
    if (fields_ == 0) f_->write("(\n");
    ++f_->indent_;
  } else {
    f_->write(fields_ == 0 ? "(" : ", ");
  }
}

void DebugTuple::end_field() {
  if (f_->alternate()) {
    f_->write(",\n");
    --f_->indent_;
  }
  ++fields_;
}

void DebugTuple::finish() {
  if (fields_ == 0) {
    if (empty_name_) f_->write("()");
    return;
  }
  // A single unnamed field prints as "(5,)", which sets it apart from a parenthesised value; in
  // alternate mode end_field has already written the comma.
  if (fields_ == 1 && empty_name_ && !f_->alternate()) f_->write(",");
  f_->write(")");
}

void DebugList::begin_entry() {
  if (f_->alternate()) {
    if (!has_entries_) f_->write("\n");
    ++f_->indent_;
  } else if (has_entries_) {
    f_->write(", ");
  }
}

void DebugList::end_entry() {
  if (f_->alternate()) {
    f_->write(",\n");
    --f_->indent_;
  }
  has_entries_ = true;
}

// The newline comes from the first begin_entry, so an empty list prints "[]" in both modes.
void DebugList::finish() { f_->write("]"); }

}  // namespace kelvora
