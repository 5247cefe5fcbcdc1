#include "backend/platform/http/clients.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>
#include <memory>
#include <string>
#include <vector>

namespace scribbet::http::internal {
namespace {

using boost::asio::ip::make_address;

// A connection counted in a table while it lives.
struct Counted {
  Clients& table;
  std::shared_ptr<Client> client;
  ~Counted() { table.Leave(*client); }
};
using Held = std::vector<std::unique_ptr<Counted>>;

// Enters up to n connections from addr; how many were admitted.
size_t EnterMany(Clients& t, const char* addr, size_t n, Held& held) {
  size_t got = 0;
  for (size_t i = 0; i < n; ++i) {
    std::shared_ptr<Client> c = t.Enter(make_address(addr));
    if (!c) break;
    held.push_back(std::unique_ptr<Counted>(new Counted{t, std::move(c)}));
    ++got;
  }
  return got;
}

TEST(ClientsTest, WhoIsWho) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1", true},
      {"127.0.0.1", "127.0.0.5", false},  // each loopback address its own
      {"10.0.0.1", "::ffff:10.0.0.1", true},
      {"2001:db8::1", "2001:db8::2", true},  // one /64
      {"2001:db8::1", "2001:db8:0:1::1", false},
      {"::1", "::2", false},
      {"0.0.0.1", "::1", false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(std::string(tc.a) + " " + tc.b);
    Clients t(nullptr, 1000);
    Held held;
    EnterMany(t, tc.a, 1, held);
    EnterMany(t, tc.b, 1, held);
    ASSERT_EQ(held.size(), 2u);
    EXPECT_EQ(held[0]->client == held[1]->client, tc.same);
    EXPECT_EQ(t.Active(), tc.same ? 1u : 2u);
  }
  for (const char* loop : {"127.0.0.1", "127.3.4.5", "::1", "::ffff:127.0.0.9"})
    EXPECT_TRUE(Clients::IsLoopback(make_address(loop))) << loop;
  for (const char* other : {"10.0.0.1", "::2", "::ffff:10.0.0.1", "128.0.0.1"})
    EXPECT_FALSE(Clients::IsLoopback(make_address(other))) << other;
}

TEST(ClientsTest, SlotsAreSharedFairly) {
  // 400 slots: share-holders leave 50 free; others than loopback hold 300.
  Clients t(nullptr, 400);
  Held held;
  // Alone, a client takes all but what is left for newcomers.
  EXPECT_EQ(EnterMany(t, "127.0.0.5", 1000, held), 350u);
  // A newcomer still gets its floor, from what was left.
  EXPECT_EQ(EnterMany(t, "127.0.0.1", 1000, held), Clients::kSlotFloor);
  EXPECT_EQ(t.Active(), 2u);
  EXPECT_EQ(t.SlotShare(true), 200u);
  // As the first lets go, the second may grow to its share, no further.
  held.erase(held.begin(), held.begin() + 300);
  EXPECT_EQ(EnterMany(t, "127.0.0.1", 1000, held), 200u - Clients::kSlotFloor);
  // A third address: the shares shrink to a third (133); it grows until
  // all share-holders together leave the newcomers' eighth.
  EXPECT_EQ(EnterMany(t, "127.0.0.7", 1000, held), 100u);
  EXPECT_EQ(t.SlotShare(true), 133u);
  EXPECT_EQ(t.Conns(), 350u);
  held.clear();
  EXPECT_EQ(t.Conns(), 0u);
  EXPECT_EQ(t.Active(), 0u);
}

TEST(ClientsTest, OthersThanLoopbackLeaveAQuarter) {
  Clients t(nullptr, 400);
  Held held;
  // Many remote addresses, each within its floor: together 300 at most.
  size_t remote = 0;
  for (int i = 1; i <= 40; ++i) {
    remote += EnterMany(t, ("10.0.0." + std::to_string(i)).c_str(),
                        Clients::kSlotFloor, held);
  }
  EXPECT_EQ(remote, 300u);
  // The editor on this machine still comes in.
  EXPECT_EQ(EnterMany(t, "127.0.0.1", Clients::kSlotFloor, held),
            Clients::kSlotFloor);
}

TEST(ClientsTest, MemoryIsSharedFairly) {
  MemoryBudget all(64 << 20);
  Clients t(&all, 1000);
  Held held;
  EnterMany(t, "127.0.0.5", 1, held);
  Client* hog = held[0]->client.get();
  const size_t kPiece = 256 << 10;
  size_t pieces = 0;
  while (hog->TryReserve(kPiece)) ++pieces;
  // Alone: all but an eighth, kept for those below their floor.
  EXPECT_EQ(pieces * kPiece, (64u << 20) - (8u << 20));
  EXPECT_EQ(hog->Limit(), 64u << 20);
  // A newcomer gets its floor (1 MiB) from what was kept, no more while
  // the first holds past its share.
  EnterMany(t, "127.0.0.1", 1, held);
  Client* editor = held[1]->client.get();
  EXPECT_EQ(hog->Limit(), 32u << 20);
  size_t got = 0;
  while (editor->TryReserve(kPiece)) got += kPiece;
  EXPECT_EQ(got, 1u << 20);
  EXPECT_FALSE(hog->TryReserve(1));
  // Given back, the first may grow again only to its share.
  hog->Release(pieces * kPiece);
  size_t again = 0;
  while (hog->TryReserve(kPiece)) again += kPiece;
  EXPECT_EQ(again, 32u << 20);
  EXPECT_EQ(all.Used(), (32u << 20) + (1u << 20));
  hog->Release(again);
  editor->Release(got);
  EXPECT_EQ(all.Used(), 0u);

  // Others than loopback hold three quarters together; their floors come
  // from that.
  EnterMany(t, "192.0.2.1", 1, held);
  Client* remote = held.back()->client.get();
  size_t r = 0;
  while (remote->TryReserve(kPiece)) r += kPiece;
  EXPECT_EQ(r, (48u << 20) / 3);  // its share of three clients' quarters
  remote->Release(r);
}

}  // namespace
}  // namespace scribbet::http::internal
