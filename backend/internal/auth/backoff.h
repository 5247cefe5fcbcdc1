#pragma once

// Failed sign-ins slow their client down: after n failures in a row from
// one address, the next try is taken only 2^(n-1) seconds after the last
// failure, up to kMaxDelay. Tries that come sooner are refused before the
// password is looked at, so guessing costs the guesser time, and the server
// next to nothing. Other addresses are not affected.

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace scribbet::auth {

class Backoff {
 public:
  using Clock = std::chrono::steady_clock;

  // The longest wait between two tries.
  static constexpr std::chrono::seconds kMaxDelay{300};
  // An address that failed no more for this long starts afresh.
  static constexpr std::chrono::hours kForget{24};
  // At most this many addresses are remembered; the ones that failed
  // longest ago are forgotten first.
  static constexpr size_t kMaxClients = 100'000;

  // Starts a try of the client at address: zero when it may try now (the
  // try then counts as under way until Failed, Succeeded or Abandoned),
  // else how long it must still wait. While one try of an address is under
  // way, the next waits for it: parallel guesses gain nothing.
  Clock::duration Begin(std::string_view address, Clock::time_point now);
  // The try under way failed at now.
  void Failed(std::string_view address, Clock::time_point now);
  // It succeeded: the address's record is cleared.
  void Succeeded(std::string_view address);
  // It ended before the password was looked at.
  void Abandoned(std::string_view address);

  // How long a try of address would wait now, without starting one.
  Clock::duration Wait(std::string_view address, Clock::time_point now);

  // The wait after failures failures in a row.
  static Clock::duration DelayAfter(unsigned failures);

  // The key an address is remembered by: an IPv6 address by its /64, which
  // one client usually holds whole, and for the same reason every address
  // of 127.0.0.0/8 (IPv4-mapped too) as one; anything else as it is.
  static std::string KeyOf(std::string_view address);

 private:
  struct Record {
    unsigned failures = 0;
    Clock::time_point last;
    bool busy = false;  // a try is under way
  };
  // The wait of rec at now; a record that has been forgotten is reset.
  static Clock::duration waitOf(Record& rec, Clock::time_point now);
  void trim(Clock::time_point now);

  std::mutex mu_;
  std::unordered_map<std::string, Record> clients_;
};

}  // namespace scribbet::auth
