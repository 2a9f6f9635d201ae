// Times the whole answer path of the merchant client for the ten answer documents (over the 28
// example answers and a 50-transaction list), against schema validation alone (parse and
// validate) measured in the same run, and the start-up cost of building the validators; then
// the full decode of the 50-transaction list and of payment-attempt pages (answer path, decoding,
// page and attempt rules, normalisation) against validation alone. Times are CPU time of the
// process, the fastest of several repetitions.
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "contracts/schemas/corpus.h"
#include "contracts/schemas/schemas.h"
#include "merchant/internal/exchange.h"
#include "merchant/internal/operations.h"
#include "merchant/internal/schema.h"
#include "merchant/ops/attempts.h"
#include "merchant/ops/reads.h"

using namespace tallyvet;
using nlohmann::json;

namespace {

volatile int g_sink = 0;

double cpuSeconds() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Nanoseconds per call: a batch of at least 50 ms, repeated, the fastest kept.
template <class F>
double timePerOp(F&& op, int reps = 5) {
  for (int i = 0; i < 5; ++i) g_sink = g_sink + op();
  size_t batch = 1;
  auto run = [&] {
    double start = cpuSeconds();
    for (size_t i = 0; i < batch; ++i) g_sink = g_sink + op();
    return cpuSeconds() - start;
  };
  while (run() < 0.05) batch *= 2;
  double best = 1e30;
  for (int r = 0; r < reps; ++r) best = std::min(best, run());
  return best / static_cast<double>(batch) * 1e9;
}

}  // namespace

