#include "psp/encode.h"

namespace tallyvet::psp {}  // namespace tallyvet::psp
