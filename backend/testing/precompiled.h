// Headers nearly every test includes, compiled once for all of them: parsing
// GoogleTest alone takes longer than compiling most tests. Only headers
// whose meaning no compile definition of a test changes belong here.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>
