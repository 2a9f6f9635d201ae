// Quoting of values shown in error texts and log lines.
#pragma once

#include <string>
#include <string_view>

namespace tallyvet {

// s in double quotes, with \" \\ \n \r \t and \xNN for the other control bytes and DEL; every
// other byte as it is.
std::string Quote(std::string_view s);

}  // namespace tallyvet
