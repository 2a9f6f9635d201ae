// The client's side of call records: building an attempt's record, handing it to the recorder
// and the context's observer, and logging it.
#pragma once

#include "merchant/internal/internal.h"

#include <cstdint>
#include <optional>
#include <string>

#include "base/context.h"
#include "merchant/recorder.h"

namespace tallyvet::merchant {
class Client;
namespace internal {
struct callSpec;
struct attemptResult;

// Builds the attempt's record, hands it to the client's recorder and to the context's observer,
// and logs it as "merchant provider call".
void finish(const Context& ctx, const Client& client, const Outcome& outcome,
            const std::string& detail, std::optional<std::int64_t> count, const callSpec& prepared,
            const attemptResult& r);

// The recorder a client gets when none is given: accepts every record.
class discard final : public Recorder {
 public:
  Status RecordProviderCall(const Context&, const CallRecord&) override { return Ok(); }
};
}  // namespace internal
}  // namespace tallyvet::merchant
