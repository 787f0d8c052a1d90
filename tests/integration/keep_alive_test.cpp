// Persistent connections end to end: several requests on one client
// connection, pipelined ones, the bodiless and interim responses, every
// framing of a response body, origin connections kept and reused, and
// what must never be kept or replayed.
#include <poll.h>
#include <unistd.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "harness.h"

namespace e2e {
namespace {

using namespace std::string_literals;

// Reads from a socket with a bound on each wait; what it read stays
// buffered for the next call.
class Stream {
public:
    explicit Stream(Fd fd) : fd_(std::move(fd)) {}
    const Fd &fd() const { return fd_; }
    bool send(std::string_view bytes) { return send_all(fd_, bytes); }

    // Until `text` has arrived; everything up to and including it, or
    // nothing when the peer closed or the wait ran out first.
    std::optional<std::string> until(std::string_view text) {
        for (;;) {
            const size_t at = buffer_.find(text);
            if (at != std::string::npos) return take(at + text.size());
            if (!more()) return std::nullopt;
        }
    }
    // Exactly n bytes, or nothing.
    std::optional<std::string> exactly(size_t n) {
        while (buffer_.size() < n)
            if (!more()) return std::nullopt;
        return take(n);
    }
    // True when the peer closes before sending anything more.
    bool closes() {
        if (!buffer_.empty()) return false;
        return !more() && closed_;
    }
    bool closed() const { return closed_; }

private:
    std::string take(size_t n) {
        std::string out = buffer_.substr(0, n);
        buffer_.erase(0, n);
        return out;
    }
    bool more() {
        pollfd p{fd_.get(), POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(kIoTimeout.count())) <= 0) return false;
        char buf[16384];
        const ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
        if (n <= 0) {
            closed_ = true;
            return false;
        }
        buffer_.append(buf, static_cast<size_t>(n));
        return true;
    }

    Fd fd_;
    std::string buffer_;
    bool closed_ = false;
};

// One response as a client reads it: its head, and its body by its framing.
struct Response {
    std::string head;
    std::string body;
    bool whole = false;
    bool has(std::string_view field_line) const { return head.find(field_line) != std::string::npos; }
};

std::optional<size_t> content_length(const std::string &head) {
    const size_t at = head.find("\r\nContent-Length: ");
    if (at == std::string::npos) return std::nullopt;
    return std::stoul(head.substr(at + 18));
}

Response read_response(Stream &s, bool head_request = false) {
    Response r;
    auto head = s.until("\r\n\r\n");
    if (!head) return r;
    r.head = *head;
    const int status = std::stoi(r.head.substr(9, 3));
    if (head_request || status == 204 || status == 304 || (status >= 100 && status < 200)) {
        r.whole = true;
        return r;
    }
    if (r.has("\r\nTransfer-Encoding: chunked\r\n")) {
        for (;;) {
            auto line = s.until("\r\n");
            if (!line) return r;
            const size_t size = std::stoul(*line, nullptr, 16);
            if (size == 0) {
                r.whole = s.until("\r\n").has_value();  // no trailers from these origins
                return r;
            }
            auto data = s.exactly(size + 2);
            if (!data) return r;
            r.body += data->substr(0, size);
        }
    }
    if (auto length = content_length(r.head)) {
        auto data = s.exactly(*length);
        if (!data) return r;
        r.body = *data;
        r.whole = true;
        return r;
    }
    // Until the close.
    while (auto byte = s.exactly(1)) r.body += *byte;
    r.whole = s.closed();
    return r;
}

// An origin that keeps its connections: each accepted connection runs the
// script on a thread of its own, with the connection's number.
class ScriptedOrigin {
public:
    using Script = std::function<void(Stream &, int connection)>;
    explicit ScriptedOrigin(Script script) : listener_(listen_tcp("127.0.0.1")), script_(std::move(script)) {
        port_ = local_port(listener_);
        acceptor_ = std::thread([this] { accept_loop(); });
    }
    ~ScriptedOrigin() {
        ::shutdown(listener_.get(), SHUT_RDWR);
        acceptor_.join();
        // Connections the proxy still keeps end with the test.
        {
            std::lock_guard<std::mutex> hold(mutex_);
            for (const int fd : open_) ::shutdown(fd, SHUT_RDWR);
        }
        for (std::thread &t : workers_) t.join();
    }
    uint16_t port() const { return port_; }
    int accepted() const { return accepted_.load(); }
    std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

