// A report object read back from the JSON of a report file, the way a holder of the signing
// secret checks a seal: re-encode the object compactly and seal it again.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "base/time.h"
#include "conformance/report.h"

namespace tallyvet::conformance {

// The report object's members as a Report; fails only on a checked_at that is not RFC 3339.
// A member of the wrong type or a missing required member throws (nlohmann's at and get).
inline Result<Report> ReadReport(const nlohmann::ordered_json& j) {
  Report r;
  r.Kit = j.at("kit");
  r.RunID = j.at("run_id");
  auto at = ParseRFC3339(j.at("checked_at").get<std::string>());
  if (!at) return Fail(at.error());
  r.CheckedAt = *at;
  r.Passed = j.at("passed");
  r.Target = j.at("target");
  r.Transport = j.at("transport");
  r.TenantID = j.at("tenant_id");
  r.ContractVersion = j.value("contract_version", "");
  const auto& f = j.at("fixture");
  r.Fixture = {f.at("customer_ref"), f.at("transaction_ref"), f.value("subscription_ref", "")};
  for (const auto& c : j.at("checks")) {
    r.Checks.push_back({c.at("name"), c.at("result"), c.value("code", ""), c.value("detail", ""),
                        c.value("request_id", ""), c.value("http_status", 0),
                        c.value("latency_ms", std::int64_t{0})});
  }
  return r;
}

}  // namespace tallyvet::conformance
