// The Content-Security-Policy of the panel's pages: each page may run only
// its own inline style sheets and scripts, named by their SHA-256 hashes,
// and load nothing from anywhere else.
#pragma once
#include "panel/router.hpp"

#include <string>
#include <string_view>

namespace panel {
// The policy for html: 'none' by default; style-src and script-src list the
// hashes of the text inside each <style> and <script> element; a page with
// a script may fetch from its own origin; forms post only to it; no base
// element and no framing.
std::string contentPolicy(std::string_view html);

// The headers of a page: its policy and Referrer-Policy no-referrer.
void pageHeaders(response& res, const std::string& policy);

// "'sha256-" and the base64 of text's SHA-256 and "'", as a policy names
// an inline element.
std::string hashSource(std::string_view text);
}  // namespace panel