    // What the scripts recorded, in order.
    void record(std::string text) {
        std::lock_guard<std::mutex> hold(mutex_);
        recorded_.push_back(std::move(text));
        changed_.notify_all();
    }
    std::vector<std::string> recorded() {
        std::lock_guard<std::mutex> hold(mutex_);
        return recorded_;
    }
    // Waits (bounded) for `count` records.
    std::vector<std::string> wait_recorded(size_t count) {
        std::unique_lock<std::mutex> hold(mutex_);
        changed_.wait_for(hold, kIoTimeout, [&] { return recorded_.size() >= count; });
        return recorded_;
    }

private:
    void accept_loop() {
        for (;;) {
            const int fd = ::accept(listener_.get(), nullptr, nullptr);
            if (fd < 0) return;
            const int n = ++accepted_;
            {
                std::lock_guard<std::mutex> hold(mutex_);
                open_.push_back(fd);
            }
            workers_.emplace_back([this, fd, n] {
                Stream s{Fd(fd)};
                script_(s, n);
                std::lock_guard<std::mutex> hold(mutex_);
                open_.erase(std::find(open_.begin(), open_.end(), fd));
            });
        }
    }

    Fd listener_;
    uint16_t port_ = 0;
    Script script_;
    std::thread acceptor_;
    std::vector<std::thread> workers_;
    std::atomic<int> accepted_{0};
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> recorded_;
    std::vector<int> open_;
};

// A request head (and the body its Content-Length announces) from the
// proxy; nothing once the proxy closes.
std::optional<std::string> read_request(Stream &s) {
    auto head = s.until("\r\n\r\n");
    if (!head) return std::nullopt;
    if (auto length = content_length(*head)) {
        auto body = s.exactly(*length);
        if (!body) return std::nullopt;
        return *head + *body;
    }
    return head;
}

// Answers every request on the connection with its own path as the body.
void echo_paths(ScriptedOrigin &origin, Stream &s, int connection) {
    while (auto request = read_request(s)) {
        origin.record(std::to_string(connection) + " " + request->substr(0, request->find("\r\n")));
        const std::string path = request->substr(request->find(' ') + 1, request->find(" HTTP/") - request->find(' ') - 1);
        if (!s.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(path.size()) + "\r\n\r\n" + path)) return;
    }
}

class KeepAlive : public ProxyTest {
protected:
    Stream client() { return Stream(connect_tcp("127.0.0.1", port())); }
    // A counter of /metrics, -1 when it is missing.
    long metric(const std::string &series) {
        Stream c = client();
        if (!c.send("GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")) return -1;
        const Response m = read_response(c);
        const size_t at = m.body.find(series + " ");
        if (at == std::string::npos) {
            ADD_FAILURE() << series << " not in:\n" << m.body;
            return -1;
        }
        return std::stol(m.body.substr(at + series.size() + 1));
    }
    static std::string get(const ScriptedOrigin &o, const std::string &path, const std::string &extra = "") {
        return "GET http://" + o.host() + path + " HTTP/1.1\r\nHost: " + o.host() + "\r\n" + extra + "\r\n";
    }
};

TEST_F(KeepAlive, OneClientConnectionCarriesAGetAPostAndTwoHostsInTurn) {
    ASSERT_TRUE(start());
    ScriptedOrigin a([&](Stream &s, int n) { echo_paths(a, s, n); });
    ScriptedOrigin b([&](Stream &s, int n) { echo_paths(b, s, n); });
    Stream c = client();
    ASSERT_TRUE(c.send(get(a, "/one")));
    Response r = read_response(c);
    ASSERT_TRUE(r.whole);
    EXPECT_EQ(r.body, "/one");
    EXPECT_TRUE(r.has("\r\nVia: 1.1 valdrin\r\n")) << r.head;
    EXPECT_FALSE(r.has("Connection: close")) << r.head;
    // The second POST of a kept connection is answered: the first reply did
    // not leave a relay running on.
    for (const char *path : {"/form1", "/form2"}) {
        ASSERT_TRUE(c.send("POST http://" + a.host() + path + " HTTP/1.1\r\nHost: " + a.host() +
                           "\r\nContent-Length: 3\r\n\r\nabc"));
        r = read_response(c);
        ASSERT_TRUE(r.whole) << path;
        EXPECT_EQ(r.body, path);
    }
    ASSERT_TRUE(c.send(get(b, "/other-host")));
    r = read_response(c);
    ASSERT_TRUE(r.whole);
    EXPECT_EQ(r.body, "/other-host");
    ASSERT_TRUE(c.send(get(a, "/back")));
    r = read_response(c);
    ASSERT_TRUE(r.whole);
    EXPECT_EQ(r.body, "/back");
    const auto seen = a.wait_recorded(4);
    ASSERT_EQ(seen.size(), 4u);
    // A request with a body goes on a connection of its own.
    EXPECT_EQ(seen[1].substr(1), " POST /form1 HTTP/1.1");
    EXPECT_EQ(seen[2].substr(1), " POST /form2 HTTP/1.1");
    EXPECT_EQ(b.recorded().size(), 1u);
}

