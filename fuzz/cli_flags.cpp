// The command line and the environment: the flag parser and the kit's settings built from the
// flags and the environment, the edge-header JSON included.
//
// Input: one byte of switches, then NUL-separated pieces: the value of TALLYVET_EDGE_HEADERS,
// the value of TALLYVET_BEARER_TOKEN, the signing secret, then the arguments. With the first
// switch a complete valid command line comes first, so that the fuzzed arguments and the
// edge headers are read by a parse that otherwise succeeds. Arguments naming the client
// certificate are left out: those flags read files.
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "cli/cli.h"
#include "cli/flags.h"
#include "fuzz.h"
#include "merchant/reference.h"

namespace {

using namespace tallyvet;

const std::vector<std::string> kValidArgs = {
    "-sandbox",     "-base-url=https://sandbox.example.com",
    "-tenant",      "0199a3c1-0a0b-7c0d-8e0f-101112131415",
    "-customer",    "cus_1001",
    "-transaction", "ch_1001"};

// The generic parser on its own: what it leaves is a suffix of the arguments.
void flagSet(const std::vector<std::string>& args) {
  std::ostringstream out;
  cli::FlagSet fs("fuzz", out);
  std::string s;
  bool b = false;
  Duration d{};
  fs.String(&s, "s", "def", "a string");
  fs.Bool(&b, "b", false, "a boolean");
  fs.DurationVar(&d, "d", Duration(5), "a duration");
  Result<std::vector<std::string>> rest = fs.Parse(args);
  if (!rest) {
    FUZZ_CHECK(!out.str().empty(), rest.error().Text());  // the message and the usage were written
    return;
  }
  FUZZ_CHECK(rest->size() <= args.size(), "more left than given");
  for (std::size_t i = 0; i < rest->size(); ++i) {
    FUZZ_CHECK((*rest)[i] == args[args.size() - rest->size() + i], (*rest)[i]);
  }
  FUZZ_CHECK(!fs.UsageText().empty(), "usage");
}

}  // namespace

TALLYVET_FUZZ_TARGET {
  fuzz::Input in(data, size);
  const std::uint8_t switches = in.byte();
  const std::string edge(in.piece('\0'));
  const std::string bearer(in.piece('\0'));
  const std::string secret(in.piece('\0'));
  std::vector<std::string> args;
  if ((switches & 1) != 0) args = kValidArgs;
  while (!in.empty() && args.size() < 64) {
    std::string_view a = in.piece('\0');
    if (a.find("client-") != std::string_view::npos) return 0;
    args.emplace_back(a);
  }

  flagSet(args);

  std::map<std::string, std::string> env = {
      {"TALLYVET_EDGE_HEADERS", edge},
      {"TALLYVET_BEARER_TOKEN", bearer},
      {"TALLYVET_SANDBOX_SIGNING_SECRET", (switches & 2) != 0 ? "hvsbx_" + secret : secret},
  };
  if ((switches & 4) != 0) env["HV_ENV"] = bearer;
  cli::LookupEnv lookup = [&](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  std::ostringstream err;
  Result<cli::settings> s = cli::parse(args, lookup, err);
  if (!s) {
    FUZZ_CHECK(!s.error().Text().empty(), "an error without text");
    return 0;
  }
  const psp::MerchantCredentials& c = s->cfg.Credentials;
  FUZZ_CHECK(c.EdgeHeaders.size() <= 3, edge);
  FUZZ_CHECK(c.SigningSecret.starts_with("hvsbx_"), c.SigningSecret);
  FUZZ_CHECK(std::string_view(c.Transport) == "rest" || std::string_view(c.Transport) == "mcp",
             c.Transport);
  FUZZ_CHECK(merchant::ValidReference(s->cfg.Fixture.CustomerRef) &&
                 merchant::ValidReference(s->cfg.Fixture.TransactionRef),
             s->cfg.Fixture.CustomerRef);
  FUZZ_CHECK(
      s->cfg.SettleTimeout > Duration::zero() && s->cfg.SettleTimeout <= std::chrono::minutes(30),
      "settle timeout");
  FUZZ_CHECK(c.BearerToken == bearer, c.BearerToken);
  return 0;
}
