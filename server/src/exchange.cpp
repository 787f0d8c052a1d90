#include "exchange.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

#include "field_text.h"
#include "kelnet.h"
#include "kelplat/net.h"
#include "pages.h"

namespace kel::server {
namespace {

constexpr std::size_t kBufferBytes = 64 * 1024;
// A response head longer than this is not read on: the client gets
// nothing it could mistake for the reply.
constexpr std::size_t kMaxHeadBytes = 64 * 1024;
// Interim responses taken before the final one.
constexpr int kMaxInterim = 16;

int digit(char c) { return c >= '0' && c <= '9' ? c - '0' : -1; }

// The end of the head in the bytes so far (just past its blank line), or 0.
std::size_t head_end(std::string_view bytes) {
    for (std::size_t i = bytes.find('\n'); i != std::string_view::npos; i = bytes.find('\n', i + 1)) {
        if (i + 1 < bytes.size() && bytes[i + 1] == '\n') return i + 2;
        if (i + 2 < bytes.size() && bytes[i + 1] == '\r' && bytes[i + 2] == '\n') return i + 3;
    }
    return 0;
}

bool is_token_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

// The hop-by-hop fields of a response (RFC 9110 §7.6.1), those its
// Connection fields name included, and the framing this hop writes itself.
bool response_hop_by_hop(std::string_view name, const std::string &connection) {
    for (const char *field : {"Connection", "Keep-Alive", "Proxy-Connection", "TE", "Upgrade", "Transfer-Encoding",
                              "Content-Length"})
        if (equals_ignoring_case(name, field)) return true;
    return connection_has(connection, name);
}

bool send_all(uint32_t sd, std::string_view bytes) {
    return bytes.empty() || kelnet_envoie(sd, bytes.data(), static_cast<int32_t>(bytes.size())) >= 0;
}

class Carrier {
public:
    Carrier(Connection &conn, uint32_t origin, const RequestBody &body, const ExchangeSettings &s)
        : conn_(conn), origin_(origin), settings_(s), request_left_(body.length), request_kind_(body.kind) {
        request_done_ = body.kind == BodyKind::kNone || (body.kind == BodyKind::kLength && body.length == 0);
    }

    ExchangeOutcome run(const std::string &head) {
        // Small writes go at once both ways: a head and a body of a few
        // bytes must not wait for a delayed acknowledgement. Once per
        // connection: a kept one has it already.
        if (!settings_.reused_origin) (void)net::set_no_delay(origin_);
        if (kelnet_rang_requete() == 0) (void)net::set_no_delay(conn_.sd());
        if (!send_all(origin_, head)) return fail_before_reply();
        conn_.add_bytes_to_origin(head.size());
        while (!response_done_) {
            uint32_t socks[2] = {origin_, conn_.sd()};
            bool ready[2] = {false, false};
            const int count = request_done_ ? 1 : 2;
            const int waited = net::wait_readable_for(socks, ready, count, settings_.idle_ms > 0 ? settings_.idle_ms : -1);
            if (waited <= 0) return failed();
            if (count == 2 && ready[1] && !carry_request_body()) return failed();
            if (ready[0]) {
                const long n = net::recv(origin_, buffer_, kBufferBytes);
                if (n <= 0) {
                    if (!origin_ended()) return any_origin_byte_ ? failed() : fail_before_reply();
                    continue;
                }
                any_origin_byte_ = true;
                pending_.append(buffer_, static_cast<std::size_t>(n));
                // What one read gives the client goes in one write.
                const bool taken = take_response();
                if (!flush_client() || !taken) return failed();
            }
        }
        ExchangeOutcome out;
        out.end = ExchangeEnd::kComplete;
        // Bytes past the response, or a request body the origin did not
        // wait for, leave that connection unusable.
        out.origin_reusable = origin_keeps_ && pending_.empty() && request_done_;
        out.client_reusable = client_keeps_ && request_done_;
        return out;
    }

private:
    // The origin failed before sending anything: a reused connection may
    // have been closed while idle, and a request without body is sent
    // again on a fresh one.
    ExchangeOutcome fail_before_reply() {
        ExchangeOutcome out;
        if (settings_.reused_origin && request_kind_ == BodyKind::kNone && !any_client_byte_) {
            out.end = ExchangeEnd::kRetry;
            return out;
        }
        return failed();
    }

    ExchangeOutcome failed() {
        if (!any_client_byte_) conn_.note_status(502);
        if (bad_response_ && !any_client_byte_) {
            // The origin's reply can't be framed: it is dropped whole and the
            // client told so (RFC 9112 §6.3).
            send_reply(conn_, "", 0, "text/plain", 502);
        }
        return {};
    }

