// The accept loop of the threaded listener and its waiting room. A
// connection costs a thread only once its request header has arrived: until
// then it waits here, on the listener's own thread, as an entry of an event
// loop. Its thread then finds the whole header in the socket.
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <queue>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kelnet.h"
#include "kelnet_internal.h"
#include "kelplat/diag.h"
#include "kelplat/net.h"
#include "kelplat/poller.h"
#include "kelplat/thread.h"

namespace kel::kelnet {
namespace {

// Past this many bytes of a header that is not complete yet, the
// connection goes to its thread, which reads on where a peek would copy
// everything again: a header trickling in by the byte then costs the loop
// no more than a few KiB per arrival.
constexpr std::size_t kScanBytes = 16 * 1024;
constexpr std::string_view kBlankLine = "\r\n\r\n";
// Listening sockets are told from waiting ones by this bit of their tag;
// the rest of the tag is the listener's index. The stop descriptor has
// a tag of its own.
constexpr std::uint64_t kListenerTag = std::uint64_t{1} << 63;
constexpr std::uint64_t kStopTag = std::uint64_t{1} << 62;
constexpr std::uint64_t kReturnsTag = std::uint64_t{1} << 61;
// Accepts per turn of the loop, so that the waiting connections are served
// between the accepts of a burst.
constexpr int kAcceptsPerTurn = 64;
constexpr int kEventsPerWait = 256;

enum class Head { Waiting, Ready };

std::atomic<std::uint64_t> g_waited{0};
std::atomic<std::uint64_t> g_returned{0};

struct Waiter {
    Peer peer;
    Clock::time_point accepted_at;
    std::uint64_t serial;  // tells a waiter from a later one on the same descriptor
    std::uint32_t scanned;  // bytes of the header searched already
    std::int32_t served = 0;  // requests it had before
    bool idle = false;        // kept between requests, no byte of the next yet
};

enum class Idle { Quiet, Started, Gone };

// A kept connection between requests: has its next one begun, or has it
// closed?
Idle idle_state(std::uint32_t sd) {
    char byte;
    const long n = net::recv_nowait(sd, &byte, 1, /*peek=*/true);
    if (n > 0) return Idle::Started;
    if (n < 0 && net::last_error() == net::kErrWouldBlock) return Idle::Quiet;
    return Idle::Gone;
}

struct Deadline {
    Clock::time_point at;
    std::uint32_t sd;
    std::uint64_t serial;
    bool operator>(const Deadline &o) const { return at > o.at; }
};

// Whether the got bytes peeked into buf hold a whole head, or too many to
// go on scanning; scanned: how many of them were searched before.
Head scan(std::uint32_t &scanned, const char *buf, std::size_t got, kelnet_routine_complet complete) {
    if (complete != nullptr) {
        if (got >= kScanBytes || complete(buf, static_cast<int32_t>(got)) != 0) return Head::Ready;
        scanned = static_cast<std::uint32_t>(got);
        return Head::Waiting;
    }
    const std::size_t from = scanned > kBlankLine.size() - 1 ? scanned - (kBlankLine.size() - 1) : 0;
    if (std::string_view(buf + from, got - from).find(kBlankLine) != std::string_view::npos) return Head::Ready;
    if (got >= kScanBytes) return Head::Ready;
    scanned = static_cast<std::uint32_t>(got);
    return Head::Waiting;
}

// Looks at what has arrived without taking it. Ready when the header is
// complete, too long to go on scanning, or the connection has closed or
// failed: the connection thread then finds out which, as it always did.
Head look(std::uint32_t sd, std::uint32_t &scanned, char *buf, kelnet_routine_complet complete) {
    const long n = net::recv_nowait(sd, buf, kScanBytes, /*peek=*/true);
    if (n < 0) return net::last_error() == net::kErrWouldBlock ? Head::Waiting : Head::Ready;
    if (n == 0) return Head::Ready;
    return scan(scanned, buf, static_cast<std::size_t>(n), complete);
}

class WaitingRoom {
public:
    WaitingRoom(std::span<const std::uint32_t> listeners, const Routines &routines)
        : listeners_(listeners.begin(), listeners.end()),
          routines_(routines),
          scan_(kScanBytes),
          returns_(std::make_shared<Returns>()) {
        // Copied here once before any connection: the sanitizers' first
        // check of a type probes its memory with a pipe, which a listener
        // out of descriptors cannot open, and would then report an invalid
        // object at the first hand-off of a kept connection.
        const std::shared_ptr<Returns> first_copy = returns_;
        (void)first_copy;
    }

