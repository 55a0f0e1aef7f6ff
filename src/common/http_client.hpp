// The one HTTP/1.1 client: plain HTTP on the home network and HTTPS to
// services on the internet, one time limit over the whole exchange
// (connecting and redirects included) and a cap on the body kept. Over
// HTTPS the certificate chain is checked against the system's trust store
// and the server's host name.
#pragma once
#include "common/io.hpp"

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace net {
enum class scheme { http, https };

struct httpRequest {
    std::string method = "GET";
    // Header fields after Host, in this order and spelled as given.
    std::vector<std::pair<std::string, std::string>> fields;
    std::string body;  // sent with its Content-Length when not empty
};

struct httpLimits {
    io::clock::duration whole;  // the exchange from the first lookup to the last body byte
    std::size_t body;           // bytes of body kept
    // Redirects followed, each to the same scheme; a further one fails the
    // request. 0: a redirect is a reply like any other.
    int redirects = 0;
};

struct httpReply {
    io::error_code ec;    // the first failure; none only when the reply was read whole
    unsigned status = 0;  // of the final response; 0 when no response header came
    std::string body;     // what was read of its body, at most the body limit
};

// Sends req to url, whose scheme must be want, and reads the reply. A body
// longer than the limit is cut there and fails the request (body_limit).
io::awaitable<httpReply> httpFetch(std::string url, httpRequest req, scheme want, httpLimits limits);
}  // namespace net
