#pragma once

// Fair shares of the engine's two scarce things, its memory budget and its
// connection slots, among the clients that hold connections. A client is
// one peer address (an IPv6 peer by its /64, which one host holds whole).
//
// For each of the two, with T in all and N clients holding connections:
// - a client holds at most its share, T / N (it shrinks as clients come),
//   but never less than a small floor;
// - a client still below its floor may take up to it from all of T; one at
//   or past its floor must leave an eighth of T free, for those below
//   theirs: a newcomer always finds room, however the others came first;
// - loopback clients (127.0.0.0/8, ::1) come first: the others together
//   hold at most three quarters of T, and their shares are counted from
//   that. Each loopback address is a client of its own, so one local
//   program cannot starve another (the editor on this machine) either.

#include <array>
#include <atomic>
#include <boost/asio/ip/address.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "backend/platform/http/budget.h"

namespace scribbet::http::internal {

class Clients;

// A client's address as the table knows it.
using ClientKey = std::array<unsigned char, 16>;
struct ClientKeyHash {
  size_t operator()(const ClientKey& k) const;
};

// One client: its connections, and its part of the memory budget, which
// its requests reserve from as from any budget.
class Client final : public MemoryBudget {
 public:
  Client(Clients& table, const ClientKey& key, bool loopback);

  bool TryReserve(size_t n) override;
  void Release(size_t n) override;
  // Its share of the memory budget now.
  size_t Limit() const override;

  bool Loopback() const { return loopback_; }
  size_t Conns() const { return conns_.load(std::memory_order_relaxed); }

 private:
  friend class Clients;
  Clients& table_;
  const ClientKey key_;
  const bool loopback_;
  std::atomic<size_t> conns_{0};
};

class Clients {
 public:
  // Floors: what a client may always have while there is any room; of the
  // memory, no more than what share-holders leave free.
  static constexpr size_t kMemoryFloor = 1 << 20;
  static constexpr size_t kSlotFloor = 16;

  // memory: the process's budget (null: unbounded, and a client's part of
  // it unbounded too); slots: connections to hold at most.
  Clients(MemoryBudget* memory, size_t slots);
  Clients(const Clients&) = delete;
  Clients& operator=(const Clients&) = delete;

  // A new connection from addr: its client, counted, or null when the
  // client holds its share of the slots already.
  std::shared_ptr<Client> Enter(const boost::asio::ip::address& addr);
  // A connection of c has ended.
  void Leave(Client& c);

  size_t Slots() const { return slots_; }
  // Connections held by all clients.
  size_t Conns() const { return conns_.load(std::memory_order_relaxed); }
  // Clients holding a connection.
  size_t Active() const { return active_.load(std::memory_order_relaxed); }
  // The share of a client of that kind now, of the memory budget and of
  // the slots.
  size_t MemoryShare(bool loopback) const;
  size_t SlotShare(bool loopback) const;
  size_t MemoryFloor() const;

  // Whether addr counts as this machine's own.
  static bool IsLoopback(const boost::asio::ip::address& addr);

 private:
  friend class Client;
  static ClientKey KeyOf(const boost::asio::ip::address& addr);
  // Whether c may have one more connection; counts it when so.
  bool admit(Client& c);

  MemoryBudget* memory_;
  MemoryBudget remoteMemory_;  // what the other clients together hold
  const size_t slots_;
  std::atomic<size_t> conns_{0};
  std::atomic<size_t> remoteConns_{0};
  std::atomic<size_t> active_{0};
  std::mutex mu_;  // guards the map
  std::unordered_map<ClientKey, std::shared_ptr<Client>, ClientKeyHash> byKey_;
};

}  // namespace scribbet::http::internal