    ~WaitingRoom() {
        // The listener is done: connections that never got a thread end here,
        // and so do those given back from now on.
        for (const auto &[sd, waiter] : waiters_) net::close(sd);
        count_waiting(-static_cast<int32_t>(waiters_.size()));
        std::vector<Returned> late;
        {
            std::lock_guard<std::mutex> hold(returns_->mutex);
            returns_->open = false;
            late.swap(returns_->items);
            if (returns_->wake != net::kInvalidSocket) net::close(returns_->wake);
            returns_->wake = net::kInvalidSocket;
        }
        for (const Returned &r : late) net::close(r.sd);
        if (wake_read_ != net::kInvalidSocket) net::close(wake_read_);
    }

    int32_t run() {
        bool ready = poller_.valid() && !listeners_.empty();
        for (std::size_t i = 0; ready && i < listeners_.size(); ++i)
            ready = net::set_nonblocking(listeners_[i], true) &&
                    poller_.watch(listeners_[i], kListenerTag | i, /*edge=*/false);
        if (ready && routines_.stop != KELNET_INVALIDE) ready = poller_.watch(routines_.stop, kStopTag, /*edge=*/false);
        if (ready) open_returns();
        if (!ready) {
            KEL_DIAG_MSG("the listener's event loop cannot be set up");
            return -3;
        }
        std::vector<net::Readiness> events(kEventsPerWait);
        for (;;) {
            const int n = poller_.wait(events.data(), kEventsPerWait, wait_ms());
            if (n < 0) {
                KEL_DIAG_MSG("the listener's event loop failed");
                return -3;
            }
            for (int i = 0; i < n; ++i) {
                if (events[i].tag == kStopTag) return 0;
                if (events[i].tag == kReturnsTag) {
                    take_returns();
                    continue;
                }
                if ((events[i].tag & kListenerTag) != 0) {
                    if (!accept_some(listeners_[events[i].tag & ~kListenerTag])) return -3;
                } else {
                    arrived(static_cast<std::uint32_t>(events[i].tag), events[i].closed);
                }
            }
            expire();
            if (out_of_memory_) return -3;
        }
    }

private:
    // Until the earliest header deadline; no limit when none waits.
    int wait_ms() {
        drop_stale_deadlines();
        if (deadlines_.empty()) return -1;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadlines_.top().at - Clock::now()).count();
        return left > 0 ? static_cast<int>(left) + 1 : 0;
    }

    void drop_stale_deadlines() {
        while (!deadlines_.empty()) {
            const Deadline &d = deadlines_.top();
            const auto it = waiters_.find(d.sd);
            if (it != waiters_.end() && it->second.serial == d.serial) return;
            deadlines_.pop();
        }
    }

    // False when accepting can never succeed again.
    bool accept_some(std::uint32_t listener) {
        for (int i = 0; i < kAcceptsPerTurn; ++i) {
            Peer peer;
            const std::uint32_t client = net::accept_ip(listener, &peer.address, &peer.port_net);
            if (client == net::kInvalidSocket) return accept_failed();
            accepted(client, peer);
        }
        return true;
    }

    bool accept_failed() {
        // An empty queue: the listener is not blocking.
        if (net::last_error() == net::kErrWouldBlock) return true;
        return survive_accept_failure();
    }

