// Content-Security-Policy texts made from the pages themselves, so a change
// to a page's style or script changes its policy with it.
#include "panel/policy.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <vector>

namespace panel {
namespace {
// The texts inside each <tag>...</tag> of html, in order.
std::vector<std::string_view> inlineTexts(std::string_view html, std::string_view tag) {
    std::string open = std::string("<").append(tag).append(">");
    std::string close = std::string("</").append(tag).append(">");
    std::vector<std::string_view> out;
    for (std::size_t at = html.find(open); at != std::string_view::npos; at = html.find(open, at)) {
        std::size_t start = at + open.size();
        std::size_t end = html.find(close, start);
        if (end == std::string_view::npos) break;
        out.push_back(html.substr(start, end - start));
        at = end + close.size();
    }
    return out;
}

// "; NAME 'sha256-...' ..." for the texts, or nothing when there are none.
std::string sources(std::string_view name, const std::vector<std::string_view>& texts) {
    if (texts.empty()) return {};
    std::string out = "; ";
    out += name;
    for (auto t : texts) {
        out += ' ';
        out += hashSource(t);
    }
    return out;
}
}  // namespace

std::string hashSource(std::string_view text) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    unsigned char b64[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
    int n = EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
    return "'sha256-" + std::string(reinterpret_cast<const char*>(b64), static_cast<std::size_t>(n)) + "'";
}

std::string contentPolicy(std::string_view html) {
    auto scripts = inlineTexts(html, "script");
    std::string p = "default-src 'none'";
    p += sources("style-src", inlineTexts(html, "style"));
    p += sources("script-src", scripts);
    if (!scripts.empty()) p += "; connect-src 'self'";
    p += "; form-action 'self'; base-uri 'none'; frame-ancestors 'none'";
    return p;
}

void pageHeaders(response& res, const std::string& policy) {
    res.set("Content-Security-Policy", policy);
    res.set("Referrer-Policy", "no-referrer");
}
}  // namespace panel
