// The object that carries the tests' precompiled headers (precompiled.h).
