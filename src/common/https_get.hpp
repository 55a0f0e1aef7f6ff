// A small HTTPS GET client: certificate chain checked against the system's
// trust store and the server's host name, one time limit over the whole
// exchange (connecting and redirects included) and a cap on the body.
#pragma once
#include "common/io.hpp"

#include <cstddef>
#include <string>

namespace net {
struct httpsReply {
    io::error_code ec;  // set when no final response was read in full
    unsigned status = 0;  // of the final response; 0 when none came
    std::string body;
};

// GETs url (https only), following at most 10 redirects to https targets,
// all within limit. A body longer than bodyLimit fails the request.
io::awaitable<httpsReply> httpsGet(std::string url, io::clock::duration limit, std::size_t bodyLimit);
}  // namespace net
