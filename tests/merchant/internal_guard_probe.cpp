// Compiled without the client's internal definition: including an internal header of the
// merchant client from outside it must fail with the guard's message.
#include "merchant/client.h"
#include "merchant/internal/call.h"

int probe() { return sizeof(tallyvet::merchant::internal::callSpec) > 0 ? 1 : 0; }
