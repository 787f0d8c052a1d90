// Origin connections kept for the next request to the same origin, from
// this or any other client connection. A kept connection is idle for less
// than the bound; a watcher thread, running while anything is kept, closes
// one as soon as the origin sends a byte or closes it, and each is checked
// once more when given out. The pool has a bound per origin and one in
// all; past either the oldest goes.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "kelplat/poller.h"

namespace kel::server {

class OriginPool {
public:
    static OriginPool &instance();  // never destroyed

    struct Bounds {
        std::chrono::milliseconds idle{4000};
        std::size_t per_origin = 8;
        std::size_t total = 512;
    };

    // The key of an origin: scheme, host and port.
    static std::string key(const char *scheme, const char *host, int32_t port);

    // A kept connection to the origin, or the invalid socket; the caller
    // owns it from then on.
    uint32_t take(const std::string &key);
    // Keeps the connection; it is closed instead when keeping is off or it
    // has to make room.
    void put(const std::string &key, uint32_t sd, const Bounds &bounds);
    // Closes everything kept.
    void clear();
    std::size_t size();

private:
    OriginPool() = default;
    struct Entry {
        std::string key;
        uint32_t sd;
        std::chrono::steady_clock::time_point until;
        uint64_t serial;  // its tag in the watcher's poller
    };
    static void watch_entry(void *self);
    void watch();
    // Takes the entry out for closing (forget_and_close, once the lock is
    // released); the next one.
    std::deque<Entry>::iterator drop_locked(std::deque<Entry>::iterator it, std::vector<uint32_t> *closing);

    std::mutex mutex_;
    std::deque<Entry> entries_;  // oldest first
    net::Poller poller_;
    bool watching_ = false;
    std::atomic<uint64_t> serial_{0};
};

}  // namespace kel::server