TEST_F(KeepAlive, PipelinedGetsInOneWriteAreAnsweredInOrder) {
    ASSERT_TRUE(start());
    ScriptedOrigin o([&](Stream &s, int n) { echo_paths(o, s, n); });
    Stream c = client();
    ASSERT_TRUE(c.send(get(o, "/first") + get(o, "/second") + get(o, "/third")));
    for (const char *path : {"/first", "/second", "/third"}) {
        Response r = read_response(c);
        ASSERT_TRUE(r.whole) << path;
        EXPECT_EQ(r.body, path);
    }
}

TEST_F(KeepAlive, BodilessResponsesWithFramingFieldsLeaveTheConnectionUsable) {
    ASSERT_TRUE(start());
    ScriptedOrigin o([&](Stream &s, int) {
        while (auto request = read_request(s)) {
            if (request->rfind("HEAD ", 0) == 0) {
                s.send("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n");
            } else if (request->find("/no-content") != std::string::npos) {
                s.send("HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n");
            } else if (request->find("/not-modified") != std::string::npos) {
                s.send("HTTP/1.1 304 Not Modified\r\nContent-Length: 1234\r\nETag: \"x\"\r\n\r\n");
            } else {
                s.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
            }
        }
    });
    Stream c = client();
    ASSERT_TRUE(c.send("HEAD http://" + o.host() + "/ HTTP/1.1\r\nHost: " + o.host() + "\r\n\r\n"));
    Response r = read_response(c, /*head_request=*/true);
    EXPECT_TRUE(r.has("\r\nContent-Length: 1000\r\n")) << r.head;
    ASSERT_TRUE(c.send(get(o, "/no-content")));
    r = read_response(c);
    EXPECT_EQ(r.head.rfind("HTTP/1.1 204 ", 0), 0u) << r.head;
    ASSERT_TRUE(c.send(get(o, "/not-modified")));
    r = read_response(c);
    EXPECT_EQ(r.head.rfind("HTTP/1.1 304 ", 0), 0u) << r.head;
    EXPECT_TRUE(r.has("\r\nContent-Length: 1234\r\n")) << r.head;
    // Nothing of a body was waited for or passed on: the next reply is whole.
    ASSERT_TRUE(c.send(get(o, "/last")));
    r = read_response(c);
    ASSERT_TRUE(r.whole);
    EXPECT_EQ(r.body, "ok");
}

TEST_F(KeepAlive, ContinueThenTheFinalResponse) {
    ASSERT_TRUE(start());
    ScriptedOrigin o([&](Stream &s, int) {
        auto head = s.until("\r\n\r\n");
        if (!head) return;
        o.record(*head);
        s.send("HTTP/1.1 100 Continue\r\n\r\n");
        auto body = s.exactly(5);
        if (!body) return;
        o.record(*body);
        s.send("HTTP/1.1 201 Created\r\nContent-Length: 4\r\n\r\ndone");
    });
    Stream c = client();
    ASSERT_TRUE(c.send("PUT http://" + o.host() + "/up HTTP/1.1\r\nHost: " + o.host() +
                       "\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n"));
    // The body goes only once the origin asked for it.
    Response interim = read_response(c);
    ASSERT_EQ(interim.head.rfind("HTTP/1.1 100 Continue\r\n", 0), 0u) << interim.head;
    EXPECT_NE(o.recorded().at(0).find("Expect: 100-continue\r\n"), std::string::npos);
    ASSERT_TRUE(c.send("12345"));
    Response r = read_response(c);
    ASSERT_TRUE(r.whole);
    EXPECT_EQ(r.head.rfind("HTTP/1.1 201 ", 0), 0u);
    EXPECT_EQ(r.body, "done");
    EXPECT_EQ(o.wait_recorded(2).at(1), "12345");
}

