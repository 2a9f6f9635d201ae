// The internal side of the merchant provider client.
//
// The client's public headers are the ones at the top of src/merchant/ (client.h, options.h,
// recorder.h, reference.h, linebook.h, words.h, signed.h); every header in its folders (internal/,
// ops/, rest/, mcp/, check/) includes this one. Those headers declare the client's own machinery
// (the prepared call, the attempt, classification, the exchange, validators, answer slots, wire
// records and field rules) in the namespace tallyvet::merchant::internal; only the client's
// sources, its tests and its benchmarks see them, which their build targets state by defining
// TALLYVET_MERCHANT_INTERNAL. Code outside the client uses the public headers.
#pragma once

#ifndef TALLYVET_MERCHANT_INTERNAL
#error "this header is internal to the merchant provider client; include merchant/client.h"
#endif

namespace tallyvet::merchant::internal {}
