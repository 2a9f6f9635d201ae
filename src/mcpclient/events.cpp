// The incremental event-stream reader.
#include <algorithm>
#include <charconv>

#include "base/text.h"
#include "mcpclient/internal.h"
#include "mcpclient/mcpclient.h"

namespace tallyvet::mcpclient::internal {

namespace {

// Room on a line for the field name, the colon, the space and a carriage return.
constexpr std::size_t kLineSlack = 16;

}  // namespace

// Splits the bytes at line feeds and hands each whole line to line(). An unfinished tail waits in
// partial_, so a line may be cut at any byte between two calls.
Result<bool> EventStream::Feed(std::string_view bytes, const Handler& on) {
  while (!bytes.empty()) {
    std::size_t nl = bytes.find('\n');
    std::string_view piece = nl == std::string_view::npos ? bytes : bytes.substr(0, nl);
    // Checked before anything is appended, so partial_ stays bounded even if no line feed ever
    // comes. With max_ at 100, a line of 116 bytes passes and one of 117 fails.
    if (partial_.size() + piece.size() > max_ + kLineSlack) {
      return Fail(Wrap(ErrTooLarge, what_ + ": a line of the event stream longer than " +
                                        std::to_string(max_) + " bytes"));
    }
    if (nl == std::string_view::npos) {
      partial_.append(bytes);
      return false;
    }
    bytes.remove_prefix(nl + 1);
    Result<bool> stop = false;
    if (partial_.empty()) {
      stop = line(piece, on);
    } else {
      std::string l = std::move(partial_);
      partial_.clear();
      l.append(piece);
      stop = line(l, on);
    }
    if (!stop || *stop) return stop;
  }
  return false;
}

Result<bool> EventStream::Finish(const Handler& on) {
  if (!partial_.empty()) {
    std::string l = std::move(partial_);
    partial_.clear();
    auto stop = line(l, on);
    if (!stop || *stop) return stop;
  }
  // The blank line that would end the last event may be missing, so the event is dispatched here.
  // This empties the per-event fields, while seen_, lastID_, retry_ and fresh_ carry over to a
  // resumed stream.
  return dispatch(on);
}

Result<bool> EventStream::line(std::string_view l, const Handler& on) {
  if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
  if (l.empty()) return dispatch(on);
  if (l.front() == ':') return false;  // a comment
  std::size_t colon = l.find(':');
  if (colon == std::string_view::npos) {
    return Fail(Wrap(ErrProtocol,
                     what_ + ": a malformed line in the event stream (a line without a colon)"));
  }
  std::string_view field = l.substr(0, colon);
  std::string_view value = l.substr(colon + 1);
  if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  if (field == "data") {
    // The joining line feed counts too: "ab" held and "cde" arriving give 2 + 1 + 3 = 6. hasData_
    // decides, not data_.empty(), because an empty first data line must still be joined to the
    // next.
    std::size_t grown = data_.size() + (hasData_ ? 1 : 0) + value.size();
    if (grown > max_) {
      return Fail(Wrap(ErrTooLarge, what_ + ": an event whose data is longer than " +
                                        std::to_string(max_) + " bytes"));
    }
    if (hasData_) data_.push_back('\n');
    data_.append(value);
    hasData_ = true;
  } else if (field == "event") {
    name_ = std::string(TrimASCIISpace(value));
  } else if (field == "id") {
    if (value.find('\0') == std::string_view::npos) eventID_ = std::string(value);
  } else if (field == "retry") {
    // Digits only; a value no 64 bits hold is ignored like any other that is not a number.
    std::int64_t ms = 0;
    bool digits = !value.empty() && std::all_of(value.begin(), value.end(),
                                                [](char c) { return c >= '0' && c <= '9'; });
    if (digits &&
        std::from_chars(value.data(), value.data() + value.size(), ms).ec == std::errc()) {
      retry_ = ms;
    }
  }
  return false;
}

Result<bool> EventStream::dispatch(const Handler& on) {
  // The event's fields are emptied before any return, so a replay, a skipped event or a failing
  // handler leaves nothing behind for the next event.
  std::string data = std::move(data_);
  std::string name = std::move(name_);
  std::optional<std::string> id = std::move(eventID_);
  data_.clear();
  name_.clear();
  eventID_.reset();
  bool any = hasData_ || id || !name.empty();
  hasData_ = false;
  if (id) {
    // Set even for a replay. An empty id replaces the last one as well but never enters seen_, so
    // events with an empty id are not taken for replays of each other.
    lastID_ = *id;
    if (!id->empty() && !seen_.insert(*id).second) return false;  // a replay of an event read
  }
  if (!any) return false;
  // Counted ahead of the name and data filters, so an event that reaches no handler still shows
  // that the stream moved on.
  ++fresh_;
  if (name != "" && name != "message") return false;
  if (TrimASCIISpace(data).empty()) return false;  // no message: a priming or keep-alive event
  return on(data);
}

}  // namespace tallyvet::mcpclient::internal