TEST_F(KeepAlive, ChunkedBodiesSplitAnywhereArePassedOnAndEndWhereTheyEnd) {
    ASSERT_TRUE(start());
    ScriptedOrigin o([&](Stream &s, int) {
        while (read_request(s)) {
            // The last chunk and the trailer's end sent in pieces; which of
            // the splits the proxy's reads see is the kernel's choice (the
            // unit tests of the reader split at every byte).
            for (const char *piece : {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;ext=1\r\nhel",
                                      "lo\r\n", "0", "\r", "\n", "X-Sum: 1\r\n", "\r", "\n"}) {
                if (!s.send(piece)) return;
            }
        }
    });
    Stream c = client();
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(c.send(get(o, "/c")));
        auto head = c.until("\r\n\r\n");
        ASSERT_TRUE(head);
        EXPECT_NE(head->find("Transfer-Encoding: chunked\r\n"), std::string::npos) << *head;
        // Passed through byte for byte, trailer included.
        EXPECT_EQ(c.until("X-Sum: 1\r\n\r\n"), "5;ext=1\r\nhello\r\n0\r\nX-Sum: 1\r\n\r\n");
    }
}

TEST_F(KeepAlive, AnOverLongChunkSizeLineEndsBothConnections) {
    ASSERT_TRUE(start());
    ScriptedOrigin o([&](Stream &s, int) {
        if (!read_request(s)) return;
        s.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(5000, '0'));
        o.record(s.closes() ? "closed" : "open");
    });
    Stream c = client();
    ASSERT_TRUE(c.send(get(o, "/long")));
    auto head = c.until("\r\n\r\n");
    ASSERT_TRUE(head);
    EXPECT_FALSE(c.until("\r\n0\r\n\r\n")) << "a malformed body was ended as if whole";
    EXPECT_TRUE(c.closed());
    EXPECT_EQ(o.wait_recorded(1).at(0), "closed");
}

TEST_F(KeepAlive, ACloseDelimitedReplyReachesA11ClientChunked) {
    ASSERT_TRUE(start());
    ScriptedOrigin o([&](Stream &s, int) {
        if (!read_request(s)) return;
        s.send("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nuntil the close");
    });
    Stream c = client();
    ASSERT_TRUE(c.send(get(o, "/close-delimited")));
    Response r = read_response(c);
    ASSERT_TRUE(r.whole);
    EXPECT_TRUE(r.has("\r\nTransfer-Encoding: chunked\r\n")) << r.head;
    EXPECT_EQ(r.body, "until the close");
    // Still usable: the origin's close ended the body, not the client's connection.
    ASSERT_TRUE(c.send(get(o, "/again")));
    r = read_response(c);
    ASSERT_TRUE(r.whole);
    EXPECT_EQ(o.accepted(), 2);
}

TEST_F(KeepAlive, ALengthShorterThanTheBodyIsHeldToAndThatOriginConnectionDropped) {
    ASSERT_TRUE(start());
    ScriptedOrigin o([&](Stream &s, int n) {
        if (!read_request(s)) return;
        s.send("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabcEXTRA");
        o.record(std::to_string(n) + (s.closes() ? " closed" : " open"));
    });
    Stream c = client();
    ASSERT_TRUE(c.send(get(o, "/short")));
    Response r = read_response(c);
    ASSERT_TRUE(r.whole);
    EXPECT_EQ(r.body, "abc");
    ASSERT_TRUE(c.send(get(o, "/next")));
    r = read_response(c);
    ASSERT_TRUE(r.whole);
    EXPECT_EQ(r.body, "abc") << "the extra bytes were taken for the next reply";
    EXPECT_EQ(o.wait_recorded(1).at(0), "1 closed");
    EXPECT_EQ(o.accepted(), 2);
}

TEST_F(KeepAlive, AKeptOriginConnectionIsReusedAndAClosedOneRetriedForAGetButNeverForAPost) {
    ASSERT_TRUE(start());
    std::atomic<int> posts{0};
    // The first connection answers two requests, then closes while idle;
    // later ones answer one each.
    ScriptedOrigin o([&](Stream &s, int n) {
        for (int i = 0; i < (n == 1 ? 2 : 1); ++i) {
            auto request = read_request(s);
            if (!request) return;
            if (request->rfind("POST ", 0) == 0) ++posts;
            o.record(std::to_string(n) + " " + request->substr(0, request->find("\r\n")));
            s.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
        }
    });
    {
        Stream c = client();
        ASSERT_TRUE(c.send(get(o, "/a", "Connection: close\r\n")));
        Response r = read_response(c);
        EXPECT_TRUE(r.has("Connection: close\r\n"));
        EXPECT_TRUE(c.closes());
    }
    // Another client: the kept origin connection serves it.
    Stream c = client();
    ASSERT_TRUE(c.send(get(o, "/b")));
    ASSERT_TRUE(read_response(c).whole);
    // The origin closed that connection after it; the proxy, which has kept
    // it again, finds that out and the GET is answered all the same.
    ASSERT_EQ(o.wait_recorded(2).size(), 2u);
    ASSERT_TRUE(c.send(get(o, "/c")));
    Response r = read_response(c);
    ASSERT_TRUE(r.whole);
    EXPECT_EQ(r.body, "ok");
    ASSERT_TRUE(c.send("POST http://" + o.host() + "/p HTTP/1.1\r\nHost: " + o.host() +
                       "\r\nContent-Length: 1\r\n\r\nx"));
    r = read_response(c);
    ASSERT_TRUE(r.whole);
    const auto seen = o.wait_recorded(4);
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0], "1 GET /a HTTP/1.1");
    EXPECT_EQ(seen[1], "1 GET /b HTTP/1.1");
    EXPECT_EQ(seen[2].substr(1), " GET /c HTTP/1.1");
    EXPECT_NE(seen[2][0], '1');
    EXPECT_EQ(seen[3].substr(1), " POST /p HTTP/1.1");
    EXPECT_EQ(posts.load(), 1) << "a POST was sent twice";
}