    bool bad_response() {
        bad_response_ = true;
        return false;
    }

    // Moves the request body's next bytes, exactly as framed: what follows
    // it stays in the socket for the next request.
    bool carry_request_body() {
        const long seen = net::recv(conn_.sd(), buffer_, kBufferBytes, /*peek=*/true);
        if (seen <= 0) return false;
        std::size_t take = static_cast<std::size_t>(seen);
        if (request_kind_ == BodyKind::kLength) {
            take = static_cast<std::size_t>(std::min<uint64_t>(take, request_left_));
        } else {
            take = request_chunks_.feed(std::string_view(buffer_, take));
            if (request_chunks_.fault() != nullptr) return false;
        }
        std::size_t got = 0;
        while (got < take) {
            const long n = net::recv(conn_.sd(), buffer_ + got, take - got);
            if (n <= 0) return false;
            got += static_cast<std::size_t>(n);
        }
        if (!send_all(origin_, std::string_view(buffer_, take))) return false;
        conn_.add_bytes_to_origin(take);
        if (request_kind_ == BodyKind::kLength) {
            request_left_ -= take;
            request_done_ = request_left_ == 0;
        } else {
            request_done_ = request_chunks_.done();
        }
        return true;
    }

    // The origin closed: that ends a body read to the close, and nothing
    // else.
    bool origin_ended() {
        if (phase_ != Phase::kBody || framing_.kind != BodyKind::kUntilClose) return false;
        if (rechunk_ && (!to_client("0\r\n\r\n") || !flush_client())) return false;
        origin_keeps_ = false;
        response_done_ = true;
        return true;
    }

    // Queued for the client; flush_client sends what is queued.
    bool to_client(std::string_view bytes) {
        out_.append(bytes);
        return true;
    }

    bool flush_client() {
        if (out_.empty()) return true;
        if (!send_all(conn_.sd(), out_)) return false;
        any_client_byte_ = true;
        conn_.add_bytes_to_client(out_.size());
        out_.clear();
        return true;
    }

    // Handles what has arrived from the origin.
    bool take_response() {
        while (!pending_.empty() && !response_done_) {
            if (phase_ == Phase::kHead) {
                const std::size_t end = head_end(pending_);
                if (end == 0) return pending_.size() <= kMaxHeadBytes || bad_response();
                ResponseHead head;
                if (parse_response_head(std::string_view(pending_).substr(0, end), &head) != nullptr)
                    return bad_response();
                pending_.erase(0, end);
                if (!take_head(head)) return false;
            } else if (!take_body()) {
                return false;
            }
        }
        return true;
    }

    bool take_head(const ResponseHead &head) {
        if (head.status >= 100 && head.status < 200) {
            // This hop never asks to switch protocols.
            if (head.status == 101 || ++interim_ > kMaxInterim) return bad_response();
            // An HTTP/1.0 client has no use for interim responses.
            return !settings_.client_http11 || to_client(client_head(head, Framing{}));
        }
        const std::string te = head.joined("Transfer-Encoding");
        const std::string cl = head.joined("Content-Length");
        framing_ = response_body_framing(settings_.head_request ? "HEAD" : settings_.method, head.status,
                                         head.has("Transfer-Encoding") ? te.c_str() : nullptr,
                                         head.has("Content-Length") ? cl.c_str() : nullptr);
        // A 1.0 message has no transfer coding: one that says it has is
        // framed wrongly whatever its length says (RFC 9112 §6.1).
        if (head.major == 1 && head.minor == 0 && head.has("Transfer-Encoding")) return bad_response();
        if (framing_.kind == BodyKind::kInvalid) return bad_response();
        const std::string connection = head.joined("Connection");
        origin_keeps_ = framing_.kind != BodyKind::kUntilClose && !connection_has(connection, "close") &&
                        (head.major > 1 || head.minor >= 1 || connection_has(connection, "keep-alive"));
        client_keeps_ = settings_.client_keeps && request_done_;
        // A body that ends at the close is chunked for a client that reads
        // chunks; a chunked one is decoded for a client that can't, and
        // then ends at the close, as it does for a 1.0 client anyway.
        rechunk_ = framing_.kind == BodyKind::kUntilClose && settings_.client_http11 && client_keeps_;
        dechunk_ = framing_.kind == BodyKind::kChunked && !settings_.client_http11;
        if ((framing_.kind == BodyKind::kUntilClose && !rechunk_) || dechunk_) client_keeps_ = false;
        // The length stays what the origin said, also for a HEAD or a 304,
        // where it describes a body that is not sent.
        const bool length_without_body = framing_.kind == BodyKind::kNone && !cl.empty() &&
                                         (settings_.head_request || head.status == 304) &&
                                         cl.find_first_not_of("0123456789") == std::string::npos;
        Framing f;
        f.length_kept = framing_.kind == BodyKind::kLength || length_without_body;
        f.length = framing_.kind == BodyKind::kLength ? std::to_string(framing_.length) : cl;
        f.coding_kept = framing_.kind == BodyKind::kChunked && !dechunk_;
        f.chunked_added = rechunk_;
        f.close = !client_keeps_;
        const std::string out = client_head(head, f);
        conn_.note_status(head.status);
        if (!to_client(out)) return false;
        body_left_ = framing_.length;
        phase_ = Phase::kBody;
        if (framing_.kind == BodyKind::kNone || (framing_.kind == BodyKind::kLength && body_left_ == 0))
            response_done_ = true;
        return true;
    }

