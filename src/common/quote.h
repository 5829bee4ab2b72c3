// Quoting text for messages (the %q of the message formats).
//
// The result is in double quotes; a backslash goes before a quote or backslash; \a \b \f \n \r \t
// \v for those controls; \xHH for other control bytes and for each byte of invalid UTF-8;
// \uHHHH or \UHHHHHHHH for other non-printable characters. Printable characters (letters, marks,
// numbers, punctuation, symbols and the ASCII space), also outside ASCII, stay as they are.
#pragma once

#include <string>
#include <string_view>

namespace norvo {

std::string quote(std::string_view s);

}  // namespace norvo