// An origin that closes a connection idle for one second, asked again at
// about that second: whether the proxy's request or the origin's close
// comes first, every GET is answered. The pauses aim at that race; nothing
// asserted depends on where in it they fall.
TEST_F(KeepAlive, AnOriginKeepingConnectionsOneSecondIsAskedAgainAtAboutThatSecond) {
    ASSERT_TRUE(start());
    ScriptedOrigin o([&](Stream &s, int n) {
        for (;;) {
            pollfd p{s.fd().get(), POLLIN, 0};
            if (::poll(&p, 1, 1000) <= 0) return;  // its keep-alive time-out
            auto request = read_request(s);
            if (!request) return;
            o.record(std::to_string(n) + " " + request->substr(0, request->find("\r\n")));
            if (!s.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")) return;
        }
    });
    Stream c = client();
    ASSERT_TRUE(c.send(get(o, "/0")));
    ASSERT_EQ(read_response(c).body, "ok");
    int asked = 1;
    for (const int pause_ms : {950, 990, 1000, 1010, 1050}) {
        std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
        ASSERT_TRUE(c.send(get(o, "/" + std::to_string(pause_ms))));
        const Response r = read_response(c);
        ASSERT_TRUE(r.whole) << "after " << pause_ms << " ms";
        EXPECT_EQ(r.body, "ok");
        ++asked;
    }
    // Each GET reached the origin once it was answered, none twice.
    const auto seen = o.wait_recorded(static_cast<size_t>(asked));
    EXPECT_EQ(seen.size(), static_cast<size_t>(asked));
}

TEST_F(KeepAlive, APostTheOriginDropsIsNeverSentAgain) {
    ASSERT_TRUE(start());
    std::atomic<int> posts{0};
    // Takes the POST, then closes without a word.
    ScriptedOrigin o([&](Stream &s, int) {
        auto request = read_request(s);
        if (!request) return;
        if (request->rfind("POST ", 0) == 0) {
            ++posts;
            o.record("post");
            return;
        }
        s.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    });
    Stream c = client();
    ASSERT_TRUE(c.send("POST http://" + o.host() + "/p HTTP/1.1\r\nHost: " + o.host() +
                       "\r\nContent-Length: 1\r\n\r\nx"));
    EXPECT_TRUE(c.closes()) << "no response, and the connection ends";
    EXPECT_EQ(o.wait_recorded(1).size(), 1u);
    EXPECT_EQ(posts.load(), 1);
    EXPECT_EQ(o.accepted(), 1);
}

TEST_F(KeepAlive, ARefusedRequestWithABodyEndsTheConnectionAndItsBodyIsNeverARequest) {
    ASSERT_TRUE(start());
    ScriptedOrigin o([&](Stream &s, int n) { echo_paths(o, s, n); });
    Stream c = client();
    ASSERT_TRUE(c.send(get(o, "/before")));
    ASSERT_TRUE(read_response(c).whole);
    const std::string hidden = get(o, "/hidden");
    ASSERT_TRUE(c.send("BREW http://" + o.host() + "/pot HTTP/1.1\r\nHost: " + o.host() +
                       "\r\nContent-Length: " + std::to_string(hidden.size()) + "\r\n\r\n" + hidden));
    Response r = read_response(c);
    EXPECT_EQ(r.head.rfind("HTTP/1.1 405 ", 0), 0u) << r.head;
    EXPECT_TRUE(c.closes());
    // A request that comes after reaches the origin; the hidden one never did.
    Stream d = client();
    ASSERT_TRUE(d.send(get(o, "/after")));
    ASSERT_TRUE(read_response(d).whole);
    for (const std::string &seen : o.wait_recorded(2)) EXPECT_EQ(seen.find("/hidden"), std::string::npos) << seen;
}

TEST_F(KeepAlive, An10ClientIsKeptOnlyWhenItAsks) {
    ASSERT_TRUE(start());
    ScriptedOrigin o([&](Stream &s, int n) { echo_paths(o, s, n); });
    {
        Stream c = client();
        ASSERT_TRUE(c.send("GET http://" + o.host() + "/plain HTTP/1.0\r\nHost: " + o.host() + "\r\n\r\n"));
        Response r = read_response(c);
        EXPECT_EQ(r.body, "/plain");
        EXPECT_TRUE(r.has("\r\nVia: 1.0 valdrin\r\n")) << r.head;
        EXPECT_TRUE(r.has("\r\nConnection: close\r\n")) << r.head;
        EXPECT_TRUE(c.closes());
    }
    Stream c = client();
    for (const char *path : {"/kept1", "/kept2"}) {
        ASSERT_TRUE(c.send("GET http://" + o.host() + path + " HTTP/1.0\r\nHost: " + o.host() +
                           "\r\nConnection: keep-alive\r\n\r\n"));
        Response r = read_response(c);
        ASSERT_TRUE(r.whole);
        EXPECT_EQ(r.body, path);
        EXPECT_TRUE(r.has("\r\nConnection: keep-alive\r\n")) << r.head;
    }
    // The origin hears this hop's version, whatever the client's.
    EXPECT_EQ(o.wait_recorded(3).at(0).substr(1), " GET /plain HTTP/1.1");
}

TEST_F(KeepAlive, TheRequestBoundEndsTheConnectionWithItsLastResponse) {
    ASSERT_TRUE(start_with({{"HTTPKeepAliveRequests", "2"}}));
    ScriptedOrigin o([&](Stream &s, int n) { echo_paths(o, s, n); });
    Stream c = client();
    ASSERT_TRUE(c.send(get(o, "/1")));
    Response r = read_response(c);
    EXPECT_FALSE(r.has("Connection: close")) << r.head;
    ASSERT_TRUE(c.send(get(o, "/2")));
    r = read_response(c);
    EXPECT_TRUE(r.has("\r\nConnection: close\r\n")) << r.head;
    EXPECT_TRUE(c.closes());
}

TEST_F(KeepAlive, TheMetricsCountReusedOriginConnectionsAndKeptClientRequests) {
    ASSERT_TRUE(start());
    ScriptedOrigin o([&](Stream &s, int n) { echo_paths(o, s, n); });
    Stream c = client();
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(c.send(get(o, "/m")));
        ASSERT_TRUE(read_response(c).whole);
    }
    ASSERT_TRUE(c.send("GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    Response m = read_response(c);
    EXPECT_NE(m.body.find("valdrin_origin_connections_total{kind=\"new\"} 1\n"), std::string::npos) << m.body;
    EXPECT_NE(m.body.find("valdrin_origin_connections_total{kind=\"reused\"} 2\n"), std::string::npos) << m.body;
    EXPECT_NE(m.body.find("valdrin_client_requests_total{connection=\"kept\"} 3\n"), std::string::npos) << m.body;
    EXPECT_EQ(o.accepted(), 1);
}

TEST_F(KeepAlive, TheOriginHearsTheTargetsHostAndAReplyFramedTwoWaysBecomesA502) {
    ASSERT_TRUE(start());
    ScriptedOrigin o([&](Stream &s, int) {
        auto request = read_request(s);
        if (!request) return;
        o.record(*request);
        s.send("HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello!");
        o.record(s.closes() ? "closed" : "open");
    });
    Stream c = client();
    ASSERT_TRUE(c.send("GET http://" + o.host() + "/h HTTP/1.1\r\nHost: elsewhere.example\r\n\r\n"));
    Response r = read_response(c);
    EXPECT_EQ(r.head.rfind("HTTP/1.1 502 ", 0), 0u) << r.head;
    EXPECT_EQ(r.body.find("hello"), std::string::npos) << "a body no one can frame was passed on";
    EXPECT_TRUE(c.closes());
    const auto seen = o.wait_recorded(2);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_NE(seen[0].find("\r\nHost: " + o.host() + "\r\n"), std::string::npos) << seen[0];
    EXPECT_EQ(seen[0].find("elsewhere"), std::string::npos) << seen[0];
    EXPECT_EQ(seen[1], "closed");
}

// curl sends its URLs on one connection to the proxy when it may.
TEST_F(KeepAlive, CurlReusesItsProxyConnectionForSeveralUrls) {
    ASSERT_TRUE(start());
    ScriptedOrigin o([&](Stream &s, int n) { echo_paths(o, s, n); });
    const std::string base = "http://" + o.host();
    CommandResult r = run_command({"/usr/bin/curl", "-sS", "-v", "--proxy", "http://127.0.0.1:" + std::to_string(port()),
                                   base + "/u1", base + "/u2", base + "/u3"},
                                  scratch(), 30s);
    ASSERT_TRUE(exited_with(r.status, 0)) << describe_status(r.status) << r.err;
    EXPECT_EQ(r.out, "/u1/u2/u3");
    EXPECT_NE(r.err.find("Re-using existing connection"), std::string::npos) << r.err;
    EXPECT_EQ(o.accepted(), 1);
}

// A browser loading a page of 50 images through the proxy: every one
// arrives, on far fewer connections than requests, to the proxy and to the
// origin.
TEST_F(KeepAlive, ChromiumLoadsAPageOfFiftyImagesOnKeptConnections) {
    const char *const chromium = "/usr/bin/chromium";
    if (::access(chromium, X_OK) != 0) GTEST_SKIP() << "no " << chromium << " (scripts/setup.sh installs it)";
    ASSERT_TRUE(start());
    constexpr int kImages = 50;
    // A transparent 1x1 GIF.
    static const unsigned char kGif[] = {0x47, 0x49, 0x46, 0x38, 0x39, 0x61, 0x01, 0x00, 0x01, 0x00, 0x80,
                                         0x00, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0x21, 0xF9, 0x04,
                                         0x01, 0x00, 0x00, 0x00, 0x00, 0x2C, 0x00, 0x00, 0x00, 0x00, 0x01,
                                         0x00, 0x01, 0x00, 0x00, 0x02, 0x02, 0x44, 0x01, 0x00, 0x3B};
    const std::string gif(reinterpret_cast<const char *>(kGif), sizeof kGif);
    std::string html =
        "<!DOCTYPE html><html><body><div id=\"out\">none</div><script>let ok = 0, bad = 0;"
        "function seen(good) { good ? ++ok : ++bad;"
        " document.getElementById('out').textContent = 'loaded ' + ok + ' failed ' + bad; }</script>";
    for (int i = 0; i < kImages; ++i)
        html += "<img src=\"/i/" + std::to_string(i) + ".gif\" onload=\"seen(true)\" onerror=\"seen(false)\">";
    html += "</body></html>";
    std::atomic<int> requests{0};
    ScriptedOrigin o([&](Stream &s, int) {
        while (auto request = read_request(s)) {
            ++requests;
            const bool image = request->find(" /i/") != std::string::npos;
            const std::string &body = image ? gif : html;
            if (!s.send("HTTP/1.1 200 OK\r\nContent-Type: " + std::string(image ? "image/gif" : "text/html") +
                        "\r\nCache-Control: no-store\r\nContent-Length: " + std::to_string(body.size()) +
                        "\r\n\r\n" + body))
                return;
        }
    });
    const fs::path profile = scratch() / "chromium-profile";
    fs::create_directories(profile);
    auto run = run_command({chromium, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                            "--no-first-run", "--disable-background-networking", "--disable-component-update",
                            "--disable-sync", "--user-data-dir=" + profile.string(),
                            "--proxy-server=http://127.0.0.1:" + std::to_string(port()),
                            // Loopback would otherwise bypass the proxy.
                            "--proxy-bypass-list=<-loopback>", "--dump-dom", "http://" + o.host() + "/page.html"},
                           scratch(), 60'000ms);
    ASSERT_TRUE(exited_with(run.status, 0)) << describe_status(run.status) << "\n" << run.err.substr(0, 2000);
    EXPECT_NE(run.out.find("loaded " + std::to_string(kImages) + " failed 0"), std::string::npos) << run.out;
    EXPECT_GE(requests.load(), kImages + 1);
    EXPECT_LT(o.accepted(), kImages / 2) << "the origin got a connection for nearly every request";
    // The proxy saw most requests come on connections it kept.
    EXPECT_GE(metric("valdrin_client_requests_total{connection=\"kept\"}"), kImages / 2);
    std::printf("[ browser ] %d requests on %d origin connections\n", requests.load(), o.accepted());
}

// apt-get through the proxy from a local mirror served by nginx: apt keeps
// one connection and pipelines its requests on it.
TEST_F(KeepAlive, AptGetUpdatesAndDownloadsFromAMirrorThroughTheProxy) {
    for (const char *tool : {"/usr/sbin/nginx", "/usr/bin/dpkg-deb", "/usr/bin/dpkg-scanpackages", "/usr/bin/apt-get"})
        if (::access(tool, X_OK) != 0) GTEST_SKIP() << "no " << tool << " (scripts/setup.sh installs it)";
    ASSERT_TRUE(start());
    const fs::path root = scratch() / "apt";
    const fs::path mirror = root / "mirror";
    fs::create_directories(mirror);
    std::vector<std::string> names;
    for (int i = 1; i <= 3; ++i) {
        const std::string name = "valdrin-probe-" + std::to_string(i);
        names.push_back(name);
        const fs::path tree = root / name;
        fs::create_directories(tree / "DEBIAN");
        write_file(tree / "DEBIAN" / "control", "Package: " + name +
                                                    "\nVersion: 1.0\nArchitecture: all\nMaintainer: Test "
                                                    "<test@example.org>\nDescription: a probe package\n");
        write_file(tree / "payload", pattern_bytes(20'000 * i, static_cast<unsigned>(i)));
        auto built = run_command({"/usr/bin/dpkg-deb", "--root-owner-group", "--build", tree.string(),
                                  (mirror / (name + ".deb")).string()},
                                 root, 60'000ms);
        ASSERT_TRUE(exited_with(built.status, 0)) << built.err;
    }
    auto scan = run_command({"/usr/bin/dpkg-scanpackages", "--multiversion", ".", "/dev/null"}, mirror, 60'000ms);
    ASSERT_TRUE(exited_with(scan.status, 0)) << scan.err;
    write_file(mirror / "Packages", scan.out);

    const uint16_t web_port = free_port();
    write_file(root / "nginx.conf", "daemon off; master_process off; pid " + (root / "nginx.pid").string() +
                                        "; error_log " + (root / "error.log").string() +
                                        ";\nevents { worker_connections 64; }\nhttp { access_log " +
                                        (root / "access.log").string() + "; server { listen 127.0.0.1:" +
                                        std::to_string(web_port) + "; root " + mirror.string() + "; } }\n");
    Process nginx;
    ASSERT_TRUE(nginx.spawn({"/usr/sbin/nginx", "-p", root.string(), "-c", (root / "nginx.conf").string()}, root,
                            root / "nginx.out", root / "nginx.err"));
    for (int i = 0; i < 10000 && nginx.running() && !is_listening(web_port); ++i) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(is_listening(web_port)) << read_file(root / "nginx.err");

    write_file(root / "sources.list", "deb [trusted=yes] http://127.0.0.1:" + std::to_string(web_port) + "/ ./\n");
    for (const char *dir : {"parts", "lists/partial", "cache/archives/partial", "downloads"})
        fs::create_directories(root / dir);
    const std::vector<std::string> apt = {
        "/usr/bin/apt-get", "-q", "-o", "Dir::Etc::SourceList=" + (root / "sources.list").string(), "-o",
        "Dir::Etc::SourceParts=" + (root / "parts").string(), "-o", "Dir::State::Lists=" + (root / "lists").string(),
        "-o", "Dir::Cache=" + (root / "cache").string(), "-o", "Debug::NoLocking=1", "-o",
        "APT::Sandbox::User=root", "-o", "Acquire::http::Proxy=http://127.0.0.1:" + std::to_string(port()) + "/",
        "-o", "Acquire::http::Pipeline-Depth=10"};
    auto with = [&](std::vector<std::string> more) {
        std::vector<std::string> argv = apt;
        argv.insert(argv.end(), more.begin(), more.end());
        return argv;
    };
    auto update = run_command(with({"update"}), root, 120'000ms);
    ASSERT_TRUE(exited_with(update.status, 0)) << update.out << update.err;
    auto download = run_command(with({"download", names[0], names[1], names[2]}), root / "downloads", 120'000ms);
    ASSERT_TRUE(exited_with(download.status, 0)) << download.out << download.err;
    for (const std::string &name : names)
        EXPECT_EQ(read_file(root / "downloads" / (name + "_1.0_all.deb")), read_file(mirror / (name + ".deb")))
            << name;
    // Kept connections on both sides: most requests came on one already open.
    EXPECT_GE(metric("valdrin_origin_connections_total{kind=\"reused\"}"), 3);
    nginx.terminate();
}

}  // namespace
}  // namespace e2e