    bool take_body() {
        switch (framing_.kind) {
        case BodyKind::kLength: {
            const std::size_t take = static_cast<std::size_t>(std::min<uint64_t>(body_left_, pending_.size()));
            if (!to_client(std::string_view(pending_).substr(0, take))) return false;
            pending_.erase(0, take);
            body_left_ -= take;
            response_done_ = body_left_ == 0;
            return true;
        }
        case BodyKind::kChunked: {
            std::string data;
            const std::size_t used = response_chunks_.feed(pending_, dechunk_ ? &data : nullptr);
            if (response_chunks_.fault() != nullptr) return false;
            if (!to_client(dechunk_ ? std::string_view(data) : std::string_view(pending_).substr(0, used)))
                return false;
            pending_.erase(0, used);
            response_done_ = response_chunks_.done();
            return true;
        }
        case BodyKind::kUntilClose: {
            if (rechunk_) {
                char size[24];
                std::snprintf(size, sizeof size, "%zx\r\n", pending_.size());
                if (!to_client(size) || !to_client(pending_) || !to_client("\r\n")) return false;
            } else if (!to_client(pending_)) {
                return false;
            }
            pending_.clear();
            return true;
        }
        default:
            return false;
        }
    }

    // What of the framing the head to the client says.
    struct Framing {
        bool length_kept = false;  // the origin's Content-Length, in its place, as one number
        std::string length;
        bool coding_kept = false;    // the origin's Transfer-Encoding, in its place
        bool chunked_added = false;  // this hop's chunked coding
        bool close = false;
    };

    // The head this hop sends the client: its own version, the origin's
    // end-to-end fields in their order, then Via, and this hop's own
    // Connection and framing.
    std::string client_head(const ResponseHead &head, const Framing &f) const {
        std::string out = "HTTP/1.1 " + std::to_string(head.status) + " " + head.reason + "\r\n";
        const std::string connection = head.joined("Connection");
        bool length_written = false;
        for (const ResponseHead::Field &field : head.fields) {
            if (f.length_kept && !length_written && equals_ignoring_case(field.name, "Content-Length")) {
                out += field.name + ": " + f.length + "\r\n";
                length_written = true;
                continue;
            }
            if (f.coding_kept && equals_ignoring_case(field.name, "Transfer-Encoding")) {
                out += field.name + ": " + field.value + "\r\n";
                continue;
            }
            if (response_hop_by_hop(field.name, connection)) continue;
            out += field.name + ": " + field.value + "\r\n";
        }
        out += "Via: " + settings_.via + "\r\n";
        if (f.chunked_added) out += "Transfer-Encoding: chunked\r\n";
        if (f.close) {
            out += "Connection: close\r\n";
        } else if (!settings_.client_http11 && head.status >= 200) {
            out += "Connection: keep-alive\r\n";
        }
        out += "\r\n";
        return out;
    }

    enum class Phase { kHead, kBody };

    Connection &conn_;
    uint32_t origin_;
    ExchangeSettings settings_;
    uint64_t request_left_;
    BodyKind request_kind_;
    ChunkedReader request_chunks_;
    bool request_done_ = false;
    Phase phase_ = Phase::kHead;
    BodyFraming framing_;
    uint64_t body_left_ = 0;
    ChunkedReader response_chunks_;
    bool rechunk_ = false;
    bool dechunk_ = false;
    bool origin_keeps_ = false;
    bool client_keeps_ = false;
    bool response_done_ = false;
    bool any_origin_byte_ = false;
    bool any_client_byte_ = false;
    bool bad_response_ = false;
    int interim_ = 0;
    std::string pending_;
    std::string out_;  // for the client, sent once per read from the origin
    char *const buffer_ = thread_buffer();

