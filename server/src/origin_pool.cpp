#include "origin_pool.h"

#include <algorithm>
#include <vector>

#include "kelplat/net.h"

namespace kel::server {
namespace {

// An idle origin connection has nothing to say: a byte (a late reply, a
// 408) or its close means it is no longer reusable.
bool still_quiet(uint32_t sd) {
    char byte;
    const long n = net::recv_nowait(sd, &byte, 1, /*peek=*/true);
    return n < 0 && net::last_error() == net::kErrWouldBlock;
}

void close_all(const std::vector<uint32_t> &sds) {
    for (const uint32_t sd : sds) (void)net::close(sd);
}

}  // namespace

OriginPool &OriginPool::instance() {
    static OriginPool *const pool = new OriginPool;
    return *pool;
}

std::string OriginPool::key(const char *scheme, const char *host, int32_t port) {
    std::string k = scheme != nullptr ? scheme : "http";
    std::transform(k.begin(), k.end(), k.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    k += "://";
    for (const char *p = host != nullptr ? host : ""; *p != '\0'; ++p)
        k += static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
    k += ':';
    k += std::to_string(port);
    return k;
}

uint32_t OriginPool::take(const std::string &key) {
    std::vector<uint32_t> stale;
    uint32_t found = net::kInvalidSocket;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        const auto now = std::chrono::steady_clock::now();
        // Newest first: the one least likely to have been closed meanwhile.
        for (auto it = entries_.end(); it != entries_.begin() && found == net::kInvalidSocket;) {
            --it;
            if (it->key != key) continue;
            const uint32_t sd = it->sd;
            const bool usable = it->until > now && still_quiet(sd);
            it = entries_.erase(it);
            if (usable) {
                found = sd;
            } else {
                stale.push_back(sd);
            }
        }
    }
    close_all(stale);
    return found;
}

void OriginPool::put(const std::string &key, uint32_t sd, const Bounds &bounds) {
    if (bounds.idle.count() <= 0 || bounds.per_origin == 0 || bounds.total == 0) {
        (void)net::close(sd);
        return;
    }
    std::vector<uint32_t> gone;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        const auto now = std::chrono::steady_clock::now();
        for (auto it = entries_.begin(); it != entries_.end();) {
            if (it->until <= now) {
                gone.push_back(it->sd);
                it = entries_.erase(it);
            } else {
                ++it;
            }
        }
        std::size_t same = 0;
        for (const Entry &e : entries_) same += e.key == key ? 1 : 0;
        for (auto it = entries_.begin(); same >= bounds.per_origin && it != entries_.end();) {
            if (it->key == key) {
                gone.push_back(it->sd);
                it = entries_.erase(it);
                --same;
            } else {
                ++it;
            }
        }
        while (entries_.size() >= bounds.total) {
            gone.push_back(entries_.front().sd);
            entries_.pop_front();
        }
        entries_.push_back({key, sd, now + bounds.idle});
    }
    close_all(gone);
}

void OriginPool::clear() {
    std::vector<uint32_t> gone;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        for (const Entry &e : entries_) gone.push_back(e.sd);
        entries_.clear();
    }
    close_all(gone);
}

std::size_t OriginPool::size() {
    std::lock_guard<std::mutex> hold(mutex_);
    return entries_.size();
}

}  // namespace kel::server
