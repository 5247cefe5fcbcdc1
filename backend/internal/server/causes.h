#pragma once

// Answers that say why the server cannot serve (a folder is missing or
// cannot be read) name the data directory, the folder the server was
// started in and the user it runs as. Those are told only to a client that
// may know them; any other client gets the bare status.

#include <functional>

#include "backend/platform/http/http.h"

namespace scribbet::server {

// Whether the request may be told the cause; empty: every client may.
using MayKnowCauses = std::function<bool(const http::Request&)>;

}  // namespace scribbet::server
