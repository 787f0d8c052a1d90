#include "origin_pool.h"

#include <algorithm>
#include <iterator>
#include <vector>

#include "kelplat/net.h"
#include "kelplat/thread.h"

namespace kel::server {
namespace {

// An idle origin connection has nothing to say: a byte (a late reply, a
// 408) or its close means it is no longer reusable.
bool still_quiet(uint32_t sd) {
    char byte;
    const long n = net::recv_nowait(sd, &byte, 1, /*peek=*/true);
    return n < 0 && net::last_error() == net::kErrWouldBlock;
}

// Out of the watcher's poller, then closed: outside the pool's lock, which
// every request takes.
void forget_and_close(net::Poller &poller, const std::vector<uint32_t> &sds) {
    for (const uint32_t sd : sds) {
        (void)poller.forget(sd);
        (void)net::close(sd);
    }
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
    while (found == net::kInvalidSocket) {
        uint32_t candidate = net::kInvalidSocket;
        {
            std::lock_guard<std::mutex> hold(mutex_);
            const auto now = std::chrono::steady_clock::now();
            // Newest first: the one least likely to have been closed meanwhile.
            for (auto it = entries_.end(); it != entries_.begin();) {
                --it;
                if (it->key != key) continue;
                const bool fresh = it->until > now;
                (fresh ? candidate : stale.emplace_back()) = it->sd;
                it = entries_.erase(it);
                if (fresh) break;
            }
        }
        if (candidate == net::kInvalidSocket) break;
        // The watcher ignores a tag no entry has any more, so the socket is
        // the caller's from the erase on.
        (void)poller_.forget(candidate);
        if (still_quiet(candidate)) {
            found = candidate;
        } else {
            (void)net::close(candidate);
        }
    }
    forget_and_close(poller_, stale);
    return found;
}

void OriginPool::put(const std::string &key, uint32_t sd, const Bounds &bounds) {
    if (bounds.idle.count() <= 0 || bounds.per_origin == 0 || bounds.total == 0) {
        (void)net::close(sd);
        return;
    }
    // Watched before it is listed, outside the lock: the watcher ignores an
    // event for a tag not listed yet, and take's peek finds what it meant.
    const uint64_t serial = serial_.fetch_add(1, std::memory_order_relaxed) + 1;
    if (!poller_.valid() || !poller_.watch(sd, serial, /*edge=*/true)) {
        (void)net::close(sd);
        return;
    }
    std::vector<uint32_t> gone;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        const auto now = std::chrono::steady_clock::now();
        std::size_t same = 0;
        for (const Entry &e : entries_) same += e.key == key ? 1 : 0;
        for (auto it = entries_.begin(); same >= bounds.per_origin && it != entries_.end();) {
            if (it->key == key) {
                it = drop_locked(it, &gone);
                --same;
            } else {
                ++it;
            }
        }
        while (!entries_.empty() && entries_.size() >= bounds.total) drop_locked(entries_.begin(), &gone);
        entries_.push_back({key, sd, now + bounds.idle, serial});
        if (!watching_) watching_ = thread::start_detached(watch_entry, this) == 0;
        // Without its watcher nothing would close what expires.
        if (!watching_) drop_locked(std::prev(entries_.end()), &gone);
    }
    forget_and_close(poller_, gone);
}

void OriginPool::clear() {
    std::vector<uint32_t> gone;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        while (!entries_.empty()) drop_locked(entries_.begin(), &gone);
    }
    forget_and_close(poller_, gone);
}

std::deque<OriginPool::Entry>::iterator OriginPool::drop_locked(std::deque<Entry>::iterator it,
                                                                std::vector<uint32_t> *closing) {
    closing->push_back(it->sd);
    return entries_.erase(it);
}

void OriginPool::watch_entry(void *self) { static_cast<OriginPool *>(self)->watch(); }

// Closes what the origins end or send while kept, and what expires; ends
// once nothing is kept, and is started again by the next put.
void OriginPool::watch() {
    net::Readiness events[64];
    for (;;) {
        int wait_ms;
        {
            std::lock_guard<std::mutex> hold(mutex_);
            if (entries_.empty()) {
                watching_ = false;
                return;
            }
            auto earliest = entries_.front().until;
            for (const Entry &e : entries_) earliest = std::min(earliest, e.until);
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                earliest - std::chrono::steady_clock::now());
            wait_ms = left.count() > 0 ? static_cast<int>(left.count()) + 1 : 0;
        }
        const int n = poller_.wait(events, 64, wait_ms);
        std::vector<uint32_t> gone;
        {
            std::lock_guard<std::mutex> hold(mutex_);
            for (int i = 0; i < n; ++i) {
                // A tag no entry has any more was taken meanwhile.
                const auto it = std::find_if(entries_.begin(), entries_.end(),
                                             [&](const Entry &e) { return e.serial == events[i].tag; });
                if (it != entries_.end()) drop_locked(it, &gone);
            }
            const auto now = std::chrono::steady_clock::now();
            for (auto it = entries_.begin(); it != entries_.end();) {
                if (it->until <= now) {
                    it = drop_locked(it, &gone);
                } else {
                    ++it;
                }
            }
        }
        forget_and_close(poller_, gone);
    }
}

std::size_t OriginPool::size() {
    std::lock_guard<std::mutex> hold(mutex_);
    return entries_.size();
}

}  // namespace kel::server
