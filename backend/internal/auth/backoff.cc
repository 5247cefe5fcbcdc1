/*
 * Turns each client's failed sign-ins into a wait before its next try. One map, guarded by one
 * mutex, holds a record per key, and KeyOf decides which addresses share a key. Begin admits a try
 * by marking the record busy; the caller must then end it with Failed, Succeeded or Abandoned, or
 * later tries of that key keep being told to wait. The current time is passed in by the caller, so
 * no clock is read here.
 */
#include "backend/internal/auth/backoff.h"

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <iterator>
#include <vector>

namespace scribbet::auth {

namespace {

// What a try that finds another of its address under way is told to wait.
constexpr std::chrono::seconds kBusyWait{1};

}  // namespace

Backoff::Clock::duration Backoff::DelayAfter(unsigned failures) {
  if (failures == 0) return Clock::duration::zero();
  // 2^(n-1) seconds; from 2^9 on the bound holds anyway.
  const unsigned shift = std::min(failures - 1, 9u);
  // The shift is capped before use because shifting by the type's width or more is undefined. 9
  // failures give 2^8 = 256 s; 10 give 512 s, cut to 300 s.
  return std::min<Clock::duration>(std::chrono::seconds(1u << shift),
                                   kMaxDelay);
}

std::string Backoff::KeyOf(std::string_view address) {
  boost::system::error_code ec;
  auto a = boost::asio::ip::make_address(std::string(address), ec);
  if (ec) return std::string(address);
  // Must come before the IPv6 branch: the first 8 bytes of a mapped address are zero, so otherwise
  // all IPv4-mapped clients would share the key "::/64".
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    a = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped,
                                         a.to_v6());
  }
  if (a.is_v4()) {
    // Every program on this machine may use any address of 127.0.0.0/8.
    if (a.is_loopback()) return "127.0.0.0/8";
    return a.to_string();
  }
  auto bytes = a.to_v6().to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return boost::asio::ip::address_v6(bytes).to_string() + "/64";
}

Backoff::Clock::duration Backoff::waitOf(Record& rec, Clock::time_point now) {
  // May write to the record, so the caller must hold mu_, even when it only asks for the wait.
  if (rec.failures > 0 && now - rec.last >= kForget) rec.failures = 0;
  const Clock::time_point next = rec.last + DelayAfter(rec.failures);
  return next > now ? next - now : Clock::duration::zero();
}

Backoff::Clock::duration Backoff::Begin(std::string_view address,
                                        Clock::time_point now) {
  std::lock_guard lock(mu_);
  std::string key = KeyOf(address);
  auto it = clients_.find(key);
  if (it == clients_.end()) {
    if (clients_.size() >= kMaxClients) trim(now);
    clients_.emplace(std::move(key), Record{0, now, true});
    return Clock::duration::zero();
  }
  Record& rec = it->second;
  // A refused try leaves the count and the time of the last failure alone, so asking early does
  // not lengthen the wait.
  if (rec.busy) return kBusyWait;
  Clock::duration wait = waitOf(rec, now);
  if (wait == Clock::duration::zero()) rec.busy = true;
  return wait;
}

Backoff::Clock::duration Backoff::Wait(std::string_view address,
                                       Clock::time_point now) {
  std::lock_guard lock(mu_);
  auto it = clients_.find(KeyOf(address));
  if (it == clients_.end()) return Clock::duration::zero();
  if (it->second.busy) return kBusyWait;
  return waitOf(it->second, now);
}

void Backoff::Failed(std::string_view address, Clock::time_point now) {
  std::lock_guard lock(mu_);
  Record& rec = clients_[KeyOf(address)];
  if (rec.failures > 0 && now - rec.last >= kForget) rec.failures = 0;
  // The cap keeps the count from wrapping round to 0, which would lift the wait; the delay is flat
  // from 10 failures on.
  if (rec.failures < 1'000'000) ++rec.failures;
  rec.last = now;
  rec.busy = false;
}

void Backoff::Succeeded(std::string_view address) {
  std::lock_guard lock(mu_);
  clients_.erase(KeyOf(address));
}

void Backoff::Abandoned(std::string_view address) {
  std::lock_guard lock(mu_);
  auto it = clients_.find(KeyOf(address));
  if (it == clients_.end()) return;
  // With failures on record only the mark is lifted, so an abandoned try neither adds to the wait
  // nor clears it.
  if (it->second.failures == 0) {
    clients_.erase(it);
  } else {
    it->second.busy = false;
  }
}

void Backoff::trim(Clock::time_point now) {
  // Records whose wait is over go first; then, if that was not enough, the
  // older half of the rest. A try under way keeps its record.
  for (auto it = clients_.begin(); it != clients_.end();) {
    Record& rec = it->second;
    if (!rec.busy && rec.last + DelayAfter(rec.failures) <= now) {
      it = clients_.erase(it);
    } else {
      ++it;
    }
  }
  if (clients_.size() < kMaxClients) return;
  std::vector<Clock::time_point> times;
  times.reserve(clients_.size());
  for (const auto& [key, rec] : clients_) times.push_back(rec.last);
  auto mid = times.begin() + static_cast<std::ptrdiff_t>(times.size() / 2);
  // Finds the median time without a full sort. Records that tie with it are dropped too, so more
  // than half may go.
  std::nth_element(times.begin(), mid, times.end());
  const Clock::time_point cutoff = *mid;
  for (auto it = clients_.begin(); it != clients_.end();) {
    bool old = !it->second.busy && it->second.last <= cutoff;
    it = old ? clients_.erase(it) : std::next(it);
  }
}

}  // namespace scribbet::auth
