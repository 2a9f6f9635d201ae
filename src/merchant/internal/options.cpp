/*
 * Each With function returns a closure that holds its arguments and writes them into an options
 * value when applyOptions runs it; fields no option touches keep their defaults.
 */
#include "merchant/options.h"

#include <utility>

namespace tallyvet::merchant {

// Runs in list order, so a later option overwrites an earlier one for the same fields; empty ones
// are skipped.
options applyOptions(const std::vector<Option>& opts) {
  options o;
  for (const Option& opt : opts) {
    if (opt) opt(o);
  }
  return o;
}

// The captured pointer is copied out, not moved, so one Option can be applied repeatedly and the
// results share the logger.
Option WithLogger(std::shared_ptr<Logger> log) {
  return [log = std::move(log)](options& o) { o.log = log; };
}

Option WithClientCertificate(std::shared_ptr<const egress::ClientCertificate> cert) {
  return [cert = std::move(cert)](options& o) { o.cert = cert; };
}

Option WithEgress(egress::Options opts) {
  return [opts = std::move(opts)](options& o) { o.egress = opts; };
}

Option WithTimeouts(Duration read, Duration mutation) {
  return [read, mutation](options& o) {
    o.readTimeout = read;
    o.mutationTimeout = mutation;
  };
}

Option WithLatencyBudgets(Duration read, Duration mutation) {
  return [read, mutation](options& o) {
    o.readBudget = read;
    o.mutationBudget = mutation;
  };
}

Option WithIDs(std::shared_ptr<ids::Generator> ids) {
  return [ids = std::move(ids)](options& o) { o.ids = ids; };
}

Option WithClock(std::shared_ptr<clock::Clock> clock) {
  return [clock = std::move(clock)](options& o) { o.clock = clock; };
}

}  // namespace tallyvet::merchant
