/*
 * Splits the memory budget and the connection slots among peer addresses, with shares worked out
 * afresh from the number of active clients. A memory reservation passes the client's own count,
 * then for remote clients their common total, then the whole budget, and is undone when one
 * refuses. Enter counts connections in under the mutex; Leave counts them out with atomics and
 * locks just for a client's last one.
 */
#include "backend/platform/http/clients.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace scribbet::http::internal {

namespace {

// What share-holders leave free of a whole, for clients below their floor.
size_t Kept(size_t whole) { return whole / 8; }

// Stops at zero, since a wrapped size_t would turn a tiny limit into a huge one.
size_t Minus(size_t a, size_t b) { return a > b ? a - b : 0; }

}  // namespace

Client::Client(Clients& table, const ClientKey& key, bool loopback)
    : MemoryBudget(SIZE_MAX), table_(table), key_(key), loopback_(loopback) {}

size_t Client::Limit() const {
  return table_.memory_ == nullptr ? SIZE_MAX
                                   : table_.MemoryShare(loopback_);
}

bool Client::TryReserve(size_t n) {
  MemoryBudget* all = table_.memory_;
  if (all == nullptr) return MemoryBudget::TryReserve(n);
  const size_t floor = table_.MemoryFloor();
  // Subtracting from the floor avoids overflow in Used() + n. With a 1 MiB floor, a client holding
  // 768 KiB may add 256 KiB here, but not a byte more.
  const bool belowFloor = n <= floor && Used() <= floor - n;
  if (!TryReserveWithin(n, belowFloor ? floor : std::max(Limit(), floor))) {
    return false;
  }
  // Of 64 MiB, 8 stay free: past their floor, loopback clients stop at 56 MiB in total, remote
  // ones at 40 of their 48.
  const size_t keep = belowFloor ? 0 : Kept(all->Limit());
  MemoryBudget& remote = table_.remoteMemory_;
  if (!loopback_ &&
      !remote.TryReserveWithin(n, Minus(remote.Limit(), keep))) {
    MemoryBudget::Release(n);
    return false;
  }
  if (!all->TryReserveWithin(n, Minus(all->Limit(), keep))) {
    // The earlier counts are rolled back, so a refusal leaves nothing charged.
    if (!loopback_) remote.Release(n);
    MemoryBudget::Release(n);
    return false;
  }
  return true;
}

void Client::Release(size_t n) {
  MemoryBudget::Release(n);
  if (MemoryBudget* all = table_.memory_) {
    if (!loopback_) table_.remoteMemory_.Release(n);
    all->Release(n);
  }
}

Clients::Clients(MemoryBudget* memory, size_t slots)
    : memory_(memory),
      remoteMemory_(memory != nullptr ? memory->Limit() / 4 * 3 : SIZE_MAX),
      slots_(slots) {}

// With a 4 MiB budget this is 512 KiB, not 1 MiB, so a floor fits in the eighth left free.
size_t Clients::MemoryFloor() const {
  return memory_ == nullptr ? SIZE_MAX
                            : std::min(kMemoryFloor, Kept(memory_->Limit()));
}

size_t Clients::MemoryShare(bool loopback) const {
  if (memory_ == nullptr) return SIZE_MAX;
  size_t whole = loopback ? memory_->Limit() : remoteMemory_.Limit();
  // The 1 guards against division by zero while no client is active. A shrinking share takes
  // nothing back; it just refuses further growth.
  return std::max(MemoryFloor(), whole / std::max<size_t>(1, Active()));
}

size_t Clients::SlotShare(bool loopback) const {
  size_t whole = loopback ? slots_ : slots_ / 4 * 3;
  return std::max(kSlotFloor, whole / std::max<size_t>(1, Active()));
}

bool Clients::IsLoopback(const boost::asio::ip::address& addr) {
  if (addr.is_v4()) return addr.to_v4().to_bytes()[0] == 127;
  const auto v6 = addr.to_v6();
  if (v6.is_v4_mapped()) return v6.to_bytes()[12] == 127;
  return v6.is_loopback();
}

