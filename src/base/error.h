// Error values: immutable, cheap to copy, with wrapped causes and an optional typed payload.
//
// Sentinels are distinct Error values compared by identity (`Is`), never by text. Wrapping keeps
// the cause matchable and builds the conventional texts: Wrap(ErrX, "detail") reads
// "<ErrX text>: detail"; Join(a, b) reads "<a>: <b>" and keeps both sides matchable.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

namespace tallyvet {

class Error {
 public:
  // A new error with its own identity. Use it for sentinels and for leaf errors.
  static Error New(std::string text);
  // An error with the given full text wrapping the given causes.
  static Error Make(std::string text, std::vector<Error> causes);
  // An error carrying a typed payload (found later by As<T>), with the given text and causes.
  template <class T>
  static Error WithPayload(T payload, std::string text, std::vector<Error> causes = {});

  const std::string& Text() const noexcept { return node_->text; }
  const char* what() const noexcept { return node_->text.c_str(); }
  const std::vector<Error>& Causes() const noexcept { return node_->causes; }

  // Identity: the same error value (copies share identity).
  bool SameAs(const Error& other) const noexcept { return node_ == other.node_; }

  template <class T>
  const T* Payload() const noexcept {
    if (node_->payload_type == nullptr || *node_->payload_type != typeid(T)) return nullptr;
    return static_cast<const T*>(node_->payload.get());
  }

 private:
  struct Node {
    std::string text;
    std::vector<Error> causes;
    std::shared_ptr<const void> payload;
    const std::type_info* payload_type = nullptr;
  };
  explicit Error(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  std::shared_ptr<const Node> node_;
};

template <class T>
Error Error::WithPayload(T payload, std::string text, std::vector<Error> causes) {
  auto n = std::make_shared<Node>();
  n->text = std::move(text);
  n->causes = std::move(causes);
  n->payload = std::make_shared<const T>(std::move(payload));
  n->payload_type = &typeid(T);
  return Error(std::move(n));
}

// "<cause>: <detail>", wrapping cause.
Error Wrap(const Error& cause, std::string_view detail);
// "<a>: <b>", wrapping both.
Error Join(const Error& a, const Error& b);
// "<prefix>: <cause>", wrapping cause (the "prefix: %w" form).
Error Prefix(std::string_view prefix, const Error& cause);

// Whether target occurs anywhere in err's cause tree (by identity).
bool Is(const Error& err, const Error& target) noexcept;

// The first payload of type T found depth first in err's cause tree, or nullptr.
template <class T>
const T* As(const Error& err) noexcept {
  if (const T* p = err.Payload<T>()) return p;
  for (const Error& c : err.Causes()) {
    if (const T* p = As<T>(c)) return p;
  }
  return nullptr;
}

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline Status Ok() { return {}; }

}  // namespace tallyvet
