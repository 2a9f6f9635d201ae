// A JSON (RFC 8259) writer, token by token, compact or indented by two spaces per level.
//
// Strings are written with the escapes every document of this program uses: the two-character
// forms for '"', '\\' and the usual control characters, \u00XX for the other control characters
// and for '<', '>' and '&', \u2028 and \u2029, and every other character as its UTF-8 bytes. A
// byte that is not part of well-formed UTF-8 is written as \ufffd, one for each such byte.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tallyvet::json {

// Appends s as a JSON string literal. Returns false when s was not well-formed UTF-8 (and so was
// written with replacement characters).
bool AppendString(std::string& out, std::string_view s);

class Writer {
 public:
  explicit Writer(bool indent = false) : indent_(indent) {}

  void beginObject() { open('{'); }
  void endObject() { close('}'); }
  void beginArray() { open('['); }
  void endArray() { close(']'); }

  void key(std::string_view k);
  void string(std::string_view v);
  void integer(std::int64_t v);
  void boolean(bool v);
  void null();

  // Whether every text so far was well-formed UTF-8, so that the document says what was given.
  bool lossless() const { return lossless_; }
  std::string take() { return std::move(out_); }

 private:
  void open(char c);
  void close(char c);
  void element();
  void value();
  void newline();

  bool indent_;
  bool afterKey_ = false;
  bool lossless_ = true;
  std::vector<bool> firsts_;
  std::string out_;
};

}  // namespace tallyvet::json
