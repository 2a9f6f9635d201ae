// A scripted round-tripper for the MCP session tests: it records every request, answers each
// with the next scripted answer, and delivers answer bodies in chosen pieces, then ends, repeats
// a piece forever, or blocks until the request's context ends.
#pragma once

#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "platform/egress/egress.h"

namespace tallyvet::mcpclient::testing {

struct Answer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> header{};
  std::vector<std::string> pieces{};  // the body: each read returns at most one piece
  std::string forever{};              // after the pieces, this piece again and again
  bool hang = false;                  // after the pieces, nothing more until the context ends
  std::optional<Error> readErr{};     // after the pieces, reads fail with it
  std::int64_t contentLength = -1;
  std::optional<Error> err{};  // Do fails with it
};

// What happened to one answer body.
struct BodyLog {
  std::size_t reads = 0;
  std::size_t delivered = 0;  // bytes handed out
  bool blocked = false;       // a read waited on the context
  bool closed = false;
};

class FakeBody : public egress::BodyReader {
 public:
  FakeBody(Context ctx, Answer a, std::shared_ptr<BodyLog> log)
      : ctx_(std::move(ctx)),
        a_(std::move(a)),
        log_(std::move(log)),
        pieces_(a_.pieces.begin(), a_.pieces.end()) {}

  Result<std::size_t> Read(std::span<char> buf) override {
    ++log_->reads;
    if (log_->closed) return Fail(Error::New("fake: read after close"));
    if (auto e = ctx_.Err()) return Fail(*e);
    while (!pieces_.empty() && offset_ == pieces_.front().size()) {
      pieces_.pop_front();
      offset_ = 0;
    }
    if (pieces_.empty() && !a_.forever.empty()) pieces_.push_back(a_.forever);
    if (!pieces_.empty()) {
      const std::string& p = pieces_.front();
      std::size_t n = std::min(buf.size(), p.size() - offset_);
      std::memcpy(buf.data(), p.data() + offset_, n);
      offset_ += n;
      log_->delivered += n;
      return n;
    }
    if (a_.readErr) return Fail(*a_.readErr);
    if (a_.hang) {
      log_->blocked = true;
      if (auto e = ctx_.WaitFor(std::chrono::seconds(30))) return Fail(*e);
      return Fail(Error::New("fake: the test's context never ended"));
    }
    return std::size_t{0};
  }
  void Close() override { log_->closed = true; }

 private:
  Context ctx_;
  Answer a_;
  std::shared_ptr<BodyLog> log_;
  std::deque<std::string> pieces_;
  std::size_t offset_ = 0;  // bytes of the first piece already handed out
};

class FakeHTTP : public egress::Client {
 public:
  void Push(Answer a) { script_.push_back(std::move(a)); }

  Result<egress::Response> Do(const Context& ctx, const egress::Request& req) const override {
    requests.push_back(req);
    if (script_.empty()) return Fail(Error::New("fake: no answer scripted for " + req.Method));
    Answer a = std::move(script_.front());
    script_.pop_front();
    if (a.err) return Fail(*a.err);
    egress::Response r;
    r.Status = a.status;
    r.Protocol = "HTTP/1.1";
    r.ContentLength = a.contentLength;
    for (const auto& [k, v] : a.header) r.Header.Add(k, v);
    auto log = std::make_shared<BodyLog>();
    bodies.push_back(log);
    r.Body = std::make_unique<FakeBody>(ctx, std::move(a), std::move(log));
    return r;
  }

  std::size_t Unused() const { return script_.size(); }

  mutable std::vector<egress::Request> requests;
  mutable std::vector<std::shared_ptr<BodyLog>> bodies;

 private:
  mutable std::deque<Answer> script_;
};

inline Answer JSON(std::string body, int status = 200) {
  return Answer{.status = status,
                .header = {{"Content-Type", "application/json"}},
                .pieces = {std::move(body)}};
}

inline Answer Stream(std::vector<std::string> pieces) {
  return Answer{.status = 200,
                .header = {{"Content-Type", "text/event-stream"}},
                .pieces = std::move(pieces)};
}

inline Answer Accepted() { return Answer{.status = 202}; }

}  // namespace tallyvet::mcpclient::testing
