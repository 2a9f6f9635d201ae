#include <algorithm>
#include <cstring>

#include "platform/egress/internal.h"

namespace tallyvet::egress {

// ---- Headers ---------------------------------------------------------------------------------

void Headers::Add(std::string_view name, std::string_view value) {
  map_[CanonicalHeaderKey(name)].emplace_back(value);
}

void Headers::Set(std::string_view name, std::string_view value) {
  map_[CanonicalHeaderKey(name)] = {std::string(value)};
}

void Headers::Del(std::string_view name) { map_.erase(CanonicalHeaderKey(name)); }

bool Headers::Has(std::string_view name) const {
  return map_.find(CanonicalHeaderKey(name)) != map_.end();
}

std::string Headers::Get(std::string_view name) const {
  auto it = map_.find(CanonicalHeaderKey(name));
  if (it == map_.end() || it->second.empty()) return {};
  return it->second.front();
}

std::span<const std::string> Headers::Values(std::string_view name) const {
  auto it = map_.find(CanonicalHeaderKey(name));
  if (it == map_.end()) return {};
  return it->second;
}

// ---- Body readers ----------------------------------------------------------------------------

Status BodyReader::ReadAll(std::string& out) {
  char buf[16384];
  for (;;) {
    auto n = Read(buf);
    if (!n) return Fail(n.error());
    if (*n == 0) return Ok();
    out.append(buf, *n);
  }
}

Result<std::string> BodyReader::ReadAll() {
  std::string out;
  if (auto st = ReadAll(out); !st) return Fail(st.error());
  return out;
}

namespace {

class stringBody : public BodyReader {
 public:
  explicit stringBody(std::string data) : data_(std::move(data)) {}
  Result<std::size_t> Read(std::span<char> buf) override {
    if (closed_) return Fail(Error::New("egress: read on closed body"));
    const std::size_t n = std::min(buf.size(), data_.size() - off_);
    std::memcpy(buf.data(), data_.data() + off_, n);
    off_ += n;
    return n;
  }
  void Close() override { closed_ = true; }

 private:
  std::string data_;
  std::size_t off_ = 0;
  bool closed_ = false;
};

}  // namespace

std::unique_ptr<BodyReader> StringBody(std::string data) {
  return std::make_unique<stringBody>(std::move(data));
}

cappedBody::cappedBody(std::unique_ptr<BodyReader> body, std::int64_t cap, bool declaredTooLarge)
    : body_(std::move(body)), remaining_(cap), declaredTooLarge_(declaredTooLarge) {}

Result<std::size_t> cappedBody::Read(std::span<char> buf) {
  if (exceeded_ || declaredTooLarge_) {
    exceeded_ = true;
    return Fail(ErrBodyTooLarge);
  }
  if (buf.empty()) return std::size_t{0};
  // Never ask for more than one byte past the cap.
  const auto room = static_cast<std::uint64_t>(remaining_);
  std::span<char> into = buf;
  if (buf.size() > room) {
    into = buf.first(static_cast<std::size_t>(room) + 1);
  }
  auto n = body_->Read(into);
  if (!n) return n;
  if (*n <= room) {
    remaining_ -= static_cast<std::int64_t>(*n);
    return n;
  }
  // More arrived than fits: deliver what fits now; this and every later read past it fails.
  exceeded_ = true;
  const auto fit = static_cast<std::size_t>(room);
  remaining_ = 0;
  if (fit == 0) return Fail(ErrBodyTooLarge);
  return fit;
}

}  // namespace tallyvet::egress
