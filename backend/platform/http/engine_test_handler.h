#pragma once

// The handler of the engine's socket tests; the request's path picks what
// it does, and what it meets is recorded into events.

#include <memory>

#include "backend/platform/http/engine_test_support.h"
#include "backend/platform/http/http.h"

namespace scribbet::http::testing {

std::unique_ptr<Handler> MakeTestHandler(Events& events);

}  // namespace scribbet::http::testing
