#pragma once

// The API's JSON error body: {"error":"<message>"} and one line feed, the
// message escaped in the HTML-safe form that browsers and scripts expect.

#include <string>
#include <string_view>

namespace scribbet::store {

// Appends message as the contents of a JSON string (no quotes): '"' and '\'
// get a backslash; '<', '>' and '&' become \u003c, \u003e and \u0026;
// \b \f \n \r \t their short forms, other bytes below 0x20 \u00XX; U+2028 and
// U+2029 are escaped; each byte that is not valid UTF-8 becomes \ufffd.
void AppendJSONString(std::string& out, std::string_view message);

// The whole error body, e.g. {"error":"file not found"}\n (27 bytes). A
// detail that is not empty goes into a second member, "detail": a sentence
// for the person, where the message alone would not tell them what to do.
std::string ErrorBody(std::string_view message, std::string_view detail = {});

}  // namespace scribbet::store
