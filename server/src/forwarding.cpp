// Plain HTTP forwarding: the origin's reply relayed, or the image for a
// listed host.
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "exchange.h"
#include "field_text.h"
#include "handlers.h"
#include "kelnet.h"
#include "origin_pool.h"
#include "pages.h"
#include "stats.h"
#include "valdrin_internal.h"

namespace kel::server {

namespace {

bool is_blocked(const Connection &conn, const char *host) {
    const auto &list = conn.config().blocked;
    return host != nullptr && host[0] != '\0' && list != nullptr && list->blocks(host);
}

// Hop-by-hop fields end at this hop (RFC 9110 §7.6.1): the client's
// Connection fields, the fields they name, Keep-Alive, Proxy-Connection,
// TE and Upgrade go, in whatever case they came. The first Connection
// field keeps its place, renamed as this hop writes it, for this hop's
// own value. Host and the framing fields stay whatever is named: the body
// is relayed as it came, so the origin must read it as the client sent it.
void drop_hop_by_hop(kelHttpEntete *che) {
    std::vector<std::string> named;
    for (int32_t i = 0; i < che->param_nb; ++i) {
        if (!equals_ignoring_case(che->param[i], "Connection") || che->param_val[i] == nullptr) continue;
        std::string_view rest = che->param_val[i];
        while (!rest.empty()) {
            const size_t comma = rest.find(',');
            const std::string_view token = trim_blanks(rest.substr(0, comma));
            rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
            if (!token.empty()) named.emplace_back(token);
        }
    }
    auto hop_by_hop = [&](const char *name) {
        for (const char *kept : {"Host", "Content-Length", "Transfer-Encoding"})
            if (equals_ignoring_case(name, kept)) return false;
        for (const char *field : {"Keep-Alive", "Proxy-Connection", "TE", "Upgrade"})
            if (equals_ignoring_case(name, field)) return true;
        for (const std::string &n : named)
            if (equals_ignoring_case(name, n.c_str())) return true;
        return false;
    };
    bool connection_kept = false;
    int32_t kept = 0;
    for (int32_t i = 0; i < che->param_nb; ++i) {
        char *name = che->param[i];
        char *value = che->param_val[i];
        bool keep = !hop_by_hop(name);
        if (equals_ignoring_case(name, "Connection")) {
            keep = !connection_kept;
            if (keep && std::strcmp(name, "Connection") != 0) {
                if (char *renamed = ::strdup("Connection")) {
                    std::free(name);
                    name = renamed;
                } else {
                    keep = false;
                }
            }
            connection_kept = connection_kept || keep;
        }
        if (!keep) {
            std::free(name);
            std::free(value);
            continue;
        }
        che->param[kept] = name;
        che->param_val[kept] = value;
        ++kept;
    }
    for (int32_t i = kept; i < che->param_nb; ++i) che->param[i] = che->param_val[i] = nullptr;
    che->param_nb = kept;
}

// OPTIONS and TRACE with Max-Forwards stop at the proxy once it reaches 0
// and go on with it one lower (RFC 9110 §7.6.2). True when answered here.
bool answered_for_max_forwards(Connection &conn, kelHttpEntete *che) {
    if (!equals_ignoring_case(che->methode, "OPTIONS") && !equals_ignoring_case(che->methode, "TRACE")) return false;
    int32_t at = -1;
    for (int32_t i = 0; i < che->param_nb && at < 0; ++i)
        if (equals_ignoring_case(che->param[i], "Max-Forwards")) at = i;
    if (at < 0 || che->param_val[at] == nullptr) return false;
    // Digits alone; anything else is not a count and is passed on as it is.
    const std::string_view text = che->param_val[at];
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string_view::npos) return false;
    const long left = std::strtol(che->param_val[at], nullptr, 10);
    if (left > 0) {
        if (char *lower = ::strdup(std::to_string(left - 1).c_str())) {
            std::free(che->param_val[at]);
            che->param_val[at] = lower;
        }
        return false;
    }
    if (equals_ignoring_case(che->methode, "TRACE")) {
        // The message as it reached the last recipient, which is this one.
        char *echo = kelHttpE_en_str_requete(che, 1);
        if (echo == nullptr) return false;
        send_reply(conn, echo, static_cast<int32_t>(std::strlen(echo)), "message/http", 200);
        std::free(echo);
    } else {
        send_reply(conn, "", 0, "text/plain", 200);
    }
    conn.note_verdict(Verdict::Status);
    conn.close();
    return true;
}

bool is_idempotent(const char *method) {
    for (const char *m : {"GET", "HEAD", "OPTIONS", "TRACE", "PUT", "DELETE", "PROPFIND"})
        if (equals_ignoring_case(method, m)) return true;
    return false;
}

const char *field_value(const kelHttpEntete *che, const char *name) {
    for (int32_t i = 0; i < che->param_nb; ++i)
        if (equals_ignoring_case(che->param[i], name)) return che->param_val[i];
    return nullptr;
}

// The request's framing was checked on arrival: a chunked coding last, or
// one length.
RequestBody request_body(const kelHttpEntete *che) {
    RequestBody body;
    if (field_value(che, "Transfer-Encoding") != nullptr) {
        body.kind = BodyKind::kChunked;
    } else if (const char *length = field_value(che, "Content-Length")) {
        body.kind = BodyKind::kLength;
        body.length = std::strtoull(length, nullptr, 10);
    }
    return body;
}

// This hop's entry after those of the hops before (RFC 9110 §7.6.3).
bool add_via(kelHttpEntete *che, const std::string &via) {
    const char *before = field_value(che, "Via");
    const std::string value = before != nullptr && before[0] != '\0' ? std::string(before) + ", " + via : via;
    return kelHttpE_ajoute_param(che, "Via", value.c_str()) >= 0;
}

// A request in absolute form names its origin in its target: the Host
// field the origin gets says the same, whatever the client wrote (RFC 9112
// §3.2.2).
bool set_host(kelHttpEntete *che) {
    if (che->hote == nullptr || che->hote[0] == '\0') return true;
    std::string host = che->hote;  // an IPv6 literal with its brackets
    if (che->port != 80) host += ":" + std::to_string(che->port);
    return kelHttpE_ajoute_param(che, "Host", host.c_str()) >= 0;
}

bool set_version(kelHttpEntete *che, const char *version) {
    char *copy = ::strdup(version);
    if (copy == nullptr) return false;
    std::free(che->version);
    che->version = copy;
    return true;
}

}  // namespace