    void accepted(std::uint32_t client, const Peer &peer) {
        const Clock::time_point now = Clock::now();
        if (!admit(routines_, client, peer)) return;
        if (!waits()) {
            hand_off(client, peer, now);
            return;
        }
        std::uint32_t scanned = 0;
        // A header that came with the connection goes to its thread at once.
        if (look(client, scanned, scan_.data(), routines_.complete) == Head::Ready) {
            hand_off(client, peer, now);
            return;
        }
        if (!room_to_wait(routines_, client, peer)) return;
        if (!poller_.watch(client, client, /*edge=*/true)) {
            // Cannot wait here: wait on a thread, as before.
            hand_off(client, peer, now);
            return;
        }
        const std::uint64_t serial = ++serial_;
        waiters_[client] = Waiter{peer, now, serial, scanned};
        count_waiting(1);
        g_waited.fetch_add(1, std::memory_order_relaxed);
        const int header_ms = header_timeout_ms();
        if (header_ms > 0) deadlines_.push({now + std::chrono::milliseconds(header_ms), client, serial});
    }

    // Kept connections come back only where connections wait at all; one
    // that can't have the wake socket keeps the old way, a request each.
    void open_returns() {
        if (!waits()) return;
        net::Socket pair[2];
        if (!net::stream_pair(pair)) return;
        if (!net::set_nonblocking(pair[0], true) || !poller_.watch(pair[0], kReturnsTag, /*edge=*/false)) {
            net::close(pair[0]);
            net::close(pair[1]);
            return;
        }
        wake_read_ = pair[0];
        std::lock_guard<std::mutex> hold(returns_->mutex);
        returns_->wake = pair[1];
    }

    void take_returns() {
        char sink[64];
        while (net::recv_nowait(wake_read_, sink, sizeof sink) > 0) {
        }
        std::vector<Returned> taken;
        {
            std::lock_guard<std::mutex> hold(returns_->mutex);
            taken.swap(returns_->items);
        }
        for (const Returned &r : taken) came_back(r);
    }

    // A kept connection back from its thread. Its next request may be here
    // already (pipelined); otherwise it waits as an idle entry, closed
    // without a word at its keep-alive deadline or its client's close.
    void came_back(const Returned &r) {
        g_returned.fetch_add(1, std::memory_order_relaxed);
        const Clock::time_point now = Clock::now();
        const Idle state = idle_state(r.sd);
        if (state == Idle::Gone) {
            net::close(r.sd);
            return;
        }
        std::uint32_t scanned = 0;
        if (state == Idle::Started && look(r.sd, scanned, scan_.data(), routines_.complete) == Head::Ready) {
            hand_off(r.sd, r.peer, now, r.served);
            return;
        }
        // Idle connections count against the waiting cap; past it the
        // client opens a new one when it next asks.
        const int32_t cap = waiting_cap();
        if ((cap > 0 && waiting_now() >= cap) || !poller_.watch(r.sd, r.sd, /*edge=*/true)) {
            net::close(r.sd);
            return;
        }
        const std::uint64_t serial = ++serial_;
        Waiter waiter{r.peer, now, serial, scanned, r.served, state == Idle::Quiet};
        const int ms = waiter.idle ? r.keep_ms : header_timeout_ms();
        waiters_[r.sd] = waiter;
        count_waiting(1);
        if (ms > 0) deadlines_.push({now + std::chrono::milliseconds(ms), r.sd, serial});
    }

    // A close behind bytes already peeked at shows only in the event: a
    // peek still finds those bytes.
    void arrived(std::uint32_t sd, bool closed) {
        const auto it = waiters_.find(sd);
        if (it == waiters_.end()) return;
        Waiter &w = it->second;
        if (w.idle) {
            const Idle state = idle_state(sd);
            if (state == Idle::Quiet) return;
            if (state == Idle::Gone) {
                drop(it);
                return;
            }
            // The next request has begun: from now on it has the header
            // deadline, as a new connection's first request has.
            w.idle = false;
            w.accepted_at = Clock::now();
            w.serial = ++serial_;
            const int header_ms = header_timeout_ms();
            if (header_ms > 0) deadlines_.push({w.accepted_at + std::chrono::milliseconds(header_ms), sd, w.serial});
        }
        if (closed || look(sd, w.scanned, scan_.data(), routines_.complete) == Head::Ready) leave(it);
    }

