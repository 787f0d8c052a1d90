// One request forwarded on an origin connection and its response carried
// back, both framed, so that either connection can serve the next request:
// the request body moves exactly as framed (bytes after it stay in the
// client's socket for the next request), the origin's interim and final
// responses are read head by head, their hop-by-hop fields replaced by
// this hop's, and the body re-framed where the client could not read it
// as it came.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "connection.h"
#include "kelhttpe.h"
#include "response_framing.h"

namespace kel::server {

// A response head as the origin sent it.
struct ResponseHead {
    struct Field {
        std::string name;
        std::string value;
    };
    int major = 1;
    int minor = 1;
    int status = 0;
    std::string reason;
    std::vector<Field> fields;
    // Every value of the name joined with ", " (RFC 9110 §5.3); empty
    // when there is none.
    std::string joined(std::string_view name) const;
    bool has(std::string_view name) const;
};

// Reads a head (its text up to and including the blank line). Null when it
// parsed; otherwise a short static reason.
const char *parse_response_head(std::string_view text, ResponseHead *out);

// Whether a Connection value (several fields joined) holds the token.
bool connection_has(std::string_view value, std::string_view token);

// "HTTP/1.1" and later; a missing or odd version counts as 1.0.
bool speaks_http11(const char *version);
// Whether the client asked to keep its connection (RFC 9112 §9.3): a 1.1
// client unless it said close, a 1.0 one only when it said keep-alive (old
// clients say so in Proxy-Connection).
bool wants_to_keep(const kelHttpEntete *che, bool http11);

// How the request's body is framed: none, a length, or chunked.
struct RequestBody {
    BodyKind kind = BodyKind::kNone;
    uint64_t length = 0;
};

struct ExchangeSettings {
    bool client_http11 = true;    // the client's version is 1.1 or later
    bool client_keeps = true;     // the client asked to keep its connection
    bool head_request = false;    // HEAD: no response body whatever the fields
    bool reused_origin = false;   // the origin connection served a request before
    std::string method;
    std::string via;              // this hop's Via entry, e.g. "1.1 valdrin"
    int idle_ms = 0;              // no byte either way that long ends it; 0: none
};

enum class ExchangeEnd {
    kComplete,  // the response reached the client whole
    kRetry,     // a reused origin connection failed before any response byte
    kFailed,    // either side failed or broke the framing; the client got
                // an error page where nothing had been sent yet
};

struct ExchangeOutcome {
    ExchangeEnd end = ExchangeEnd::kFailed;
    bool origin_reusable = false;  // the origin connection may be kept
    bool client_reusable = false;  // the client connection may take its next request
};

// Sends the head text to the origin and carries the exchange. The origin
// socket stays the caller's.
ExchangeOutcome carry_exchange(Connection &conn, uint32_t origin, const std::string &head, const RequestBody &body,
                               const ExchangeSettings &settings);

}  // namespace kel::server