int main() {
  auto resources = schemas::MerchantProviderV1Resources();
  if (!resources) {
    std::fprintf(stderr, "contract: %s\n", resources.error().what());
    return 1;
  }
  double startup =
      timePerOp([&] { return merchant::internal::buildValidators(*resources) ? 1 : 0; }, 3);
  std::printf("validators build (start-up): %.2f ms (target < 20 ms: %s)\n", startup / 1e6,
              startup / 1e6 < 20 ? "met" : "MISSED");

  auto built = merchant::internal::buildValidators(*resources);
  auto corpus = schemas::MCPAnswerCorpus();
  if (!built || !corpus) {
    std::fprintf(stderr, "setup failed\n");
    return 1;
  }
  merchant::internal::validators& v = **built;

  std::printf("\n%-28s %5s %12s %12s %7s\n", "answer document", "items", "path ns", "schema ns",
              "ratio");
  for (const merchant::internal::operationRow& row : merchant::internal::kOperations) {
    const std::string_view doc = row.answer;
    auto it = (*corpus)->find(doc);
    if (it == (*corpus)->end()) continue;
    double path = 0, schema = 0;
    for (const auto& item : it->second) {
      if (!merchant::internal::validateAnswer(v, doc, item.doc)) {
        std::fprintf(stderr, "%s fails the answer path\n", item.label.c_str());
        return 1;
      }
      path +=
          timePerOp([&] { return merchant::internal::validateAnswer(v, doc, item.doc) ? 1 : 0; });
      schema +=
          timePerOp([&] { return merchant::internal::validate(v, false, doc, item.doc) ? 1 : 0; });
    }
    std::printf("%-28.*s %5zu %12.0f %12.0f %7.2f\n", static_cast<int>(doc.size()), doc.data(),
                it->second.size(), path, schema, path / schema);
  }

  // A list answer at its contract maximum of 50 transactions.
  json list = json::parse((*corpus)->at("transaction-list.json").back().doc);
  json tx = list["transactions"].at(0);
  list["transactions"] = json::array();
  for (int i = 0; i < 50; i++) {
    tx["transaction_ref"] = "ch_" + std::to_string(2000 + i);
    list["transactions"].push_back(tx);
  }
  std::string body = list.dump();
  if (!merchant::internal::validateAnswer(v, "transaction-list.json", body)) {
    std::fprintf(stderr, "the 50-transaction list fails the answer path\n");
    return 1;
  }
  double path = timePerOp(
      [&] { return merchant::internal::validateAnswer(v, "transaction-list.json", body) ? 1 : 0; });
  double schema = timePerOp([&] {
    return merchant::internal::validate(v, false, "transaction-list.json", body) ? 1 : 0;
  });
  std::printf(
      "\n50-transaction list (%zu bytes): answer path %.1f us, validation alone %.1f us, "
      "ratio %.2f (target <= 2.00: %s)\n",
      body.size(), path / 1e3, schema / 1e3, path / schema, path / schema <= 2 ? "met" : "MISSED");
  // The full decode of the same list: answer path, wire records, field rules, normalisation and
  // the customer echo, in turns with validation alone.
  const std::string tenant = "0190a5b2-7c3d-7e4f-8a9b-0c1d2e3f4a5b";
  const std::string customer = tx["customer_ref"].get<std::string>();
  // The decode as the exchange runs it: the answer check, then the decoder.
  auto listDecoder = [&](std::string_view b) {
    return merchant::internal::transactionListDecoder(b, tenant, customer);
  };
  auto listFull = [&] {
    return merchant::internal::checkAndDecode(merchant::kOpListTransactions.Text(), listDecoder,
                                              body);
  };
  auto listOnce = listFull();
  if (!listOnce) {
    std::fprintf(stderr, "the 50-transaction list fails its decode: %s\n", listOnce.error().what());
    return 1;
  }
  double listDecode = 1e30, listSchema = 1e30;
  for (int turn = 0; turn < 5; turn++) {
    listDecode = std::min(listDecode, timePerOp([&] { return listFull() ? 1 : 0; }, 1));
    listSchema = std::min(
        listSchema,
        timePerOp(
            [&] {
              return merchant::internal::validate(v, false, "transaction-list.json", body) ? 1 : 0;
            },
            1));
  }
  std::printf(
      "50-transaction list, full decode %.1f us, validation alone %.1f us, ratio %.2f "
      "(target <= 2.00: %s)\n",
      listDecode / 1e3, listSchema / 1e3, listDecode / listSchema,
      listDecode / listSchema <= 2 ? "met" : "MISSED");

  // Payment-attempt pages: the example page, and a page of 100 attempts (the default limit) in
  // ascending order, decoded in full.
  json example;
  for (const auto& item : (*corpus)->at("payment-attempt-list.json")) {
    json doc = json::parse(item.doc);
    if (!doc["attempts"].empty()) example = doc;
  }
  json full = example;
  full["attempts"] = json::array();
  for (int i = 0; i < 100; i++) {
    json a = example["attempts"].at(static_cast<std::size_t>(i % 3));
    char ref[16];
    std::snprintf(ref, sizeof ref, "att_%04d", i);
    char updated[32];
    std::snprintf(updated, sizeof updated, "2025-09-20T10:%02d:%02dZ", i / 60, i % 60);
    a["attempt_ref"] = ref;
    a["attempted_at"] = "2025-09-20T09:59:00Z";
    a["updated_at"] = updated;
    full["attempts"].push_back(a);
  }
  const Time since = *ParseRFC3339("2025-09-19T00:00:00Z");
  std::printf("\n%-34s %8s %12s %12s %7s\n", "payment-attempt page", "bytes", "decode us",
              "schema us", "ratio");
  for (const auto& [label, page] :
       {std::pair<const char*, json>{"example page (3 attempts)", example},
        std::pair<const char*, json>{"100 attempts", full}}) {
    std::string text = page.dump();
    auto pageDecoder = merchant::internal::attemptPageDecoder(since, 100);
    auto decode = [&](std::string_view b) {
      return merchant::internal::checkAndDecode(merchant::kOpListPaymentAttempts.Text(),
                                                pageDecoder, b);
    };
    auto once = decode(text);
    if (!once || once->value.Attempts.size() != page["attempts"].size()) {
      std::fprintf(stderr, "the %s fails its decode%s%s\n", label, once ? "" : ": ",
                   once ? "" : once.error().what());
      return 1;
    }
    // Measured in turns, so that a change in the machine's load falls on both sides.
    double dec = 1e30, val = 1e30;
    for (int turn = 0; turn < 5; turn++) {
      dec = std::min(dec, timePerOp([&] { return decode(text) ? 1 : 0; }, 1));
      val = std::min(val, timePerOp(
                              [&] {
                                return merchant::internal::validate(
                                           false, "payment-attempt-list.json", text)
                                           ? 1
                                           : 0;
                              },
                              1));
    }
    std::printf("%-34s %8zu %12.1f %12.1f %7.2f (target <= 2.00: %s)\n", label, text.size(),
                dec / 1e3, val / 1e3, dec / val, dec / val <= 2 ? "met" : "MISSED");
  }
  return 0;
}