    // An idle kept connection ends here, no thread involved.
    void drop(std::unordered_map<std::uint32_t, Waiter>::iterator it) {
        const std::uint32_t sd = it->first;
        (void)poller_.forget(sd);
        waiters_.erase(it);
        count_waiting(-1);
        net::close(sd);
    }

    // Past its deadline a connection goes to its thread, whose header read
    // then ends at once with the 400 page, as it did when the thread waited.
    void expire() {
        const Clock::time_point now = Clock::now();
        for (;;) {
            drop_stale_deadlines();
            if (deadlines_.empty() || deadlines_.top().at > now) return;
            const Deadline d = deadlines_.top();
            deadlines_.pop();
            const auto it = waiters_.find(d.sd);
            if (it->second.idle) {
                drop(it);
            } else {
                leave(it);
            }
        }
    }

    void leave(std::unordered_map<std::uint32_t, Waiter>::iterator it) {
        const std::uint32_t sd = it->first;
        const Waiter waiter = it->second;
        (void)poller_.forget(sd);
        waiters_.erase(it);
        count_waiting(-1);
        hand_off(sd, waiter.peer, waiter.accepted_at, waiter.served);
    }

    void hand_off(std::uint32_t client, const Peer &peer, Clock::time_point accepted_at, std::int32_t served = 0) {
        const int err = serve_connection(routines_, client, peer, accepted_at,
                                         wake_read_ != net::kInvalidSocket ? returns_ : nullptr, served);
        if (err == 0) return;
        if (err < 0) {
            // No record for the connection: the listener ends, as it always has.
            KEL_DIAG();
            net::close(client);
            out_of_memory_ = true;
            return;
        }
        // The connection can't be served: end it rather than leak it, and go
        // on accepting.
        const std::string ip = net::host_text(peer.address);
        char text[240];
        std::snprintf(text, sizeof text,
                      "echec du démarrage du thread de connexion (%d: %s), client %s:%u, connexion fermée",
                      err, thread::error_text(err), ip.c_str(),
                      static_cast<unsigned>(net::net_to_host16(peer.port_net)));
        KEL_DIAG_MSG(text);
        net::close(client);
    }

    // A service without its own test of the first bytes gives every
    // connection its thread at accept.
    bool waits() const noexcept { return waiting_room_open() && (routines_.global || routines_.complete != nullptr); }

    std::vector<std::uint32_t> listeners_;
    Routines routines_;
    net::Poller poller_;
    std::vector<char> scan_;
    std::unordered_map<std::uint32_t, Waiter> waiters_;
    std::priority_queue<Deadline, std::vector<Deadline>, std::greater<Deadline>> deadlines_;
    std::uint64_t serial_ = 0;
    bool out_of_memory_ = false;
    std::shared_ptr<Returns> returns_;
    net::Socket wake_read_ = net::kInvalidSocket;
};

}  // namespace

NextHead next_head(uint32_t sd, int wait_ms, kelnet_routine_complet complete) {
    const net::Socket sock = sd;
    bool ready = false;
    if (net::wait_readable_for(&sock, &ready, 1, wait_ms) != 1) return NextHead::Later;
    // One per thread: pooled threads serve many connections.
    thread_local std::vector<char> buf(kScanBytes);
    const long n = net::recv_nowait(sd, buf.data(), kScanBytes, /*peek=*/true);
    if (n < 0 && net::last_error() == net::kErrWouldBlock) return NextHead::Later;
    if (n <= 0) return NextHead::Gone;
    std::uint32_t scanned = 0;
    return scan(scanned, buf.data(), static_cast<std::size_t>(n), complete) == Head::Ready ? NextHead::Here
                                                                                         : NextHead::Later;
}

std::uint64_t connections_returned() noexcept { return g_returned.load(std::memory_order_relaxed); }

std::uint64_t connections_that_waited() noexcept { return g_waited.load(std::memory_order_relaxed); }

int32_t run_threaded_listener(std::span<const std::uint32_t> listeners, const Routines &routines) {
    WaitingRoom room(listeners, routines);
    const int32_t result = room.run();
    for (const std::uint32_t listener : listeners) (void)net::set_nonblocking(listener, false);
    return result;
}

}  // namespace kel::kelnet