ClientKey Clients::KeyOf(const boost::asio::ip::address& addr) {
  ClientKey k{};
  if (addr.is_v4() || addr.to_v6().is_v4_mapped()) {
    auto v4 = addr.is_v4() ? addr.to_v4().to_bytes()
                           : boost::asio::ip::make_address_v4(
                                 boost::asio::ip::v4_mapped, addr.to_v6())
                                 .to_bytes();
    std::memcpy(k.data(), v4.data(), v4.size());
    k[15] = 4;  // no IPv6 prefix ends so: the /64 keys end in zeros
    return k;
  }
  auto v6 = addr.to_v6().to_bytes();
  // One host has a whole /64 to pick addresses from; loopback is exact.
  size_t take = addr.to_v6().is_loopback() ? 16 : 8;
  std::memcpy(k.data(), v6.data(), take);
  return k;
}

size_t ClientKeyHash::operator()(const ClientKey& k) const {
  uint64_t a, b;
  std::memcpy(&a, k.data(), 8);
  std::memcpy(&b, k.data() + 8, 8);
  uint64_t x = a * 0x9e3779b97f4a7c15ULL ^ (b + 0x632be59bd9b4e019ULL);
  x ^= x >> 29;
  x *= 0xbf58476d1ce4e5b9ULL;
  return static_cast<size_t>(x ^ (x >> 32));
}

// Needs mu_ held: checks and additions are separate steps. A concurrent Leave can only lower the
// counts, so a stale value may refuse but not overfill.
bool Clients::admit(Client& c) {
  const size_t mine = c.Conns() + 1;
  const bool belowFloor = mine <= kSlotFloor;
  if (!belowFloor && mine > SlotShare(c.loopback_)) return false;
  if (!belowFloor) {
    // Share-holders leave room for clients below their floor, who may
    // come in up to the descriptors there are.
    const size_t keep = Kept(slots_);
    if (!c.loopback_ && Conns() >= Minus(slots_ / 4 * 3, keep)) return false;
    if (Conns() >= Minus(slots_, keep)) return false;
  } else if (!c.loopback_ &&
             remoteConns_.load(std::memory_order_relaxed) >= slots_ / 4 * 3) {
    return false;
  }
  c.conns_.fetch_add(1, std::memory_order_relaxed);
  conns_.fetch_add(1, std::memory_order_relaxed);
  if (!c.loopback_) remoteConns_.fetch_add(1, std::memory_order_relaxed);
  return true;
}

std::shared_ptr<Client> Clients::Enter(const boost::asio::ip::address& addr) {
  const ClientKey key = KeyOf(addr);
  std::lock_guard lock(mu_);
  auto [it, fresh] = byKey_.try_emplace(key);
  if (fresh) {
    it->second = std::make_shared<Client>(*this, key, IsLoopback(addr));
    active_.fetch_add(1, std::memory_order_relaxed);
  }
  std::shared_ptr<Client> c = it->second;
  if (!admit(*c)) {
    // A refused newcomer must not stay in the map, where it would count as active and shrink the
    // others' shares.
    if (c->Conns() == 0) {
      byKey_.erase(it);
      active_.fetch_sub(1, std::memory_order_relaxed);
    }
    return nullptr;
  }
  return c;
}

void Clients::Leave(Client& c) {
  conns_.fetch_sub(1, std::memory_order_relaxed);
  if (!c.loopback_) remoteConns_.fetch_sub(1, std::memory_order_relaxed);
  // The caller's own reference must keep c alive, as Enter may drop the table's before the lock is
  // taken here.
  if (c.conns_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  std::lock_guard lock(mu_);
  // Counted again meanwhile: it stays.
  if (c.Conns() != 0) return;
  auto it = byKey_.find(c.key_);
  // The key may by now belong to a newer Client, which must stay.
  if (it != byKey_.end() && it->second.get() == &c) {
    byKey_.erase(it);
    active_.fetch_sub(1, std::memory_order_relaxed);
  }
}

}  // namespace scribbet::http::internal