    // One per connection thread, kept while it lives: pooled threads carry
    // many exchanges, and a buffer per exchange would cost an allocation
    // each and leave a burst's worth of them in the heap.
    static char *thread_buffer() {
        thread_local const std::unique_ptr<char[]> buffer(new char[kBufferBytes]);
        return buffer.get();
    }
};

}  // namespace

std::string ResponseHead::joined(std::string_view name) const {
    std::string all;
    for (const Field &f : fields) {
        if (!equals_ignoring_case(f.name, name)) continue;
        if (!all.empty()) all += ", ";
        all += f.value;
    }
    return all;
}

bool ResponseHead::has(std::string_view name) const {
    return std::any_of(fields.begin(), fields.end(), [&](const Field &f) { return equals_ignoring_case(f.name, name); });
}

const char *parse_response_head(std::string_view text, ResponseHead *out) {
    *out = ResponseHead{};
    std::size_t at = 0;
    auto next_line = [&](std::string_view *line) {
        const std::size_t lf = text.find('\n', at);
        if (lf == std::string_view::npos) return false;
        *line = text.substr(at, lf - at);
        if (!line->empty() && line->back() == '\r') line->remove_suffix(1);
        at = lf + 1;
        return true;
    };
    std::string_view line;
    if (!next_line(&line)) return "no status line";
    // HTTP/x.y SP 3DIGIT [SP reason]
    if (line.size() < 12 || line.substr(0, 5) != "HTTP/" || digit(line[5]) < 0 || line[6] != '.' ||
        digit(line[7]) < 0 || line[8] != ' ' || digit(line[9]) < 0 || digit(line[10]) < 0 || digit(line[11]) < 0 ||
        (line.size() > 12 && line[12] != ' '))
        return "a malformed status line";
    out->major = digit(line[5]);
    out->minor = digit(line[7]);
    out->status = digit(line[9]) * 100 + digit(line[10]) * 10 + digit(line[11]);
    if (out->status < 100) return "a status code under 100";
    out->reason = std::string(line.size() > 13 ? line.substr(13) : std::string_view());
    if (out->reason.find('\r') != std::string::npos) return "a bare CR in the status line";
    while (next_line(&line)) {
        if (line.empty()) return nullptr;
        if (line.find('\r') != std::string_view::npos || line.find('\0') != std::string_view::npos)
            return "a bare CR or NUL in a field";
        if (line.front() == ' ' || line.front() == '\t') {
            // A folded line continues the field before it, as one space.
            if (out->fields.empty()) return "a folded line with no field before it";
            out->fields.back().value += ' ';
            out->fields.back().value += trim_blanks(line);
            continue;
        }
        const std::size_t colon = line.find(':');
        if (colon == 0 || colon == std::string_view::npos) return "a field line without a name";
        const std::string_view name = line.substr(0, colon);
        if (!std::all_of(name.begin(), name.end(), is_token_char)) return "a field name that is no token";
        out->fields.push_back({std::string(name), std::string(trim_blanks(line.substr(colon + 1)))});
    }
    return "no blank line after the fields";
}

bool connection_has(std::string_view value, std::string_view token) {
    while (!value.empty()) {
        const std::size_t comma = value.find(',');
        if (equals_ignoring_case(trim_blanks(value.substr(0, comma)), token)) return true;
        if (comma == std::string_view::npos) break;
        value.remove_prefix(comma + 1);
    }
    return false;
}

bool speaks_http11(const char *version) {
    // "HTTP/1.1" and later; a missing or odd version is taken as 1.0.
    if (version == nullptr || std::strncmp(version, "HTTP/", 5) != 0) return false;
    const std::string_view v = version + 5;
    return v.size() >= 3 && v[1] == '.' && v[0] >= '1' && v[0] <= '9' && (v[0] > '1' || v[2] >= '1');
}

bool wants_to_keep(const kelHttpEntete *che, bool http11) {
    bool close = false, keep = false;
    for (int32_t i = 0; i < che->param_nb; ++i) {
        if (che->param_val[i] == nullptr) continue;
        if (!equals_ignoring_case(che->param[i], "Connection") && !equals_ignoring_case(che->param[i], "Proxy-Connection"))
            continue;
        close = close || connection_has(che->param_val[i], "close");
        keep = keep || connection_has(che->param_val[i], "keep-alive");
    }
    return !close && (http11 || keep);
}

ExchangeOutcome carry_exchange(Connection &conn, uint32_t origin, const std::string &head, const RequestBody &body,
                               const ExchangeSettings &settings) {
    Carrier carrier(conn, origin, body, settings);
    return carrier.run(head);
}

}  // namespace kel::server
