// %q quoting of texts for messages.
#pragma once

#include <string>
#include <string_view>

namespace qs {

// The text in double quotes with backslash escapes: \" and \\, \a \b \f \n \r \t \v for those
// control characters, \xNN for other control bytes, for 0x7f and for bytes that are not valid
// UTF-8, \uNNNN for the C1 controls U+0080 to U+009F; every other character as it is.
std::string quote(std::string_view text);

}  // namespace qs
