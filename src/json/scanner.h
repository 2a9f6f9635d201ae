// A strict JSON (RFC 8259) token scanner over raw bytes.
//
// The scanner reads one document token by token without building a tree: number literals are
// kept as their text, every token carries its byte offsets into the input, and a closing bracket
// tells where its container began, so raw sub-documents can be cut out of the input unchanged.
// It checks the whole grammar (including UTF-8 and escapes in strings) and that nothing but white
// space follows the document. It never reads outside the input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tallyvet::json {

enum class Kind : uint8_t {
  kBeginObject,
  kEndObject,
  kBeginArray,
  kEndArray,
  kKey,     // a member name (text with its quotes)
  kString,  // a string value (text with its quotes)
  kNumber,  // the literal text of a number
  kTrue,
  kFalse,
  kNull,
  kEnd,  // the document ended (returned once, after the top-level value)
};

struct Token {
  Kind kind = Kind::kEnd;
  size_t offset = 0;     // byte offset of the token's first byte
  size_t length = 0;     // bytes of the token: quotes included for strings, 1 for brackets
  size_t start = 0;      // for kEndObject/kEndArray: offset of the opening bracket; else == offset
  size_t depth = 0;      // containers open around the token (0 for the top-level value)
  bool escaped = false;  // kKey/kString: the text holds backslash escapes

  size_t end() const { return offset + length; }
};

class Scanner {
 public:
  explicit Scanner(std::string_view data) : data_(data) {}

  // Reads the next token into t. Returns false once the document has ended (after kEnd was
  // returned) or on a syntax error; Failed() tells which.
  bool Next(Token& t);

  bool Failed() const { return !error_.empty(); }
  // "offset N: what was wrong", empty when there is no error.
  const std::string& ErrorText() const { return error_; }

  // The bytes of a token; for kEndObject/kEndArray the whole container from its opening bracket.
  std::string_view Text(const Token& t) const {
    return t.kind == Kind::kEndObject || t.kind == Kind::kEndArray
               ? data_.substr(t.start, t.end() - t.start)
               : data_.substr(t.offset, t.length);
  }

  // After a value's first token: reads through the rest of the value and returns its raw bytes.
  std::optional<std::string_view> SkipValue(const Token& first);

  std::string_view Data() const { return data_; }
  // Containers currently open.
  size_t Depth() const { return stack_.size(); }

 private:
  enum class State : uint8_t {
    kValue,
    kValueOrClose,
    kKey,
    kKeyOrClose,
    kCommaOrClose,
    kDone,
    kOver
  };

  bool Fail(size_t at, const char* what);
  bool Value(Token& t);
  bool ScanString(Token& t);
  bool ScanNumber(Token& t);
  bool ScanLiteral(Token& t, std::string_view word, Kind kind);
  void AfterValue();
  void SkipSpace() {
    while (pos_ < data_.size()) {
      char c = data_[pos_];
      if (c != ' ' && c != '\n' && c != '\r' && c != '\t') break;
      ++pos_;
    }
  }

  std::string_view data_;
  size_t pos_ = 0;
  State state_ = State::kValue;
  struct Open {
    size_t start;
    bool object;
  };
  std::vector<Open> stack_;
  std::string error_;
};

// The value of a kKey or kString token's text (with its quotes), escapes decoded.
Result<std::string> Unescape(std::string_view quoted);

// Checks that data is exactly one JSON document.
Status Validate(std::string_view data);

// The raw bytes of the value of member `name` of the top-level object of doc; nullopt when the
// document is an object without that member. Not an object, or malformed: an error.
Result<std::optional<std::string_view>> RawMember(std::string_view doc, std::string_view name);

}  // namespace tallyvet::json
