// ftp:// URLs fetched with libcurl and streamed back to the browser.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <type_traits>

#include "exchange.h"
#include "handlers.h"
#include "kelnet.h"
#include "kelplat/diag.h"
#include "pages.h"
#include "valdrin_internal.h"

namespace {
constexpr const char *kModule = "valdrin_http";
}

namespace kel::server {
namespace {

std::atomic<uint64_t> g_curl_handles_created{0};

// The transfer record the callbacks get: the contract's record first, so
// that its routines take it as it is, and the connection whose exchange
// counts what reaches the client (null for a record of the contract alone).
struct FtpTransfer {
    http_mem_buf buf;
    Connection *conn;
    // The reply is chunked, so that the client's connection outlives it.
    bool chunked;
};

// The reply head of a chunked transfer, for a client that keeps its
// connection; the contract's own head ends it instead.
constexpr char kChunkedFtpHeader[] = "HTTP/1.1 200 Ok\r\nTransfer-Encoding: chunked\r\nVia: 1.1 valdrin\r\n\r\n";
static_assert(std::is_standard_layout_v<FtpTransfer>);

void send_ftp_header(http_mem_buf *buf, Connection *conn, bool chunked = false) {
    const char *head = chunked ? kChunkedFtpHeader : kFtpReplyHeader;
    kelnet_envoie_str(buf->sd_client, head);
    if (conn != nullptr) {
        conn->note_reply(200, std::strlen(head));
        conn->note_verdict(Verdict::Ftp);
    }
}

size_t stream_data(char *data, size_t size, size_t count, http_mem_buf *buf, Connection *conn, bool chunked = false) {
    const size_t bytes = size * count;
    if (buf->header_sent == 0) {
        if (buf->ptr == nullptr) {
            KEL_DIAG();
            return 0;
        }
        send_ftp_header(buf, conn, chunked);
        buf->header_sent = 1;
    }
    if (kelnet_est_connecte(buf->sd_client) != 1) return 0;
    if (bytes > 0x7FFFFFFF) {
        KEL_DIAG();
        return 0;
    }
    char size_line[24];
    const int line = chunked && bytes > 0 ? std::snprintf(size_line, sizeof size_line, "%zx\r\n", bytes) : 0;
    if ((line > 0 && kelnet_envoie(buf->sd_client, size_line, line) < 0) ||
        kelnet_envoie(buf->sd_client, data, static_cast<int32_t>(bytes)) < 0 ||
        (line > 0 && kelnet_envoie(buf->sd_client, "\r\n", 2) < 0)) {
        KEL_DIAG();
        return 0;
    }
    if (conn != nullptr) conn->add_bytes_to_client(bytes + (line > 0 ? static_cast<size_t>(line) + 2 : 0));
    return bytes;
}

size_t stream_to_connection(char *data, size_t size, size_t count, void *user) {
    auto *transfer = static_cast<FtpTransfer *>(user);
    return stream_data(data, size, count, &transfer->buf, transfer->conn, transfer->chunked);
}

}  // namespace

CURL *new_curl_handle() {
    g_curl_handles_created.fetch_add(1, std::memory_order_relaxed);
    return curl_easy_init();
}

uint64_t curl_handles_created() { return g_curl_handles_created.load(std::memory_order_relaxed); }

int32_t fetch_ftp(Connection &conn, kelHttpEntete *che, CURL *curl) {
    // A handle given by the caller stays the caller's; otherwise this
    // request has one of its own.
    std::unique_ptr<CURL, void (*)(CURL *)> own(nullptr, &curl_easy_cleanup);
    if (curl == nullptr) {
        own.reset(new_curl_handle());
        if (!own) {
            send_error_page(conn, HTTP_INTERNAL_ERROR);
            KEL_DIAG();
            return -1;
        }
        curl = own.get();
    }
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 1L);
    std::unique_ptr<char, void (*)(void *)> url(kelHttpE_en_str_uri(che, 1), &std::free);
    if (!url) {
        send_error_page(conn, HTTP_REQUETE_INVALIDE);
        KEL_DIAG();
        return -1;
    }
    // An HTTP/1.1 client that keeps its connection gets the file chunked;
    // any other the contract's reply, which ends at the close.
    const Limits &limits = conn.config().http.limits;
    const bool http11 = speaks_http11(che->version);
    const bool keep = conn.can_keep() && http11 && wants_to_keep(che, http11) && limits.keep_alive_timeout > 0 &&
                      (limits.keep_alive_requests <= 0 || kelnet_rang_requete() + 1 < limits.keep_alive_requests);
    FtpTransfer transfer{{0, nullptr, conn.sd(), 0, HTTP_NONE, 0}, &conn, keep};
    curl_easy_setopt(curl, CURLOPT_URL, url.get());
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, http_callback_header_ftp);
    curl_easy_setopt(curl, CURLOPT_WRITEHEADER, &transfer.buf);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, stream_to_connection);
    curl_easy_setopt(curl, CURLOPT_FILE, &transfer);
    // Connection threads must not get signals from libcurl's time-outs, a
    // proxy from the environment must not divert the transfer, and a URL
    // may only ever be fetched by FTP.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "ftp");
    if (limits.connect_timeout > 0)
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, static_cast<long>(limits.connect_timeout));
    if (limits.idle_timeout > 0) {
        // A transfer that moves nothing for the idle time is given up.
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.idle_timeout));
    }
    const CURLcode result = curl_easy_perform(curl);
    bool whole = result == CURLE_OK;
    if (transfer.buf.header_sent == 0) {
        if (result == CURLE_OK) {
            // An empty file: the reply is the header alone.
            send_ftp_header(&transfer.buf, &conn, keep);
        } else {
            send_error_page(conn, ftp_failure_page(result));
        }
    }
    std::free(transfer.buf.ptr);
    if (keep && whole) whole = kelnet_envoie(conn.sd(), "0\r\n\r\n", 5) >= 0;
    if (keep && whole) {
        conn.add_bytes_to_client(5);
        conn.keep_for_next(limits.keep_alive_timeout * 1000);
    }
    return 0;
}

}  // namespace kel::server

extern "C" int32_t http_envoie_entete_ftp(http_mem_buf *buf) {
    kel::server::send_ftp_header(buf, nullptr);
    return 0;
}

extern "C" size_t http_callback_header_ftp(char *data, size_t taille, size_t nombre, void *user) {
    auto *buf = static_cast<http_mem_buf *>(user);
    const size_t count = taille * nombre;
    const size_t needed = static_cast<size_t>(buf->size) + count + 1;
    if (needed > 0x7FFFFFFF) {
        KEL_DIAG_MSG("Reception entete");
        return 0;
    }
    auto *grown = static_cast<char *>(std::realloc(buf->ptr, needed));
    if (grown == nullptr) {
        KEL_DIAG_MSG("Reception entete");
        return 0;
    }
    buf->ptr = grown;
    std::memcpy(buf->ptr + buf->size, data, count);
    buf->size += static_cast<int32_t>(count);
    buf->ptr[buf->size] = '\0';
    return count;
}

extern "C" size_t http_callback_write_ftp(char *data, size_t taille, size_t nombre, void *user) {
    return kel::server::stream_data(data, taille, nombre, static_cast<http_mem_buf *>(user), nullptr);
}

extern "C" int32_t http_traite_get_ftp(uint32_t sd, kelHttpEntete *che, CURL *curl) {
    auto conn = kel::server::Connection::borrowed(sd);
    return kel::server::fetch_ftp(conn, che, curl);
}
