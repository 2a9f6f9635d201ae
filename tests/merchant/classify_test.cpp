// Classification of statuses and transport failures, retry rules, error constructors.
#include "merchant/internal/classify.h"

#include <gtest/gtest.h>

#include "merchant/client.h"
#include "merchant/internal/schema.h"
#include "merchant/internal/wire.h"
#include "platform/egress/egress.h"
#include "support/printers.h"

namespace tallyvet::merchant {
namespace {

using ::tallyvet::testsupport::ErrorText;

using namespace internal;

// Splices code and retryable into the JSON unescaped, so code must hold no quote or backslash, and
// retryable is bare JSON text. For example, env("in_progress", "true") ends in "retryable":true, a
// boolean and not a string. The closing braces end the inner object and then the envelope.
std::string env(const std::string& code, const char* retryable = "false") {
  return R"({"error":{"code":")" + code + R"(","message":"m","retryable":)" + retryable + "}}";
}

// kNone means that no ProviderError may be found in the error at all, which differs from finding
// one whose flag is false.
enum class Retry { kNone, kFalse, kTrue };

// Rows use designated initializers, which must follow the order of declaration. A member left out
// takes its default here, or an empty value if it has none, so a row without retry silently
// expects kNone.
struct statusRow {
  const char* name;
  const char* op;
  int status;
  std::string body{};
  const char* outcome;
  // The empty default is compared too, so a row without a detail demands that none is reported.
  // For a readable 422 on a mutation the detail is the envelope's code, or unrecognized_code when
  // the code is not an acceptable word: both Not_Refundable and card_4111_1111_1111_1111 end up
  // there.
  const char* detail = "";
  // Null skips the check, so this field cannot state that a sentinel is absent. The two flags
  // below are compared both ways.
  const Error* sentinel = nullptr;  // must match, when set
  Retry retry;                      // the ProviderError's flag
  // Set only in rows for refund and cancel_subscription, where an unclear answer may hide a change
  // already made. Each such row also expects kTrue.
  bool unknown = false;             // ErrOutcomeUnknown
  // Goes together with the outcome contract_violation: no row has one without the other.
  bool contract = false;            // ErrContractViolation
  // Null demands that the error holds no RefusalError. When this is set, refusalClass must be set
  // as well, because the test then compares both.
  const char* refusalCode = nullptr;
  // The rows expect state for already_refunded and currency_mismatch, and guard for not_found, for
  // a merchant's own code such as merchant_policy, and for the unrecognized_code fallback.
  const char* refusalClass = nullptr;
};

// GoogleTest finds this through argument-dependent lookup, so it must stay in the namespace of
// statusRow. Without it a failure would print the raw bytes of the row.
void PrintTo(const statusRow& r, std::ostream* os) { *os << r.name; }

class ClassifyStatus : public ::testing::TestWithParam<statusRow> {};

TEST_P(ClassifyStatus, Row) {
  const statusRow& r = GetParam();
  // Calls the status rules directly, so only the operation, status and body matter. What an
  // attempt adds, such as a violation or a transport error, is tested through classify further
  // down.
  classified c = classifyStatus(r.op, r.status, r.body);
  EXPECT_EQ(c.outcome, r.outcome);
  EXPECT_EQ(c.detail, r.detail);
  if (r.sentinel != nullptr) {
    EXPECT_TRUE(Is(c.err, *r.sentinel)) << c.err.Text();
  }
  // As searches the error for this type and gives null when there is none, which is the expected
  // result for a refusal.
  const psp::ProviderError* pe = As<psp::ProviderError>(c.err);
  if (r.retry == Retry::kNone) {
    EXPECT_EQ(pe, nullptr) << c.err.Text();
  } else {
    // A fatal check, because the lines after it dereference pe. When it fails, the rest of the
    // test body is skipped for that row.
    ASSERT_NE(pe, nullptr) << c.err.Text();
    EXPECT_EQ(pe->Retryable, r.retry == Retry::kTrue);
    EXPECT_EQ(pe->Status, r.status);
    EXPECT_EQ(pe->Provider, "merchant");
    // Code carries our outcome word and not the merchant's code. In conflict_other_code the
    // envelope says unavailable, yet Code must be contract_violation.
    EXPECT_EQ(pe->Code, r.outcome);
  }
  // Compared with the flag instead of just expecting true, so that a read fails its row if it
  // starts to report an unknown outcome.
  EXPECT_EQ(Is(c.err, psp::ErrOutcomeUnknown), r.unknown) << c.err.Text();
  EXPECT_EQ(Is(c.err, psp::ErrContractViolation), r.contract) << c.err.Text();
  const psp::RefusalError* re = As<psp::RefusalError>(c.err);
  if (r.refusalCode == nullptr) {
    EXPECT_EQ(re, nullptr);
  } else {
    ASSERT_NE(re, nullptr) << c.err.Text();
    EXPECT_EQ(re->Code, r.refusalCode);
    EXPECT_EQ(re->Class, r.refusalClass);
    EXPECT_EQ(re->Provider, "merchant");
  }
}

const Error* kInvalid = &psp::ErrInvalidRequest;
const Error* kRejected = &psp::ErrCredentialsRejected;
const Error* kNotFound = &psp::ErrNotFound;
const Error* kConflict = &psp::ErrIdempotencyConflict;

// The operation matters as much as the status. A 302 on get_customer is final, while a 307 on
// refund is retryable with an unknown outcome; a 404 is a refusal for refund, ErrNotFound for
// get_customer and a contract violation for get_operation. Envelopes are read strictly: a repeated
// key, or Code beside code, makes a 409 unreadable. Unused numbers outside the range of a double,
// such as 1e309, must not make an envelope unreadable, or a plain refusal would turn into an
// unknown outcome.
INSTANTIATE_TEST_SUITE_P(
    Table, ClassifyStatus,
    ::testing::Values(
        statusRow{.name = "redirect_read",
                  .op = "get_customer",
                  .status = 302,
                  .outcome = "transport_error",
                  .detail = "redirect",
                  .retry = Retry::kFalse},
        statusRow{.name = "redirect_mutation",
                  .op = "refund",
                  .status = 307,
                  .outcome = "transport_error",
                  .detail = "redirect",
                  .retry = Retry::kTrue,
                  .unknown = true},
        statusRow{.name = "bad_request_read",
                  .op = "get_customer",
                  .status = 400,
                  .outcome = "invalid_request",
                  .sentinel = kInvalid,
                  .retry = Retry::kFalse},
        statusRow{.name = "bad_request_mutation",
                  .op = "refund",
                  .status = 400,
                  .body = env("invalid_request"),
                  .outcome = "invalid_request",
                  .sentinel = kInvalid,
                  .retry = Retry::kFalse},
        statusRow{.name = "unauthorized",
                  .op = "describe",
                  .status = 401,
                  .outcome = "credentials_rejected",
                  .sentinel = kRejected,
                  .retry = Retry::kFalse},
        statusRow{.name = "forbidden_mutation",
                  .op = "cancel_subscription",
                  .status = 403,
                  .outcome = "credentials_rejected",
                  .sentinel = kRejected,
                  .retry = Retry::kFalse},
        statusRow{.name = "not_found_mutation",
                  .op = "refund",
                  .status = 404,
                  .outcome = "not_found",
                  .retry = Retry::kNone,
                  .refusalCode = "not_found",
                  .refusalClass = "guard"},
        statusRow{.name = "not_found_get_operation",
                  .op = "get_operation",
                  .status = 404,
                  .body = env("not_found"),
                  .outcome = "contract_violation",
                  .detail = "unexpected_status",
                  .retry = Retry::kFalse,
                  .contract = true},
        statusRow{.name = "not_found_read",
                  .op = "get_customer",
                  .status = 404,
                  .outcome = "not_found",
                  .sentinel = kNotFound,
                  .retry = Retry::kFalse},
        statusRow{.name = "conflict",
                  .op = "refund",
                  .status = 409,
                  .body = env("idempotency_conflict"),
                  .outcome = "idempotency_conflict",
                  .sentinel = kConflict,
                  .retry = Retry::kFalse},
        statusRow{.name = "in_progress",
                  .op = "cancel_subscription",
                  .status = 409,
                  .body = env("in_progress", "true"),
                  .outcome = "in_progress",
                  .retry = Retry::kTrue,
                  .unknown = true},
        statusRow{.name = "conflict_without_envelope",
                  .op = "refund",
                  .status = 409,
                  .body = "busy",
                  .outcome = "contract_violation",
                  .detail = "unreadable_error",
                  .retry = Retry::kTrue,
                  .unknown = true,
                  .contract = true},
        statusRow{.name = "conflict_other_code",
                  .op = "refund",
                  .status = 409,
                  .body = env("unavailable"),
                  .outcome = "contract_violation",
                  .detail = "unreadable_error",
                  .retry = Retry::kTrue,
                  .unknown = true,
                  .contract = true},
        statusRow{.name = "conflict_key_in_other_case",
                  .op = "refund",
                  .status = 409,
                  .body = R"({"error":{"Code":"in_progress","code":"in_progress","message":"m"}})",
                  .outcome = "contract_violation",
                  .detail = "unreadable_error",
                  .retry = Retry::kTrue,
                  .unknown = true,
                  .contract = true},
        statusRow{.name = "conflict_repeated_key",
                  .op = "refund",
                  .status = 409,
                  .body = R"({"error":{"code":"in_progress","code":"in_progress","message":"m"}})",
                  .outcome = "contract_violation",
                  .detail = "unreadable_error",
                  .retry = Retry::kTrue,
                  .unknown = true,
                  .contract = true},
        statusRow{.name = "conflict_read",
                  .op = "get_transaction",
                  .status = 409,
                  .body = env("idempotency_conflict"),
                  .outcome = "contract_violation",
                  .detail = "unexpected_status",
                  .retry = Retry::kFalse,
                  .contract = true},
        statusRow{.name = "refused_state",
                  .op = "refund",
                  .status = 422,
                  .body = env("already_refunded"),
                  .outcome = "refused",
                  .detail = "already_refunded",
                  .retry = Retry::kNone,
                  .refusalCode = "already_refunded",
                  .refusalClass = "state"},
        statusRow{.name = "refused_currency",
                  .op = "refund",
                  .status = 422,
                  .body = env("currency_mismatch"),
                  .outcome = "refused",
                  .detail = "currency_mismatch",
                  .retry = Retry::kNone,
                  .refusalCode = "currency_mismatch",
                  .refusalClass = "state"},
        statusRow{.name = "refused_custom",
                  .op = "cancel_subscription",
                  .status = 422,
                  .body = env("merchant_policy"),
                  .outcome = "refused",
                  .detail = "merchant_policy",
                  .retry = Retry::kNone,
                  .refusalCode = "merchant_policy",
                  .refusalClass = "guard"},
        statusRow{.name = "refused_capitals",
                  .op = "refund",
                  .status = 422,
                  .body = env("Not_Refundable"),
                  .outcome = "refused",
                  .detail = "unrecognized_code",
                  .retry = Retry::kNone,
                  .refusalCode = "unrecognized_code",
                  .refusalClass = "guard"},
        statusRow{.name = "refused_card_digits",
                  .op = "refund",
                  .status = 422,
                  .body = env("card_4111_1111_1111_1111"),
                  .outcome = "refused",
                  .detail = "unrecognized_code",
                  .retry = Retry::kNone,
                  .refusalCode = "unrecognized_code",
                  .refusalClass = "guard"},
        statusRow{
            .name = "refused_with_a_huge_extra_number",
            .op = "refund",
            .status = 422,
            .body =
                R"({"error":{"code":"already_refunded","message":"m","retryable":false,"score":1e309}})",
            .outcome = "refused",
            .detail = "already_refunded",
            .retry = Retry::kNone,
            .refusalCode = "already_refunded",
            .refusalClass = "state"},
        statusRow{
            .name = "refused_with_a_tiny_extra_number",
            .op = "refund",
            .status = 422,
            .body = R"({"error":{"code":"merchant_policy","message":"m"},"trace":[-1e400,1e-400]})",
            .outcome = "refused",
            .detail = "merchant_policy",
            .retry = Retry::kNone,
            .refusalCode = "merchant_policy",
            .refusalClass = "guard"},
        statusRow{
            .name = "in_progress_with_a_huge_extra_number",
            .op = "refund",
            .status = 409,
            .body =
                R"({"error":{"code":"in_progress","message":"m","retryable":true,"since":-1e400}})",
            .outcome = "in_progress",
            .retry = Retry::kTrue,
            .unknown = true},
        statusRow{.name = "conflict_with_a_huge_extra_number",
                  .op = "cancel_subscription",
                  .status = 409,
                  .body = R"({"error":{"code":"idempotency_conflict","message":"m","n":1e309}})",
                  .outcome = "idempotency_conflict",
                  .sentinel = kConflict,
                  .retry = Retry::kFalse},
        statusRow{.name = "refused_without_envelope",
                  .op = "refund",
                  .status = 422,
                  .body = "{}",
                  .outcome = "contract_violation",
                  .detail = "unreadable_error",
                  .retry = Retry::kTrue,
                  .unknown = true,
                  .contract = true},
        statusRow{.name = "unprocessable_read",
                  .op = "get_customer",
                  .status = 422,
                  .body = env("already_refunded"),
                  .outcome = "contract_violation",
                  .detail = "unexpected_status",
                  .retry = Retry::kFalse,
                  .contract = true},
        statusRow{.name = "rate_limited_read",
                  .op = "list_transactions",
                  .status = 429,
                  .outcome = "rate_limited",
                  .retry = Retry::kTrue},
        statusRow{.name = "rate_limited_mutation",
                  .op = "refund",
                  .status = 429,
                  .outcome = "rate_limited",
                  .retry = Retry::kTrue,
                  .unknown = true},
        statusRow{.name = "server_error_read",
                  .op = "get_operation",
                  .status = 503,
                  .outcome = "server_error",
                  .retry = Retry::kTrue},
        statusRow{.name = "server_error_mutation",
                  .op = "cancel_subscription",
                  .status = 500,
                  .outcome = "server_error",
                  .retry = Retry::kTrue,
                  .unknown = true},
        statusRow{.name = "teapot",
                  .op = "describe",
                  .status = 418,
                  .outcome = "contract_violation",
                  .detail = "unexpected_status",
                  .retry = Retry::kFalse,
                  .contract = true},
        statusRow{.name = "informational_mutation",
                  .op = "refund",
                  .status = 101,
                  .outcome = "contract_violation",
                  .detail = "unexpected_status",
                  .retry = Retry::kTrue,
                  .unknown = true,
                  .contract = true}),
    [](const auto& info) { return std::string(info.param.name); });

// The merchant's message must be cleaned before it reaches the RefusalError. The backslashes in
// the raw string are JSON escapes, so the tab and the U+0007 control character appear only once
// the body is decoded.
TEST(Classify, RefusalMessageIsStaffText) {
  classified c = classifyStatus(
      "refund", 422,
      R"({"error":{"code":"not_refundable","message":"\tcard 4111 1111 1111 1111 was\u0007 closed ","retryable":false}})");
  const psp::RefusalError* re = As<psp::RefusalError>(c.err);
  ASSERT_NE(re, nullptr);
  // Checks only that the card digits are gone. What stands in their place is left open.
  EXPECT_EQ(re->Message.find("4111"), std::string::npos) << re->Message;
  EXPECT_EQ(re->Message.find('\a'), std::string::npos);
  // The leading tab and the trailing space are trimmed, so the text runs from the c of card to the
  // d of closed.
  EXPECT_EQ(re->Message.front(), 'c');
  EXPECT_EQ(re->Message.back(), 'd');
  // The limit is 500 characters, so 600 letters lose their last 100.
  EXPECT_EQ(staffText(std::string(600, 'x')).size(), 500u);
}

TEST(Classify, StaffMessageText) {
  // Each é takes two bytes in UTF-8, so this string is 1000 bytes long but 500 characters. A limit
  // counted in bytes would cut it in half and fail the case below.
  std::string e500;
  for (int i = 0; i < 500; i++) e500 += "\u00E9";
  // Some literals are split after a hex escape because the escape would otherwise swallow a
  // following letter that is a hex digit, like the d after \x7F. In the last case the 499 letters
  // and the stray \xFF byte make 500 characters, so yz is dropped.
  struct Case {
    const char* name;
    std::string in, want;
  } cases[] = {
      {"controls_become_spaces",
       "a\tb\u0085c\x7F"
       "d",
       "a b c d"},
      {"trims_unicode_space", "\u00A0\u3000 declined\u2028\u00A0", "declined"},
      {"trims_after_controls", "\u0085\u00A0declined\t\u202F", "declined"},
      // An overlong form is no character: its bytes stay as they are and count one each.
      {"overlong_line_feed",
       "a\xC0\x8A"
       "b",
       "a\xC0\x8A"
       "b"},
      {"cut_sequence", "a\xE2\x82", "a\xE2\x82"},
      {"500_characters_not_bytes", e500 + "\u00E9\u00E9", e500},
      {"invalid_byte_is_one_character", std::string(499, 'x') + "\xFFyz",
       std::string(499, 'x') + "\xFF"},
  };
  for (const Case& c : cases) {
    // Adds the case name to any failure in this pass of the loop, since the cases share one line
    // of checks.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(staffText(c.in), c.want);
  }
}

// Rows are filled by position, so reordering these members means reordering each row. The two
// strings after timedOut could be swapped without a compile error.
struct failureRow {
  const char* name;
  const char* op;
  Error err;
  bool timedOut;
  const char* outcome;
  const char* detail;
  // Only kTrue and kFalse make sense here. The test requires a ProviderError for each row and
  // would treat kNone as kFalse.
  Retry retry;
  bool unknown;
};

void PrintTo(const failureRow& r, std::ostream* os) { *os << r.name; }

class ClassifyFailure : public ::testing::TestWithParam<failureRow> {};

TEST_P(ClassifyFailure, Row) {
  const failureRow& f = GetParam();
  // Only the error and the timeout flag are filled in. No status is set, so the row tests what
  // classify makes of the failure itself.
  attemptResult r;
  r.err = f.err;
  r.timedOut = f.timedOut;
  classified c = classify(f.op, r);
  EXPECT_EQ(c.outcome, f.outcome);
  EXPECT_EQ(c.detail, f.detail);
  const psp::ProviderError* pe = As<psp::ProviderError>(c.err);
  ASSERT_NE(pe, nullptr) << c.err.Text();
  EXPECT_EQ(pe->Retryable, f.retry == Retry::kTrue);
  EXPECT_EQ(Is(c.err, psp::ErrOutcomeUnknown), f.unknown) << c.err.Text();
}

// Details follow the wrapped sentinel, and the operation decides what is at stake. ErrNotPublic
// and ErrTargetRefused are final even for a refund, with no unknown outcome, because the request
// was never allowed out. ErrBodyTooLarge means that an answer did arrive: a read gives up, but a
// refund may have taken effect, so it becomes retryable with an unknown outcome. A timeout is
// retryable for both, and unknown only for the refund.
INSTANTIATE_TEST_SUITE_P(
    Table, ClassifyFailure,
    ::testing::Values(
        failureRow{"too_large", "get_customer", egress::ErrBodyTooLarge, false,
                   "contract_violation", "response_too_large", Retry::kFalse, false},
        failureRow{"too_large_mutation", "refund", egress::ErrBodyTooLarge, false,
                   "contract_violation", "response_too_large", Retry::kTrue, true},
        failureRow{"timeout_read", "describe", ErrDeadlineExceeded, true, "timeout", "",
                   Retry::kTrue, false},
        failureRow{"timeout_mutation", "refund", ErrDeadlineExceeded, true, "timeout", "",
                   Retry::kTrue, true},
        failureRow{"private_read", "describe", Wrap(egress::ErrNotPublic, "127.0.0.1"), false,
                   "transport_error", "private_address", Retry::kFalse, false},
        failureRow{"private_mutation", "refund", Wrap(egress::ErrNotPublic, "10.0.0.1"), false,
                   "transport_error", "private_address", Retry::kFalse, false},
        failureRow{"refused_mutation", "cancel_subscription",
                   Wrap(egress::ErrTargetRefused, "port 8443 (443 only)"), false, "transport_error",
                   "egress_refused", Retry::kFalse, false},
        failureRow{"dns_read", "describe", Wrap(egress::ErrNameResolution, "no such host"), false,
                   "transport_error", "dns", Retry::kTrue, false},
        failureRow{"tls_mutation", "refund", Wrap(egress::ErrTLS, "unknown authority"), false,
                   "transport_error", "tls", Retry::kTrue, true},
        failureRow{"connection_read", "get_customer", Wrap(egress::ErrConnection, "reset"), false,
                   "transport_error", "connection", Retry::kTrue, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Classify, ViolationsAndEndpointStatuses) {
  attemptResult r;
  r.status = 200;
  // The violation takes precedence over the status: a 200 whose content breaks the contract is
  // still reported as a failure.
  r.violation = violation{"jsonrpc_error", std::nullopt};
  classified c = classify("describe", r);
  EXPECT_EQ(c.outcome, "contract_violation");
  EXPECT_EQ(c.detail, "jsonrpc_error");
  EXPECT_TRUE(Is(c.err, psp::ErrContractViolation));

  attemptResult e;
  // With this flag a 404 no longer speaks about the customer. The same status and operation give
  // not_found in the table above, but unexpected_status here. 401 and 429 keep their usual
  // outcomes.
  e.endpointStatus = true;
  e.status = 404;
  EXPECT_EQ(classify("get_customer", e).detail, "unexpected_status");
  e.status = 401;
  EXPECT_EQ(classify("get_customer", e).outcome, "credentials_rejected");
  e.status = 429;
  EXPECT_EQ(classify("refund", e).outcome, "rate_limited");

  // A status without a detail of its own takes the attempt's detail word.
  attemptResult d;
  d.status = 503;
  d.detail = "jsonrpc_error";
  EXPECT_EQ(classify("describe", d).detail, "jsonrpc_error");
}

// retryableAttempt is a separate decision from the Retryable flag on the final error, and the two
// can differ. A timed-out refund carries Retryable true in the table above, yet here a timed-out
// attempt must not be repeated.
TEST(Retry, Attempts) {
  attemptResult ok503;
  ok503.status = 503;
  EXPECT_TRUE(retryableAttempt("describe", ok503));
  attemptResult inProgress;
  inProgress.status = 409;
  inProgress.body = env("in_progress", "true");
  EXPECT_TRUE(retryableAttempt("refund", inProgress));
  // in_progress has a meaning only for a mutation. For a read, a 409 is an unexpected status,
  // whatever its envelope says.
  EXPECT_FALSE(retryableAttempt("get_customer", inProgress));
  attemptResult inProgressHugeNumber = inProgress;
  inProgressHugeNumber.body =
      R"({"error":{"code":"in_progress","message":"m","retryable":true,"eta":1e309}})";
  // 1e309 is above the largest double, about 1.8e308. If that unused field made the envelope
  // unreadable, the attempt would no longer count as in progress.
  EXPECT_TRUE(retryableAttempt("refund", inProgressHugeNumber));
  attemptResult conflict = inProgress;
  conflict.body = env("idempotency_conflict");
  EXPECT_FALSE(retryableAttempt("refund", conflict));
  attemptResult bad;
  bad.status = 400;
  EXPECT_FALSE(retryableAttempt("describe", bad));
  // Starts from the 503 that was retryable above, so the violation alone turns the answer to
  // false.
  attemptResult violated = ok503;
  violated.violation = violation{"schema_invalid", std::nullopt};
  EXPECT_FALSE(retryableAttempt("describe", violated));

  attemptResult failed;
  failed.err = Wrap(egress::ErrConnection, "reset");
  EXPECT_TRUE(retryableAttempt("refund", failed));
  // The error stays the same retryable connection failure. Only the timeout flag changes the
  // answer, so it must be reset before the next error is tried.
  failed.timedOut = true;
  EXPECT_FALSE(retryableAttempt("refund", failed));
  failed.timedOut = false;
  failed.err = Wrap(egress::ErrNotPublic, "10.0.0.1");
  EXPECT_FALSE(retryableAttempt("describe", failed));
  // A blocked private address means that nothing was sent. An oversized body, checked below,
  // proves that the merchant answered, so that attempt may have had an effect although it is not
  // repeated.
  EXPECT_FALSE(mayHaveReached(failed));
  failed.err = egress::ErrBodyTooLarge;
  EXPECT_FALSE(retryableAttempt("describe", failed));
  EXPECT_TRUE(mayHaveReached(failed));
}

// Accepts whole seconds of up to six digits: 999999 passes and 1000000 does not. Signs, fractions,
// units and HTTP dates are refused too. A refused value gives zero seconds, the same as a header
// of 0, so callers cannot tell the two apart.
TEST(Retry, RetryAfterHeader) {
  using std::chrono::seconds;
  EXPECT_EQ(retryAfter("1"), seconds(1));
  EXPECT_EQ(retryAfter(" 3 "), seconds(3));
  // The surrounding characters are a no-break space and an ideographic space, so trimming has to
  // know Unicode spaces and not just ASCII ones.
  EXPECT_EQ(retryAfter("\u00A04\u3000"), seconds(4));
  EXPECT_EQ(retryAfter("0"), seconds(0));
  EXPECT_EQ(retryAfter("999999"), seconds(999999));
  for (const char* bad :
       {"", "-1", "1000000", "1.5", "Wed, 21 Oct 2026 07:28:00 GMT", "+2", "2s"}) {
    EXPECT_EQ(retryAfter(bad), seconds(0)) << bad;
  }
}

// The steps share one record and build on each other, so moving a line changes what the later
// checks see. A mismatch needs both a flag from the merchant and an expectation for the status and
// outcome.
TEST(Records, ExpectedRetryableAndMismatch) {
  CallRecord rec;
  rec.HTTPStatus = 422;
  rec.Outcome = Outcome("refused");
  EXPECT_FALSE(rec.RetryableMismatch());  // no flag: never a mismatch
  rec.ErrorRetryable = true;
  EXPECT_TRUE(rec.RetryableMismatch());
  rec.ErrorRetryable = false;
  EXPECT_FALSE(rec.RetryableMismatch());
  // ErrorRetryable is still false from the step before, while in_progress expects true, hence the
  // mismatch.
  rec.HTTPStatus = 409;
  rec.Outcome = Outcome("in_progress");
  EXPECT_TRUE(rec.RetryableMismatch());
  rec.Outcome = Outcome("contract_violation");
  EXPECT_FALSE(rec.RetryableMismatch());  // 409 with another outcome: no expectation
  // The outcome is still contract_violation, which gave no expectation with 409. For 503 the
  // status alone is enough to expect true.
  rec.HTTPStatus = 503;
  EXPECT_TRUE(rec.RetryableMismatch());
  EXPECT_EQ(ExpectedRetryable(429, "rate_limited"), std::make_pair(true, true));
  EXPECT_EQ(ExpectedRetryable(302, "transport_error").second, false);
}

// The result has three states: true, false and no flag given. Reporting a missing flag as false
// would make RetryableMismatch find mismatches that the merchant never caused.
TEST(Records, ErrorRetryableComesOnlyFromErrorAnswers) {
  attemptResult r;
  r.status = 422;
  // The flag is returned as the merchant sent it, even though a 422 is expected to say false. That
  // difference is what the mismatch check looks for.
  r.body = env("not_refundable", "true");
  EXPECT_EQ(errorRetryable(r), std::optional<bool>(true));
  r.status = 200;  // an answer that merely looks like an envelope
  EXPECT_EQ(errorRetryable(r), std::nullopt);
  r.status = 503;
  r.body = R"({"error":{"code":"unavailable","message":"m"}})";
  EXPECT_EQ(errorRetryable(r), std::nullopt);
  r.body = env("unavailable", "true");
  // The body now has a readable flag, so the empty result comes from endpointStatus alone.
  r.endpointStatus = true;
  EXPECT_EQ(errorRetryable(r), std::nullopt);
}

TEST(Errors, Constructors) {
  // A status adds the words "answered 503". Status 0 means that there was no answer, so the second
  // text names just the outcome, though its suffix still shows http 0.
  Error pe = providerErr("get_customer", "server_error", 503, true);
  EXPECT_EQ(pe.Text(),
            "psp merchant: get_customer answered 503 (server_error) (server_error, http 503)");
  EXPECT_EQ(providerErr("describe", "timeout", 0, true).Text(),
            "psp merchant: describe: timeout (timeout, http 0)");

  // final is a keyword only in certain places in C++, so it can name a function. This one attaches
  // the given sentinel and leaves the error not retryable.
  Error f = final(psp::ErrNotFound, "get_customer", "not_found", 404);
  EXPECT_TRUE(Is(f, psp::ErrNotFound));
  EXPECT_FALSE(As<psp::ProviderError>(f)->Retryable);

  Error cause = Error::New("why");
  // Joins three parts that can each be found later: the unknown-outcome sentinel, the cause and a
  // retryable ProviderError. The text below fixes their order.
  Error u = unknownOutcome("refund", "timeout", 0, cause);
  EXPECT_TRUE(Is(u, psp::ErrOutcomeUnknown));
  EXPECT_TRUE(Is(u, cause));
  EXPECT_TRUE(As<psp::ProviderError>(u)->Retryable);
  EXPECT_EQ(u.Text(), psp::ErrOutcomeUnknown.Text() +
                          ": why: " + providerErr("refund", "timeout", 0, true).Text());

  Error rr = retryable("describe", "timeout", 200, cause);
  EXPECT_TRUE(Is(rr, cause));
  EXPECT_FALSE(Is(rr, psp::ErrOutcomeUnknown));
  EXPECT_TRUE(As<psp::ProviderError>(rr)->Retryable);
  // The operation alone makes the difference: describe above stays free of ErrOutcomeUnknown,
  // while refund gets it, even without a cause.
  EXPECT_TRUE(Is(retryable("refund", "timeout", 0), psp::ErrOutcomeUnknown));

  // A schema failure with a sentence: the sentence is appended and findable.
  const std::string where = "customer.json#/properties/emails/maxItems";
  const std::string sentence = "`emails` has too many items";
  Error ce = contractErr("get_customer", 200,
                         violation{"schema_invalid", schemaError(where, false, sentence)});
  // Searching backwards from position 0 can match only at the very start, so this is a prefix
  // test. The rest of the text stays free to change.
  EXPECT_EQ(
      ce.Text().rfind(
          psp::ErrContractViolation.Text() + " (schema_invalid): `emails` has too many items: ", 0),
      0u)
      << ce.Text();
  // Keeps two cases apart: nullopt means that the error holds no violation, and an empty string
  // means that there is one without a sentence, as for the redirect below.
  auto problem = [](const Error& err) {
    std::optional<violation> v = asViolation(err);
    return v ? std::optional<std::string>(v->problem) : std::nullopt;
  };
  EXPECT_EQ(problem(ce), std::optional<std::string>("`emails` has too many items"));
  EXPECT_FALSE(As<psp::ProviderError>(ce)->Retryable);
  // There is no cause to take a sentence from, so it comes from the detail word. Even with status
  // 200 the refund's outcome is unknown, since the answer could not be used.
  Error cm = contractErr("refund", 200, violation{"amount_overflow", std::nullopt});
  EXPECT_TRUE(Is(cm, psp::ErrOutcomeUnknown));
  EXPECT_TRUE(Is(cm, psp::ErrContractViolation));
  EXPECT_EQ(problem(cm),
            std::optional<std::string>("an `amount_minor` is larger than a 64-bit integer"));
  EXPECT_EQ(problem(contractErr("describe", 302, violation{"redirect", std::nullopt})),
            std::optional<std::string>(""));

  // asViolation: the violation itself, or one made from a schema failure, whose cause is the
  // failure; a violation wins over a schema failure met before it.
  EXPECT_EQ(asViolation(violationError(violation{"target_mismatch", std::nullopt}))->detail,
            "target_mismatch");
  // The second argument of schemaError selects the detail: false gave schema_invalid above, and
  // true gives card_number_in_field. The Prefix around it shows that the failure is found inside
  // other errors.
  std::optional<violation> v = asViolation(Prefix("decode", schemaError(where, true, sentence)));
  ASSERT_TRUE(v);
  EXPECT_EQ(v->detail, "card_number_in_field");
  EXPECT_EQ(v->problem, sentence);
  ASSERT_TRUE(v->cause);
  // The cause keeps the schema path but not the sentence, which is found in problem instead.
  EXPECT_EQ(v->cause->Text(), "schema: " + where);
  EXPECT_EQ(asViolation(Join(schemaError(where), fieldViolation("target_mismatch", "x")))->detail,
            "target_mismatch");
  EXPECT_FALSE(asViolation(Error::New("other")));
  EXPECT_EQ(violationError(violation{"schema_invalid", Error::New("body does not decode")}).Text(),
            "contract violation (schema_invalid): body does not decode");
}

// Sixteen bare digits are refused because they could be a card number, while a UUID with many
// digits passes. An empty value, a slash and a leading hyphen are refused as well.
TEST(Errors, CheckRef) {
  EXPECT_TRUE(checkRef("transaction_ref", "ch_1001"));
  EXPECT_TRUE(checkRef("customer_ref", "0190a5b2-7c3d-7e4f-8a9b-0c1d2e3f4a5b"));
  for (const char* bad : {"", "4111111111111111", "a/b", "-lead"}) {
    Status s = checkRef("transaction_ref", bad);
    // Must be fatal, because the next line reads the error, which exists only if the check failed.
    ASSERT_FALSE(s) << bad;
    EXPECT_TRUE(Is(s.error(), psp::ErrInvalidRequest));
    EXPECT_THAT(s, ErrorText(psp::ErrInvalidRequest.Text() +
                             ": transaction_ref is not a merchant reference"));
  }
}

TEST(Errors, SettledAfterReach) {
  attemptResult r;
  r.status = 422;
  r.body = env("not_refundable");
  // Says that an earlier attempt of the same call may have reached the merchant, so the last
  // answer alone may not tell what happened to the refund.
  r.reachedBefore = true;
  classified refused = classifyStatus("refund", 422, r.body);
  // An explicit refusal in an envelope settles the matter in spite of the earlier attempt. SameAs
  // asks for the very error that was passed in, not a new one with the same content.
  EXPECT_TRUE(settledAfterReach("refund", refused.outcome, refused.detail, refused.err, r)
                  .SameAs(refused.err));

  r.status = 409;
  r.body = env("idempotency_conflict");
  classified conflict = classifyStatus("refund", 409, r.body);
  // On a first attempt this 409 is final. After an earlier reach it proves nothing about that
  // attempt, so the conflict sentinel must disappear and the outcome becomes unknown.
  Error settled = settledAfterReach("refund", conflict.outcome, conflict.detail, conflict.err, r);
  EXPECT_TRUE(Is(settled, psp::ErrOutcomeUnknown));
  EXPECT_FALSE(Is(settled, psp::ErrIdempotencyConflict));
  EXPECT_NE(settled.Text().find("an earlier attempt may have reached the merchant"),
            std::string::npos);

  // A 404 without an envelope is a RefusalError, but not an explicit refusal.
  r.status = 404;
  r.body = "";
  classified missing = classifyStatus("refund", 404, "");
  EXPECT_TRUE(
      Is(settledAfterReach("refund", missing.outcome, "", missing.err, r), psp::ErrOutcomeUnknown));

  classified busy = classifyStatus("refund", 503, "");
  // A 503 on a refund already carries ErrOutcomeUnknown, so the error comes back unchanged and is
  // not wrapped a second time.
  EXPECT_TRUE(settledAfterReach("refund", busy.outcome, "", busy.err, r).SameAs(busy.err));
}

}  // namespace
}  // namespace tallyvet::merchant
