// The pool of kept origin connections: what it gives out, what it drops on
// its own (a byte or a close from the origin, the idle bound) and the
// bounds per origin and in all. Local socket pairs stand for origins.
#include "origin_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "kelplat/net.h"

namespace kel::server {
namespace {

using namespace std::chrono_literals;

struct Pair {
    uint32_t ours = net::kInvalidSocket;    // the proxy's end, given to the pool
    uint32_t origin = net::kInvalidSocket;  // the origin's end
    Pair() {
        uint32_t s[2];
        EXPECT_TRUE(net::stream_pair(s));
        ours = s[0];
        origin = s[1];
    }
    ~Pair() { net::close(origin); }
};

// Waits (bounded) for the pool's watcher to act.
bool size_becomes(std::size_t n) {
    for (int i = 0; i < 10000 && OriginPool::instance().size() != n; ++i) std::this_thread::sleep_for(1ms);
    return OriginPool::instance().size() == n;
}

// True when the other end of the origin's socket has been closed (a reset
// where the origin's byte was left unread).
bool closed_by_pool(uint32_t origin) {
    char byte;
    return net::recv(origin, &byte, 1) <= 0;
}

class Pool : public ::testing::Test {
protected:
    void SetUp() override { OriginPool::instance().clear(); }
    void TearDown() override { OriginPool::instance().clear(); }
    OriginPool &pool = OriginPool::instance();
    OriginPool::Bounds bounds;
};

TEST_F(Pool, KeysAreSchemeHostAndPortWithoutRegardToCase) {
    EXPECT_EQ(OriginPool::key("HTTP", "Example.ORG", 80), "http://example.org:80");
    EXPECT_NE(OriginPool::key("http", "a", 80), OriginPool::key("http", "a", 8080));
}

TEST_F(Pool, AQuietConnectionIsGivenOutOnceAndOnlyForItsOrigin) {
    Pair p;
    pool.put("http://a:80", p.ours, bounds);
    EXPECT_EQ(pool.take("http://b:80"), net::kInvalidSocket);
    EXPECT_EQ(pool.take("http://a:80"), p.ours);
    EXPECT_EQ(pool.take("http://a:80"), net::kInvalidSocket);
    net::close(p.ours);
}

TEST_F(Pool, AByteFromTheOriginOrItsCloseDropsTheConnectionAtOnce) {
    Pair talks, closes;
    pool.put("http://a:80", talks.ours, bounds);
    pool.put("http://a:80", closes.ours, bounds);
    ASSERT_EQ(pool.size(), 2u);
    ASSERT_EQ(net::send(talks.origin, "H", 1), 1);
    net::shutdown_send(closes.origin);
    // The watcher closes both without anyone asking for a connection.
    ASSERT_TRUE(size_becomes(0));
    EXPECT_TRUE(closed_by_pool(talks.origin));
    EXPECT_TRUE(closed_by_pool(closes.origin));
    EXPECT_EQ(pool.take("http://a:80"), net::kInvalidSocket);
}

TEST_F(Pool, AConnectionIdlePastTheBoundIsClosed) {
    bounds.idle = 20ms;
    Pair p;
    pool.put("http://a:80", p.ours, bounds);
    EXPECT_TRUE(closed_by_pool(p.origin));
    EXPECT_TRUE(size_becomes(0));
}

TEST_F(Pool, TheBoundsPerOriginAndInAllDropTheOldest) {
    bounds.per_origin = 2;
    bounds.total = 3;
    Pair a1, a2, a3, b1, c1;
    pool.put("http://a:80", a1.ours, bounds);
    pool.put("http://a:80", a2.ours, bounds);
    pool.put("http://a:80", a3.ours, bounds);  // a1 goes
    EXPECT_TRUE(closed_by_pool(a1.origin));
    pool.put("http://b:80", b1.ours, bounds);
    pool.put("http://c:80", c1.ours, bounds);  // the oldest of all, a2, goes
    EXPECT_TRUE(closed_by_pool(a2.origin));
    EXPECT_EQ(pool.size(), 3u);
    EXPECT_EQ(pool.take("http://a:80"), a3.ours);
    net::close(a3.ours);
}

TEST_F(Pool, KeepingSwitchedOffClosesWhatIsPut) {
    bounds.idle = 0ms;
    Pair p;
    pool.put("http://a:80", p.ours, bounds);
    EXPECT_TRUE(closed_by_pool(p.origin));
    EXPECT_EQ(pool.size(), 0u);
}

// Many threads putting and taking while origins close and the watcher
// drops them: no race (under ThreadSanitizer), and nothing left behind.
// (Another thread's origin may close a connection just after it is taken,
// as a real origin may.)
TEST_F(Pool, PutsTakesAndClosesFromManyThreadsLeaveNothingBehind) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 200;
    std::vector<std::thread> threads;
    std::atomic<int> given{0};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                Pair p;
                pool.put("http://o:80", p.ours, bounds);
                if (i % 3 == t % 3) net::shutdown_send(p.origin);
                const uint32_t got = pool.take("http://o:80");
                if (got != net::kInvalidSocket) {
                    ++given;
                    net::close(got);
                }
            }
        });
    }
    for (std::thread &t : threads) t.join();
    EXPECT_GT(given.load(), 0);
    pool.clear();
    EXPECT_EQ(pool.size(), 0u);
}

}  // namespace
}  // namespace kel::server
