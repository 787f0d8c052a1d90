// Origin connections kept for the next request to the same origin, from
// this or any other client connection. A kept connection is idle for less
// than the bound, checked before it is given out (any byte or close from
// the origin while idle discards it), and the pool has a bound per origin
// and one in all; past either the oldest goes.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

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
    };
    std::mutex mutex_;
    std::deque<Entry> entries_;  // oldest first
};

}  // namespace kel::server
