/*
 * Implements the header map and the readers that HTTP bodies are pulled through. Header methods
 * bring a name to canonical form before they touch the map, so valid names match whatever their
 * letter case. Body readers form a chain: gzipReader and cappedBody each own an inner reader and
 * draw from it, while stringBody serves text from memory. A read of zero bytes into a non-empty
 * buffer means the end of the body, and ReadAll relies on that to stop.
 */
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

#include "base/text.h"
#include "platform/egress/internal.h"

namespace tallyvet::egress {

// ---- Headers ---------------------------------------------------------------------------------

namespace {

// Whether name is written as CanonicalHeaderKey writes it (a name that is not valid stays as
// written, so it is too).
bool canonicalAlready(std::string_view name) {
  if (!validHeaderName(name)) return true;
  bool upper = true;
  for (char c : name) {
    // Upper case is expected at the start and after each hyphen, lower case elsewhere:
    // "Content-Type" passes, "content-type" fails at its first letter.
    if (c != (upper ? UpperASCII(c) : LowerASCII(c))) return false;
    upper = c == '-';
  }
  return true;
}

// Calls f with the canonical form of name, made only when name is not written that way.
template <class F>
decltype(auto) withKey(std::string_view name, F&& f) {
  if (canonicalAlready(name)) return f(name);
  // This string is gone once withKey returns, so f must not return a view of its argument; a
  // result may refer to the map's values instead.
  const std::string key = CanonicalHeaderKey(name);
  return f(std::string_view(key));
}

}  // namespace

void Headers::Add(std::string_view name, std::string_view value) {
  withKey(name, [&](std::string_view key) {
    auto it = map_.find(key);
    if (it == map_.end()) it = map_.emplace(std::string(key), Map::mapped_type()).first;
    it->second.emplace_back(value);
  });
}

void Headers::Set(std::string_view name, std::string_view value) {
  withKey(name, [&](std::string_view key) {
    auto it = map_.find(key);
    if (it == map_.end()) {
      map_.emplace(std::string(key), Map::mapped_type{std::string(value)});
      return;
    }
    it->second.assign(1, std::string(value));
  });
}

void Headers::Del(std::string_view name) {
  withKey(name, [&](std::string_view key) {
    if (auto it = map_.find(key); it != map_.end()) map_.erase(it);
  });
}

bool Headers::Has(std::string_view name) const {
  return withKey(name, [&](std::string_view key) { return map_.find(key) != map_.end(); });
}

std::string Headers::Get(std::string_view name) const {
  return withKey(name, [&](std::string_view key) -> std::string {
    auto it = map_.find(key);
    if (it == map_.end() || it->second.empty()) return {};
    return it->second.front();
  });
}

// The span refers to the strings held in the map, so it must not be used after the name's values
// are changed or deleted.
std::span<const std::string> Headers::Values(std::string_view name) const {
  return withKey(name, [&](std::string_view key) -> std::span<const std::string> {
    auto it = map_.find(key);
    if (it == map_.end()) return {};
    return it->second;
  });
}

// ---- Body readers ----------------------------------------------------------------------------

Status BodyReader::ReadAll(std::string& out) {
  char buf[16384];
  for (;;) {
    auto n = Read(buf);
    // Bytes read before the failure stay in out, which is only appended to.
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
    // At the end of the data n is 0, which callers take as the end of the body.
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

// Decodes a gzip body as it is read, including several members in a row. The first failure is kept
// in failure_ and returned by all later reads, so a broken stream cannot resume.
class gzipReader : public BodyReader {
 public:
  gzipReader(std::unique_ptr<BodyReader> body, std::string prefix)
      : body_(std::move(body)), prefix_(std::move(prefix)) {
    // 16 + the largest window: the gzip wrapper only.
    ready_ = inflateInit2(&zs_, 16 + MAX_WBITS) == Z_OK;
  }
  ~gzipReader() override {
    if (ready_) inflateEnd(&zs_);
  }

  Result<std::size_t> Read(std::span<char> buf) override {
    if (failure_) return Fail(*failure_);
    if (!ready_) return fail("cannot start the gzip decoder");
    // With no room for output inflate could make no progress, and the loop below might never end.
    if (buf.empty()) return std::size_t{0};
    // Loops until there is output, the end or a failure: input such as a gzip header yields no
    // bytes, and returning zero then would look like the end.
    for (;;) {
      // Refills only once inflate has used up in_, because next_in points into that buffer.
      if (zs_.avail_in == 0 && !inputEnded_) {
        auto n = body_->Read(in_);
        if (!n) {
          failure_ = n.error();
          return Fail(*failure_);
        }
        if (*n == 0) inputEnded_ = true;
        sawInput_ = sawInput_ || *n > 0;
        zs_.next_in = reinterpret_cast<Bytef*>(in_.data());
        zs_.avail_in = static_cast<uInt>(*n);
      }
      if (streamEnded_) {
        // A member may end exactly where a chunk does, so only the inner reader's end proves that
        // no other member follows.
        if (zs_.avail_in == 0) {
          if (inputEnded_) return std::size_t{0};
          continue;
        }
        // Another gzip member follows the one that ended.
        inflateReset(&zs_);
        streamEnded_ = false;
      }
      if (zs_.avail_in == 0 && inputEnded_) {
        // A body without a single byte is accepted as empty; one that stops inside a member is an
        // error.
        if (!sawInput_) return std::size_t{0};  // an empty body
        return fail("the gzip body ends early");
      }
      zs_.next_out = reinterpret_cast<Bytef*>(buf.data());
      // zlib counts in uInt, which can be narrower than size_t, so one call is offered at most 1
      // GiB.
      zs_.avail_out = static_cast<uInt>(std::min<std::size_t>(buf.size(), 1u << 30));
      const uInt before = zs_.avail_out;
      // Z_BUF_ERROR only means that no progress was possible with this input; the next pass
      // fetches more.
      const int rc = inflate(&zs_, Z_NO_FLUSH);
      if (rc == Z_STREAM_END) {
        streamEnded_ = true;
      } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
        return fail(std::string("the gzip body does not decode") +
                    (zs_.msg != nullptr ? std::string(": ") + zs_.msg : std::string()));
      }
      // Output made by the call that ended a member is still returned here; streamEnded_ is acted
      // on in the next pass or read.
      const std::size_t produced = before - zs_.avail_out;
      if (produced > 0) return produced;
    }
  }

  void Close() override { body_->Close(); }

 private:
  std::unexpected<Error> fail(const std::string& what) {
    failure_ = Error::Make(prefix_ + "connection failed: " + what, {ErrConnection});
    return Fail(*failure_);
  }

  std::unique_ptr<BodyReader> body_;
  std::string prefix_;
  z_stream zs_{};
  bool ready_ = false;
  bool inputEnded_ = false;
  bool sawInput_ = false;
  bool streamEnded_ = false;
  std::optional<Error> failure_;
  std::array<char, 16384> in_{};
};

}  // namespace

bool gzipEncoded(const Headers& header) {
  std::span<const std::string> values = header.Values("Content-Encoding");
  // Only a single coding counts: two header values, or one value "gzip, br", give false, while "
  // GZIP " gives true.
  if (values.size() != 1) return false;
  std::string_view v = values.front();
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  std::string lower(v);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower == "gzip" || lower == "x-gzip";
}

std::unique_ptr<BodyReader> gunzipBody(std::unique_ptr<BodyReader> body, std::string prefix) {
  return std::make_unique<gzipReader>(std::move(body), std::move(prefix));
}

std::unique_ptr<BodyReader> StringBody(std::string data) {
  return std::make_unique<stringBody>(std::move(data));
}

cappedBody::cappedBody(std::unique_ptr<BodyReader> body, std::int64_t cap, bool declaredTooLarge)
    : body_(std::move(body)), remaining_(cap), declaredTooLarge_(declaredTooLarge) {}

Result<std::size_t> cappedBody::Read(std::span<char> buf) {
  // A body declared too large fails on its first read, without touching the inner reader.
  if (exceeded_ || declaredTooLarge_) {
    exceeded_ = true;
    return Fail(ErrBodyTooLarge);
  }
  if (buf.empty()) return std::size_t{0};
  // Never ask for more than one byte past the cap.
  const auto room = static_cast<std::uint64_t>(remaining_);
  std::span<char> into = buf;
  // The extra byte tells a body that just fits from one that is too long. With 10 left and a large
  // buffer, 11 are requested: 10 arriving leaves remaining_ at 0, while 11 delivers 10 and makes
  // the next read fail.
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
  // Nothing fits any more, and returning zero would pass for a normal end, so the error is due
  // now.
  if (fit == 0) return Fail(ErrBodyTooLarge);
  return fit;
}

}  // namespace tallyvet::egress
