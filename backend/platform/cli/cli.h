#pragma once
// Placeholder until the command-line framework lands.
namespace scribbet::cli {}