int32_t forward_get(Connection &conn, kelHttpEntete *che) {
    if (is_blocked(conn, che->hote)) {
        Stats::instance().blocked(che->hote);
        send_ad_image(conn);
        conn.close();
        return 0;
    }
    return forward(conn, che);
}

int32_t send_ad_image(Connection &conn) {
    // The snapshot holds the image for as long as the connection lives.
    const auto &image = conn.config().image;
    if (image == nullptr) return -1;
    send_reply(conn, image->bytes, image->length, "image/gif", 200);
    conn.note_verdict(Verdict::AdImage);
    return 0;
}

int32_t forward(Connection &conn, kelHttpEntete *che) {
    const bool client_http11 = speaks_http11(che->version);
    const bool client_keeps = wants_to_keep(che, client_http11);
    drop_hop_by_hop(che);
    if (answered_for_max_forwards(conn, che)) return 0;
    const RequestBody body = request_body(che);
    // This hop speaks HTTP/1.1 to the origin and asks it to keep the
    // connection (a 1.0 origin needs to be asked).
    ExchangeSettings settings;
    settings.client_http11 = client_http11;
    settings.method = che->methode;
    settings.head_request = equals_ignoring_case(che->methode, "HEAD");
    settings.via = std::string(client_http11 ? "1.1" : "1.0") + " valdrin";
    const Limits &limits = conn.config().http.limits;
    settings.idle_ms = limits.idle_timeout > 0 ? limits.idle_timeout * 1000 : 0;
    settings.client_keeps = client_keeps && conn.can_keep() && limits.keep_alive_timeout > 0 &&
                            (limits.keep_alive_requests <= 0 || kelnet_rang_requete() + 1 < limits.keep_alive_requests);
    if (!set_host(che) || kelHttpE_ajoute_param(che, "Connection", "keep-alive") < 0 ||
        !add_via(che, settings.via) || !set_version(che, "HTTP/1.1")) {
        send_error_page(conn, HTTP_INTERNAL_ERROR);
        conn.close();
        return -1;
    }
    std::unique_ptr<char, void (*)(void *)> text(kelHttpE_en_str_requete(che, 0), &std::free);
    if (text == nullptr) {
        send_error_page(conn, HTTP_INTERNAL_ERROR);
        conn.close();
        return -1;
    }
    const std::string head = text.get();
    const std::string key = OriginPool::key(che->protocole, che->hote, che->port);
    // Only a request that can be sent again goes on a kept connection: one
    // the origin may have closed meanwhile (RFC 9110 §9.2.2).
    const bool retryable = body.kind == BodyKind::kNone && is_idempotent(che->methode);
    OriginPool &pool = OriginPool::instance();
    ExchangeOutcome outcome;
    uint32_t server = KELNET_INVALIDE;
    for (int attempt = 0; attempt < 2; ++attempt) {
        server = retryable && attempt == 0 ? pool.take(key) : KELNET_INVALIDE;
        settings.reused_origin = server != KELNET_INVALIDE;
        if (server == KELNET_INVALIDE) {
            // Every address of the name, of both families, raced as careful clients do.
            int32_t failure = 0;
            server = kelnet_connecter_nom(che->hote, port_to_network(static_cast<uint16_t>(che->port)), &failure);
            if (server == KELNET_INVALIDE) {
                send_error_page(conn, failure == -2 ? HTTP_RESOLVE_FAIL : HTTP_CONNECTION_REFUSED);
                conn.close();
                return -1;
            }
        }
        Stats::instance().origin_connection(settings.reused_origin);
        outcome = carry_exchange(conn, server, head, body, settings);
        if (outcome.end != ExchangeEnd::kRetry) break;
        (void)kelnet_fermer(server);
        server = KELNET_INVALIDE;
    }
    conn.note_verdict(Verdict::Forwarded);
    if (outcome.end == ExchangeEnd::kComplete && outcome.origin_reusable) {
        OriginPool::Bounds bounds;
        bounds.idle = std::chrono::seconds(limits.origin_idle_timeout);
        pool.put(key, server, bounds);
    } else if (server != KELNET_INVALIDE) {
        (void)kelnet_fermer(server);
    }
    if (outcome.end == ExchangeEnd::kComplete && outcome.client_reusable) {
        conn.keep_for_next(limits.keep_alive_timeout * 1000);
    } else {
        conn.close();
    }
    return 0;
}

}  // namespace kel::server

extern "C" int32_t http_traite_get_http(uint32_t sd, kelHttpEntete *che, CURL *) {
    auto conn = kel::server::Connection::borrowed(sd);
    return kel::server::forward_get(conn, che);
}

extern "C" int32_t http_ad_domain(uint32_t sd) {
    auto conn = kel::server::Connection::borrowed(sd);
    return kel::server::send_ad_image(conn);
}

extern "C" int32_t http_traite_tunnel(uint32_t sd, kelHttpEntete *che, CURL *) {
    auto conn = kel::server::Connection::borrowed(sd);
    return kel::server::forward(conn, che);
}
