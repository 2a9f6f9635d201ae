// Internal parts of the MCP client: JSON-RPC message decoding over raw bytes, the media type of
// an answer, and the incremental event-stream reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace tallyvet::mcpclient::internal {

// One member of a JSON object: the name (escapes decoded) and the raw bytes of its value.
struct Member {
  std::string name;
  std::string_view raw;
};

// The members of the JSON object raw, in order. Fails with a text saying what is wrong when raw
// is not exactly one JSON object or names a member twice.
std::expected<std::vector<Member>, std::string> ObjectMembers(std::string_view raw);

// The raw elements of the JSON array raw, in order; fails with a text when raw is not exactly one
// JSON array.
std::expected<std::vector<std::string_view>, std::string> ArrayElements(std::string_view raw);

// The member named name, or nullptr.
const Member* Find(const std::vector<Member>& members, std::string_view name);

// The value of a JSON string (raw with its quotes), or nullopt when raw is not a string.
std::optional<std::string> StringValue(std::string_view raw);

// A JSON-RPC 2.0 message as the client tells messages apart.
struct Message {
  enum class Kind { kRequest, kNotification, kResponse };
  Kind kind = Kind::kNotification;
  std::string method;                      // requests and notifications
  std::string_view id;                     // raw id of requests and responses
  std::optional<std::string_view> result;  // responses: exactly one of result and error
  std::optional<std::string_view> error;
};

// Decodes one JSON-RPC message (a single object; batches are not messages here). Fails with a
// text saying what is wrong.
std::expected<Message, std::string> DecodeMessage(std::string_view raw);

// Whether a raw JSON-RPC id is the integer id (written as plain decimal digits, as sent).
bool SameID(std::string_view raw, std::int64_t id);

// The media type of a Content-Type value: the part before the first ";", trimmed, lower case.
std::string MediaType(std::string_view contentType);

// Reads an event stream fed piece by piece, as the bytes arrive.
//
// Lines end at a line feed (a carriage return before it is dropped). A line starting with ":" is
// a comment; any other non-empty line must hold a colon: the field name is what precedes it and
// the value what follows, one leading space removed. A line without a colon makes the stream
// malformed (ErrProtocol) rather than being read as a field with an empty value, so that a
// damaged stream is not read as a different one. "data" lines are joined with "\n", "event"
// names the event, "id" sets the last event id (kept from event to event, as a reconnecting
// client sends it), "retry" made of digits only sets the reconnection time; every other field is
// ignored. An empty line ends the event: it is a message when its name is empty or "message" and
// its data is not empty (nor only white space); other events are skipped. At the end of the
// stream an unfinished line and event are taken as if the stream had ended them, and the reader
// is ready for the next stream of the same request (a resumption).
//
// An event whose own id was met before, in this stream or an earlier one, is a replay of what was
// already read and is skipped whole. Every other event is new, message or not (a priming event
// with a fresh id is new); TakeNewEvents counts them.
//
// Bounded: one event's data, and any single line, beyond maxData bytes (plus room for the field
// name on a line) fail with ErrTooLarge before more is kept.
class EventStream {
 public:
  // Called with each message's data; returns true to stop reading.
  using Handler = std::function<Result<bool>(std::string_view data)>;

  // what names the request in error texts ("tools/call").
  EventStream(std::size_t maxData, std::string what) : max_(maxData), what_(std::move(what)) {}

  // Reads the bytes; true when the handler asked to stop (the rest of the bytes are left).
  Result<bool> Feed(std::string_view bytes, const Handler& on);
  // The stream ended; true when the handler asked to stop.
  Result<bool> Finish(const Handler& on);

  // The last event id the streams gave, if any.
  const std::optional<std::string>& LastEventID() const { return lastID_; }
  // The last reconnection time the streams gave, in milliseconds.
  std::optional<std::int64_t> Retry() const { return retry_; }
  // The new events dispatched since the previous call.
  std::size_t TakeNewEvents() { return std::exchange(fresh_, 0); }

 private:
  Result<bool> line(std::string_view l, const Handler& on);
  Result<bool> dispatch(const Handler& on);

  std::size_t max_;
  std::string what_;
  std::string partial_;  // a line not yet ended
  std::string data_;
  bool hasData_ = false;
  std::string name_;
  std::optional<std::string> eventID_;  // the id field of the event being read
  std::optional<std::string> lastID_;
  std::optional<std::int64_t> retry_;
  std::set<std::string> seen_;  // the ids of the events read
  std::size_t fresh_ = 0;
};

}  // namespace tallyvet::mcpclient::internal
