// The live check's failure vocabulary: FailureOf row by row over the records and errors the
// client produces, the retryable-flag rule, fixture references, fixture and dry-run failures.
#include <gtest/gtest.h>

#include <functional>
#include <ostream>

#include "merchant/check/check.h"
#include "merchant/check/run.h"
#include "merchant/client.h"
#include "merchant/internal/classify.h"
#include "merchant/internal/schema.h"
#include "merchant/internal/wire.h"
#include "platform/egress/egress.h"

namespace tallyvet::merchant {
namespace {

using namespace internal;

// Builds the record of one attempt by hand. A row lists its attempts oldest first, and a status of
// 0 stands for an attempt that got no HTTP answer. The detail stays empty for outcomes that need
// no further word. The retryable flag is not a parameter: a test that needs it sets ErrorRetryable
// afterwards.
CallRecord record(const char* op, int status, const char* outcome, const char* detail = "") {
  CallRecord r;
  r.Provider = psp::Provider(psp::kProviderMerchant);
  r.Operation = Operation(op);
  r.HTTPStatus = status;
  r.Outcome = Outcome(outcome);
  r.Detail = detail;
  return r;
}

// Builds the error of a refused call. The code given here and the detail of the matching record
// are written separately, so a row has to keep the two in step. The class exists in the error
// alone, because record() sets none.
Error refusalErr(const char* code, psp::RefusalClass cls) {
  psp::RefusalError r;
  r.Provider = psp::Provider(psp::kProviderMerchant);
  r.Code = code;
  r.Class = std::move(cls);
  return psp::MakeRefusalError(std::move(r));
}

// The error a call ends with when its last attempt failed at the transport with a reason.
Error transportFailure(const char* op, const Error& kind, egress::FailureReason reason,
                       bool timedOut = false) {
  // The attempt goes through classify instead of being wrapped by hand, so the row gets the error
  // nesting that classify gives this operation, and FailureOf has to find the reason inside it.
  attemptResult r;
  // Both the reason and the kind are listed as causes, while the text is the kind's own. The host,
  // the port and the sentence are therefore found in the ReasonError and not in the message.
  r.err = Error::Make(kind.Text(), {egress::ReasonError(std::move(reason)), kind});
  // A deadline is told to classify by this flag as well as by the error, so the rows that use
  // ErrDeadlineExceeded also pass true.
  r.timedOut = timedOut;
  // Just the error is kept from the result. The row writes its record itself, and nothing checks
  // that the record's detail word and the kind passed here describe the same failure.
  return classify(op, r).err;
}

// One case of the table: the attempts and the final error go in, and the code and the full detail
// text are expected out. The name becomes part of the test's name, so it must be unique in the
// table and made of letters, digits and underscores.
struct failureRow {
  const char* name;
  std::vector<CallRecord> records;
  // A function and not a value, so the error is built when the test body runs and not when the
  // table is built. The optional return type lets a row answer nullopt for a call that ended
  // without an error.
  std::function<std::optional<Error>()> err;
  const char* code;
  // A std::string, because some rows join a shared constant to their literal.
  std::string detail;
};

// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of
// failureRow. Without it a failing row would be printed as the raw bytes of the struct.
void PrintTo(const failureRow& r, std::ostream* os) { *os << r.name; }

class CheckFailureOf : public ::testing::TestWithParam<failureRow> {};

// Compares the whole detail, not a part of it, so a changed word, space or full stop in a message
// fails its row. The texts in the table have to change together with the messages.
TEST_P(CheckFailureOf, CodeAndDetail) {
  const failureRow& r = GetParam();
  // The error factory is called here, once per row, and its result is handed over together with
  // the records, as the two halves of one finished call.
  CheckFailure f = FailureOf(r.records, r.err());
  EXPECT_EQ(f.Code, r.code);
  EXPECT_EQ(f.Detail, r.detail);
}

// Serves as the input of the schema error and as the end of the expected detail, which shows that
// the sentence passes through unchanged.
const std::string kSchemaSentence = "`email` must be an e-mail address";

// Rows without records get not_sent, and their sentence is chosen from the error; with no error at
// all the invalid-reference sentence is the fallback. With records, the last one selects the code:
// a 503 server_error gives http_503, while a transport error takes its code from the detail word,
// so dns gives dns_failed. A timeout gives timeout whether the status is 0 or 200.
INSTANTIATE_TEST_SUITE_P(
    Table, CheckFailureOf,
    ::testing::Values(
        // Never sent.
        failureRow{"not_supported",
                   {},
                   [] { return Wrap(psp::ErrNotSupported, "get_subscription"); },
                   "not_sent",
                   "the call was not sent: the operation needs a capability describe does not "
                   "declare"},
        failureRow{"invalid_reference",
                   {},
                   [] { return checkRef("customer_ref", "-bad").error(); },
                   "not_sent",
                   "the call was not sent: Paylark refused the request before sending it (an "
                   "invalid reference)"},
        failureRow{"run_interrupted",
                   {},
                   [] { return Prefix("merchant: refund was not sent", ErrCanceled); },
                   "not_sent",
                   "the call was not sent: the run was interrupted"},
        failureRow{"no_error_at_all",
                   {},
                   [] { return std::nullopt; },
                   "not_sent",
                   "the call was not sent: Paylark refused the request before sending it (an "
                   "invalid reference)"},
        // The last record decides.
        failureRow{"ok_unusable",
                   {record("get_transaction", 200, "ok")},
                   [] { return Error::New("the transaction answered is another one"); },
                   "unexpected_outcome",
                   "get_transaction answered 200 and the answer could not be used"},
        failureRow{"refused",
                   {record("refund", 422, "refused", "already_refunded")},
                   [] { return refusalErr("already_refunded", psp::kRefusalState); },
                   "unexpected_outcome",
                   "refund answered 422 with refusal already_refunded"},
        failureRow{"timeout_validation_busy",
                   {record("get_customer", 200, "timeout", "validation_busy")},
                   [] { return ErrTooManyAnswers; },
                   "timeout",
                   "get_customer answered, but Paylark was validating as many answers as it may "
                   "and did not read this one in time: run the check again"},
        failureRow{"timeout",
                   {record("describe", 0, "timeout")},
                   [] { return retryable("describe", "timeout", 0); },
                   "timeout",
                   "describe did not answer within the contract's timeout"},
        failureRow{"not_found",
                   {record("get_customer", 404, "not_found")},
                   [] { return final(psp::ErrNotFound, "get_customer", "not_found", 404); },
                   "not_found",
                   "get_customer answered 404"},
        failureRow{"in_progress",
                   {record("cancel_subscription", 409, "in_progress")},
                   [] { return unknownOutcome("cancel_subscription", "in_progress", 409); },
                   "http_409",
                   "cancel_subscription answered 409 (in_progress)"},
        failureRow{"rate_limited",
                   {record("get_customer", 429, "rate_limited")},
                   [] { return retryable("get_customer", "rate_limited", 429); },
                   "http_429",
                   "get_customer answered 429 (rate_limited)"},
        failureRow{
            "invalid_request",
            {record("find_customers", 400, "invalid_request")},
            [] { return final(psp::ErrInvalidRequest, "find_customers", "invalid_request", 400); },
            "http_400",
            "find_customers answered 400 (invalid_request)"},
        failureRow{"idempotency_conflict",
                   {record("refund", 409, "idempotency_conflict")},
                   [] {
                     // The code is built from the status, so this row and the in_progress row both
                     // give http_409. The outcome in brackets is what tells the two apart in the
                     // detail.
                     return final(psp::ErrIdempotencyConflict, "refund", "idempotency_conflict",
                                  409);
                   },
                   "http_409",
                   "refund answered 409 (idempotency_conflict)"},
        failureRow{"jsonrpc_error",
                   {record("get_customer", 500, "server_error", "jsonrpc_error")},
                   [] { return retryable("get_customer", "server_error", 500); },
                   "jsonrpc_error",
                   "get_customer answered a JSON-RPC error (an unknown tool, invalid arguments "
                   "or a server fault), handled as a 5xx"},
        failureRow{"server_error",
                   {record("get_transaction", 503, "server_error")},
                   [] { return retryable("get_transaction", "server_error", 503); },
                   "http_503",
                   "get_transaction answered 503 (server_error)"},
        failureRow{"dns",
                   {record("describe", 0, "transport_error", "dns")},
                   [] { return retryable("describe", "transport_error", 0); },
                   "dns_failed",
                   "the base URL's host name does not resolve"},
        failureRow{"tls",
                   {record("describe", 0, "transport_error", "tls")},
                   [] { return retryable("describe", "transport_error", 0); },
                   "tls_handshake_failed",
                   "the TLS handshake failed: the certificate must be valid for the host and "
                   "chain to a public CA"},
        failureRow{"redirect",
                   {record("describe", 302, "transport_error", "redirect")},
                   [] { return providerErr("describe", "transport_error", 302, false); },
                   "redirect_refused",
                   "describe answered 302 with a redirect; Paylark follows none: configure the "
                   "final URL"},
        failureRow{"egress_refused",
                   {record("describe", 0, "transport_error", "egress_refused")},
                   [] { return providerErr("describe", "transport_error", 0, false); },
                   "egress_refused",
                   "Paylark's egress refused the base URL: https on port 443 to a public host "
                   "only"},
        failureRow{"private_address",
                   {record("describe", 0, "transport_error", "private_address")},
                   [] { return providerErr("describe", "transport_error", 0, false); },
                   "private_address",
                   "the base URL's host resolves to an address outside the public internet; "
                   "Paylark reaches only public addresses"},
        failureRow{"connection",
                   {record("describe", 0, "transport_error", "connection")},
                   [] { return retryable("describe", "transport_error", 0); },
                   "connection_failed",
                   "the connection failed or was closed without an answer"},
        // The transport's reason follows the text: the host and port, and what happened.
        failureRow{"connection_with_reason",
                   {record("describe", 0, "transport_error", "connection")},
                   [] {
                     return transportFailure(
                         "describe", egress::ErrConnection,
                         {"127.0.0.1", "4000",
                          "the connection was refused (nothing listens on that port)"});
                   },
                   "connection_failed",
                   "the connection failed or was closed without an answer; 127.0.0.1:4000: the "
                   "connection was refused (nothing listens on that port)"},
        failureRow{"tls_with_reason_on_a_mutation",
                   {record("refund", 0, "transport_error", "tls")},
                   [] {
                     // The same path with a mutation. The reason has to be found whatever classify
                     // wraps around a refund's transport error, and the detail takes the same form
                     // as for describe.
                     return transportFailure(
                         "refund", egress::ErrTLS,
                         {"sandbox.test", "443", "the certificate is self-signed"});
                   },
                   "tls_handshake_failed",
                   "the TLS handshake failed: the certificate must be valid for the host and "
                   "chain to a public CA; sandbox.test:443: the certificate is self-signed"},
        failureRow{"dns_with_reason",
                   {record("describe", 0, "transport_error", "dns")},
                   [] {
                     // The reason says nearly the same as the fixed sentence. Both are kept, since
                     // the reason adds the host and port and the texts are not compared with each
                     // other.
                     return transportFailure(
                         "describe", egress::ErrNameResolution,
                         {"missing.test", "443", "the host name does not resolve"});
                   },
                   "dns_failed",
                   "the base URL's host name does not resolve; missing.test:443: the host name "
                   "does not resolve"},
        failureRow{"timeout_before_an_answer_with_reason",
                   {record("get_customer", 0, "timeout")},
                   [] {
                     // The status of 0 in the record means that no answer had begun, so the reason
                     // is added to the timeout sentence.
                     return transportFailure(
                         "get_customer", ErrDeadlineExceeded,
                         {"127.0.0.1", "4000", "the request was sent and no answer came in time"},
                         true);
                   },
                   "timeout",
                   "get_customer did not answer within the contract's timeout; 127.0.0.1:4000: "
                   "the request was sent and no answer came in time"},
        // A timeout while the answer was read has an answer: nothing is added.
        failureRow{"timeout_after_an_answer",
                   {record("get_customer", 200, "timeout")},
                   [] {
                     // The error is built just as in the row before, with a reason inside it. The
                     // difference that counts is the record's status, 200 instead of 0, and it
                     // must keep the words "no answer" and the address out of the detail.
                     return transportFailure("get_customer", ErrDeadlineExceeded,
                                             {"127.0.0.1", "4000", "no answer"}, true);
                   },
                   "timeout",
                   "get_customer did not answer within the contract's timeout"},
        // The host comes from the configuration; a card number in it is masked all the same.
        failureRow{"reason_masked",
                   {record("describe", 0, "transport_error", "connection")},
                   [] {
                     // The host begins with 16 digits that read as a card number. The mask
                     // replaces those digits and leaves the rest, so .example, the port and the
                     // sentence still reach the reader.
                     return transportFailure(
                         "describe", egress::ErrConnection,
                         {"4111111111111111.example", "443", "the connection was reset"});
                   },
                   "connection_failed",
                   "the connection failed or was closed without an answer; [card number "
                   "removed].example:443: the connection was reset"},
        failureRow{"schema_invalid_with_problem",
                   {record("get_customer", 200, "contract_violation", "schema_invalid")},
                   [] {
                     // The schema error carries a path and a sentence. The detail shows the
                     // sentence after a colon, and the path /email does not appear in it.
                     return contractErr("get_customer", 200,
                                        violation{"schema_invalid",
                                                  schemaError("/email", false, kSchemaSentence)});
                   },
                   "schema_invalid",
                   "get_customer answered 200 with a body that breaks the contract "
                   "(schema_invalid): " +
                       kSchemaSentence},
        // A mutation's violation sits inside an unknown outcome; its problem is still found.
        failureRow{
            "mutation_problem_inside_unknown_outcome",
            {record("refund", 200, "contract_violation", "amount_not_integer")},
            [] {
              // No problem is passed, and still a sentence is expected: for amount_not_integer it
              // comes from the code word and not from the caller.
              return contractErr("refund", 200, violation{"amount_not_integer", std::nullopt});
            },
            "amount_not_integer",
            "refund answered 200 with a body that breaks the contract "
            "(amount_not_integer): an `amount_minor` is not written as an integer: write "
            "`4999`, never `4999.0` or `4.999e3`"},
        failureRow{"card_number_without_problem",
                   {record("get_transaction", 200, "contract_violation", "card_number_in_field")},
                   [] {
                     // Also passed without a problem, but this code word has no sentence of its
                     // own. The detail must then end at the closing bracket, with no colon left
                     // hanging.
                     return contractErr("get_transaction", 200,
                                        violation{"card_number_in_field", std::nullopt});
                   },
                   "card_number_in_field",
                   "get_transaction answered 200 with a body that breaks the contract "
                   "(card_number_in_field)"},
        failureRow{"empty_problem_adds_nothing",
                   {record("get_customer", 200, "contract_violation", "mcp_protocol")},
                   [] {
                     // A problem is present here, but it is a plain error that was not built by
                     // schemaError or mcpViolation. Its text must not appear in the detail, so
                     // having a cause is not enough to have it quoted.
                     return contractErr("get_customer", 200,
                                        violation{"mcp_protocol", Error::New("no sentence")});
                   },
                   "mcp_protocol",
                   "get_customer answered 200 with a body that breaks the contract "
                   "(mcp_protocol)"},
        // Over MCP the binding's cause is the problem: the detail names what broke, after the
        // text every violation has; a mutation's sits inside its unknown outcome.
        failureRow{"mcp_protocol_names_its_cause",
                   {record("describe", 200, "contract_violation", "mcp_protocol")},
                   [] {
                     // The code word is the same as in the row before, but the cause goes through
                     // mcpViolation, and now its text is quoted. A binding error that should reach
                     // the reader has to be built that way.
                     return contractErr(
                         "describe", 200,
                         mcpViolation("mcp_protocol", Error::New("the MCP session did not open")));
                   },
                   "mcp_protocol",
                   "describe answered 200 with a body that breaks the contract (mcp_protocol): the "
                   "MCP session did not open"},
        failureRow{"unreadable_error_names_its_cause_on_a_mutation",
                   {record("refund", 200, "contract_violation", "unreadable_error")},
                   [] {
                     // The cause sits one level deeper than for describe, inside the unknown
                     // outcome of the refund, and the detail must still end with it.
                     return contractErr(
                         "refund", 200,
                         mcpViolation(
                             "unreadable_error",
                             Error::New("a tool error without a readable error envelope")));
                   },
                   "unreadable_error",
                   "refund answered 200 with a body that breaks the contract (unreadable_error): a "
                   "tool error without a readable error envelope"},
        failureRow{"violation_without_detail",
                   {record("get_customer", 200, "contract_violation")},
                   [] {
                     // With no code word in the violation or in the record there is nothing
                     // specific to report. The code falls back to unexpected_outcome and the
                     // brackets are left out instead of standing empty.
                     return contractErr("get_customer", 200, violation{"", std::nullopt});
                   },
                   "unexpected_outcome",
                   "get_customer answered 200 with a body that breaks the contract"},
        failureRow{"credentials_rejected",
                   {record("describe", 403, "credentials_rejected")},
                   [] {
                     // The code follows the status as for other refused statuses, giving http_403,
                     // but the detail has a sentence of its own instead of the outcome in
                     // brackets.
                     return final(psp::ErrCredentialsRejected, "describe", "credentials_rejected",
                                  403);
                   },
                   "http_403",
                   "describe answered 403: the merchant refused Paylark's signature, bearer "
                   "token, client certificate or edge header"},
        failureRow{"unknown_outcome_word",
                   {record("get_operation", 200, "settled")},
                   [] { return Error::New("?"); },
                   "unexpected_outcome",
                   "get_operation ended with settled"},
        // Only the last attempt of a retried call decides.
        failureRow{"retried_last_attempt_decides",
                   {record("get_customer", 503, "server_error"),
                    record("get_customer", 0, "transport_error", "connection"),
                    record("get_customer", 429, "rate_limited")},
                   [] { return retryable("get_customer", "rate_limited", 429); },
                   "http_429",
                   "get_customer answered 429 (rate_limited)"}),
    [](const ::testing::TestParamInfo<failureRow>& i) { return std::string(i.param.name); });

// One answer and the flag its error envelope carried. The outcome is needed besides the status
// because 409 has no single right value: idempotency_conflict wants false and in_progress wants
// true.
struct retryRow {
  const char* name;
  int status;
  const char* outcome;
  // Three states: true, false, or nothing when the envelope had no flag. A missing flag must not
  // be read as false, because 422 with false passes while 422 without a flag is a failure.
  std::optional<bool> flag;
  std::optional<std::string> detail;  // nothing: no failure
};

void PrintTo(const retryRow& r, std::ostream* os) { *os << r.name; }

class CheckRetryableFailure : public ::testing::TestWithParam<retryRow> {};

TEST_P(CheckRetryableFailure, Rule) {
  const retryRow& r = GetParam();
  // The operation is refund in each row, whatever the outcome. The expected details name the call
  // by the text passed to RetryableFailure, not by this operation.
  CallRecord rec = record("refund", r.status, r.outcome);
  rec.ErrorRetryable = r.flag;
  std::optional<CheckFailure> f = RetryableFailure("a refund over the remainder", rec);
  // The streamed f->Detail is evaluated when the expectation fails, which is when f holds a value,
  // so an empty optional is not read here.
  if (!r.detail) {
    EXPECT_FALSE(f) << f->Detail;
    return;
  }
  // Must be an ASSERT: it leaves the test when f is empty, before the lines below dereference it.
  ASSERT_TRUE(f);
  // A wrong flag and a missing flag share this code; the detail is what tells them apart.
  EXPECT_EQ(f->Code, "retryable_mismatch");
  EXPECT_EQ(f->Detail, *r.detail);
}

// The middle of the missing-flag sentence. It starts and ends with a space because a row puts the
// status before it and the expected value after it: "answered 429", this text, "true for this
// status". Unlike a wrong flag, a missing one is reported without the outcome in brackets.
const std::string kMissing =
    " without the error envelope's retryable flag; error.json requires it, "
    "and term 7 makes it ";
// The end of the wrong-flag sentence. It brings the full stop that closes the part before it, so
// the rows leave theirs out.
const std::string kAgree = ". Paylark acts on the status only, but the flag must agree with it";

// The rule the rows pin down: 400, 401, 403, 404 and 422 want false; 429 and the 5xx range, tried
// at both ends with 500 and 599, want true; 409 depends on the outcome, and another outcome there
// fixes nothing. For 200, 418 and no answer the flag is not judged, so it may be missing or hold
// either value. Example: 500 with false gives retryable_mismatch, and 599 with true gives no
// failure.
INSTANTIATE_TEST_SUITE_P(
    Table, CheckRetryableFailure,
    ::testing::Values(
        retryRow{"conflict_true", 409, "idempotency_conflict", true,
                 "a refund over the remainder answered 409 (idempotency_conflict) with retryable "
                 "true; term 7 makes it false" +
                     kAgree},
        retryRow{"conflict_false", 409, "idempotency_conflict", false, std::nullopt},
        retryRow{"in_progress_true", 409, "in_progress", true, std::nullopt},
        retryRow{"in_progress_false", 409, "in_progress", false,
                 "a refund over the remainder answered 409 (in_progress) with retryable false; "
                 "term 7 makes it true" +
                     kAgree},
        retryRow{"in_progress_missing", 409, "in_progress", std::nullopt,
                 "a refund over the remainder answered 409" + kMissing + "true for this status"},
        retryRow{"other_409_fixes_nothing", 409, "contract_violation", true, std::nullopt},
        retryRow{"422_true", 422, "refused", true,
                 "a refund over the remainder answered 422 (refused) with retryable true; term 7 "
                 "makes it false" +
                     kAgree},
        retryRow{"422_false", 422, "refused", false, std::nullopt},
        retryRow{"422_missing", 422, "refused", std::nullopt,
                 "a refund over the remainder answered 422" + kMissing + "false for this status"},
        retryRow{"400_missing", 400, "invalid_request", std::nullopt,
                 "a refund over the remainder answered 400" + kMissing + "false for this status"},
        retryRow{"401_true", 401, "credentials_rejected", true,
                 "a refund over the remainder answered 401 (credentials_rejected) with retryable "
                 "true; term 7 makes it false" +
                     kAgree},
        retryRow{"403_false", 403, "credentials_rejected", false, std::nullopt},
        retryRow{"404_false", 404, "not_found", false, std::nullopt},
        retryRow{"429_true", 429, "rate_limited", true, std::nullopt},
        retryRow{"429_missing", 429, "rate_limited", std::nullopt,
                 "a refund over the remainder answered 429" + kMissing + "true for this status"},
        retryRow{"500_false", 500, "server_error", false,
                 "a refund over the remainder answered 500 (server_error) with retryable false; "
                 "term 7 makes it true" +
                     kAgree},
        retryRow{"599_true", 599, "server_error", true, std::nullopt},
        retryRow{"200_fixes_nothing", 200, "ok", std::nullopt, std::nullopt},
        retryRow{"418_fixes_nothing", 418, "contract_violation", false, std::nullopt},
        retryRow{"no_answer_fixes_nothing", 0, "timeout", std::nullopt, std::nullopt}),
    [](const ::testing::TestParamInfo<retryRow>& i) { return std::string(i.param.name); });

// The checks run in a fixed order: an empty reference is missing, then the pattern is tested, then
// the digit run. A value that breaks more than one rule is reported under the first.
TEST(CheckFixtureRef, Conditions) {
  // The expected texts are compared byte by byte, and the range is written with an en dash, not a
  // hyphen, so this literal and the message must use the same character.
  const std::string notRef =
      " is not a reference (1–128 of A-Z a-z 0-9 . _ : -, starting with a letter or a digit)";
  const std::string card =
      " holds a run of 13 or more digits, which Paylark refuses as a card number; encode "
      "numeric ids with base32 or base62 (a canonical UUID is accepted)";
  struct row {
    const char* field;
    std::string value;
    const char* code;  // nullptr: usable
    std::string detail;
  };
  // The limits in numbers: c and 128 x make 129 characters, one too many, while c and 127 x make
  // 128 and pass. Hyphens do not break a digit run, so sub_4111-1111-1111-1111 counts 16 digits
  // and is refused; cus_123456789012 has 12, one below the limit. The all-digit UUID has 32 digits
  // and passes because of its canonical shape.
  const std::vector<row> rows = {
      {"customer_ref", "", "fixture_missing",
       "the fixture has no customer_ref; designate one in the provider settings"},
      {"transaction_ref", "-tx1", "fixture_ref_invalid", "the fixture's transaction_ref" + notRef},
      {"transaction_ref", "tx 1", "fixture_ref_invalid", "the fixture's transaction_ref" + notRef},
      {"customer_ref", "cüs_1", "fixture_ref_invalid", "the fixture's customer_ref" + notRef},
      {"customer_ref", "c" + std::string(128, 'x'), "fixture_ref_invalid",
       "the fixture's customer_ref" + notRef},
      // A card-shaped run is tested only after the pattern: an invalid one says so first.
      {"customer_ref", "4111111111111111 ", "fixture_ref_invalid",
       "the fixture's customer_ref" + notRef},
      {"subscription_ref", "4111111111111111", "card_number_in_field",
       "the fixture's subscription_ref" + card},
      {"subscription_ref", "sub_4111-1111-1111-1111", "card_number_in_field",
       "the fixture's subscription_ref" + card},
      {"customer_ref", "c" + std::string(127, 'x'), nullptr, ""},
      {"customer_ref", "cus_123456789012", nullptr, ""},
      {"transaction_ref", "12345678-1234-4234-8234-123456789012", nullptr, ""},
      {"transaction_ref", "0190a5b2-7c3d-7e4f-8a9b-0c1d2e3f4a5b", nullptr, ""},
  };
  for (const row& r : rows) {
    // The rows share one test and their field names repeat, so the value is what identifies a
    // failing row in the output.
    SCOPED_TRACE(r.value);
    std::optional<CheckFailure> f = fixtureRef(r.field, r.value);
    if (r.code == nullptr) {
      EXPECT_FALSE(f) << f->Code;
      continue;
    }
    // Stops the whole test and not just this row, so the rows after a failure here are not run.
    // The mismatches below are EXPECTs and let the loop go on.
    ASSERT_TRUE(f);
    EXPECT_EQ(f->Code, r.code);
    EXPECT_EQ(f->Detail, r.detail);
  }
}

// Covers when fixtureFailure gives its own answer, a last record of not_found, and when it hands
// the call on to FailureOf.
TEST(CheckFixtureFailure, A404AtTheEndIsAMissingFixture) {
  // The earlier 503 is there to show that it does not count: the last attempt ended in 404, so the
  // fixture is reported as not existing. The third argument is put into the sentence as it stands.
  CheckFailure missing = fixtureFailure(
      {record("get_customer", 503, "server_error"), record("get_customer", 404, "not_found")},
      final(psp::ErrNotFound, "get_customer", "not_found", 404), "the fixture customer");
  EXPECT_EQ(missing, (CheckFailure{kCodeFixtureNotFound,
                                   "get_customer answered 404: the fixture customer does not "
                                   "exist at the merchant"}));

  // A 404 that a later attempt superseded, and a call never sent, are FailureOf's.
  std::vector<CallRecord> recs = {record("get_transaction", 404, "not_found"),
                                  record("get_transaction", 503, "server_error")};
  // Matches the last of the two records, as it would for a call whose retry ended in 503.
  Error err = retryable("get_transaction", "server_error", 503);
  // Expects whatever FailureOf returns for the same input and not a literal text, so this checks
  // the handover, while the table above pins the wording.
  EXPECT_EQ(fixtureFailure(recs, err, "the fixture transaction"), FailureOf(recs, err));
  // With an empty list there is no last record to look at, so emptiness has to be handled before
  // the status is read.
  EXPECT_EQ(fixtureFailure({}, std::nullopt, "the fixture transaction").Code, "not_sent");
}

// A refusal is recognised by the error, which supplies the class in the sentence; the records hold
// none. The description of the call follows "a dry run of", so callers pass it as a noun phrase.
TEST(CheckDryRunFailure, ARefusalNamesItsCodeAndClass) {
  std::vector<CallRecord> recs = {record("refund", 422, "refused", "already_refunded")};
  EXPECT_EQ(dryRunFailure(recs, refusalErr("already_refunded", psp::kRefusalState),
                          "a refund of 1.00 USD"),
            (CheckFailure{kCodeDryRunRefused,
                          "a dry run of a refund of 1.00 USD was refused with already_refunded "
                          "(state class); the fixture must be one Paylark could act on"}));

  // The record alone would read as a plain 404 and give not_found in FailureOf. The refusal inside
  // the error takes precedence, so the result is a refused dry run with the guard class.
  std::vector<CallRecord> cancel = {record("cancel_subscription", 404, "not_found")};
  EXPECT_EQ(dryRunFailure(cancel, refusalErr("not_found", psp::kRefusalGuard),
                          "a cancellation at period end"),
            (CheckFailure{kCodeDryRunRefused,
                          "a dry run of a cancellation at period end was refused with not_found "
                          "(guard class); the fixture must be one Paylark could act on"}));

  // Anything but a refusal is FailureOf's.
  std::vector<CallRecord> busy = {record("refund", 503, "server_error")};
  // One error serves both calls in the comparison, so a difference can come just from how
  // dryRunFailure treats a 503.
  Error err = retryable("refund", "server_error", 503);
  EXPECT_EQ(dryRunFailure(busy, err, "a refund of 1.00 USD"), FailureOf(busy, err));
  // A call that was never sent has no records and no refusal. It must come out as FailureOf's
  // not_sent, not as a refused dry run, because the merchant was not asked.
  EXPECT_EQ(dryRunFailure({}, Wrap(psp::ErrNotSupported, "refund"), "a refund of 1.00 USD"),
            FailureOf({}, Wrap(psp::ErrNotSupported, "refund")));
}

}  // namespace
}  // namespace tallyvet::merchant
