#include "json/writer.h"

#include <charconv>

#include "base/hex.h"
#include "base/text.h"

namespace tallyvet::json {

namespace {

// Bytes written as they are: printable ASCII other than the quote, the backslash and the three
// characters kept out of documents that may end up in HTML.
constexpr bool plain(unsigned char b) {
  return b >= 0x20 && b < 0x80 && b != '"' && b != '\\' && b != '<' && b != '>' && b != '&';
}

}  // namespace

bool AppendString(std::string& out, std::string_view s) {
  bool wellFormed = true;
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t run = i;
    while (run < s.size() && plain(static_cast<unsigned char>(s[run]))) ++run;
    out.append(s.substr(i, run - i));
    i = run;
    if (i == s.size()) break;
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: out += "\\u00"; AppendHexLower(out, b);
      }
      ++i;
      continue;
    }
    std::size_t next = i;
    const std::int32_t code = NextCodePoint(s, next);
    if (code < 0) {
      out += "\\ufffd";
      wellFormed = false;
      ++i;
      continue;
    }
    if (code == 0x2028) {
      out += "\\u2028";
    } else if (code == 0x2029) {
      out += "\\u2029";
    } else {
      out.append(s.substr(i, next - i));
    }
    i = next;
  }
  out += '"';
  return wellFormed;
}

void Writer::key(std::string_view k) {
  element();
  lossless_ = AppendString(out_, k) && lossless_;
  out_ += indent_ ? ": " : ":";
  afterKey_ = true;
}

void Writer::string(std::string_view v) {
  value();
  lossless_ = AppendString(out_, v) && lossless_;
}

void Writer::integer(std::int64_t v) {
  value();
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void Writer::boolean(bool v) {
  value();
  out_ += v ? "true" : "false";
}

void Writer::null() {
  value();
  out_ += "null";
}

void Writer::open(char c) {
  value();
  out_ += c;
  firsts_.push_back(true);
}

void Writer::close(char c) {
  const bool empty = firsts_.back();
  firsts_.pop_back();
  if (!empty) newline();
  out_ += c;
}

// Before a member or an array element: the separator and the line break.
void Writer::element() {
  if (!firsts_.back()) out_ += ',';
  firsts_.back() = false;
  newline();
}

// Before any value: a member's value follows its key; anything else is an array element or the
// top-level value.
void Writer::value() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!firsts_.empty()) element();
}

void Writer::newline() {
  if (!indent_) return;
  out_ += '\n';
  out_.append(2 * firsts_.size(), ' ');
}

}  // namespace tallyvet::json
