#pragma once

// Cross-origin write protection. A page on any other site could otherwise
// make the user's browser POST, PUT or DELETE documents on this server.

#include <string>

#include "backend/platform/http/http.h"

namespace scribbet::api {

// Whether a request comes from another origin: Sec-Fetch-Site present and
// neither "same-origin" nor "none"; or, without it, an Origin header whose
// host[:port] is not the Host header's (host names compared
// case-insensitively, default ports filled in). An Origin of "null", of a
// scheme other than http or https, or that does not parse is cross-origin.
// Requests with neither header (curl, scripts) are not.
bool IsCrossOrigin(const http::Request& r);

// What the judgement of IsCrossOrigin read, for the refusal's log line:
// "Origin: <Origin>, Host: <the host compared>", with "Sec-Fetch-Site: <it>, "
// in front when the browser sent it; "(none)" for a header not sent. Each
// value is cut to 200 bytes.
std::string CrossOriginDetail(const http::Request& r);

}  // namespace scribbet::api
