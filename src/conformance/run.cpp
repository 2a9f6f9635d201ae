// Run: the kit with the client's own live contract check.
#include "conformance/checks.h"

namespace tallyvet::conformance {

Result<Report> Run(const Context& ctx, const Config& cfg) {
  return runKit(ctx, cfg,
                [](const Context& c, const merchant::Client& client,
                   const psp::MerchantFixture& fixture, const std::string& runID) {
                  return client.ContractCheck(c, fixture.CustomerRef, fixture.TransactionRef,
                                              fixture.SubscriptionRef, runID);
                });
}

}  // namespace tallyvet::conformance
