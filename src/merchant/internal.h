// The internal side of the merchant provider client.
//
// Every header of src/merchant/ other than client.h, options.h, recorder.h and reference.h
// includes this one. Those headers declare the client's own machinery (the prepared call, the
// attempt, classification, the exchange, validators, answer slots, wire records and field
// rules) in the namespace tallyvet::merchant::internal; only the client's sources, its tests and
// its benchmarks see them, which their build targets state by defining
// TALLYVET_MERCHANT_INTERNAL. Code outside the client uses the public headers.
#pragma once

#ifndef TALLYVET_MERCHANT_INTERNAL
#error "this header is internal to the merchant provider client; include merchant/client.h"
#endif

namespace tallyvet::merchant::internal {}
