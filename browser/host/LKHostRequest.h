#pragma once
// What the browser extension asks of its native host, checked before anything of it goes on:
// one JSON object with the link to download, the cookie the browser holds for that link and the
// page it came from.
#include <optional>
#include <string>
#include <string_view>

namespace lkhost {

// Larger messages are refused unread.
constexpr size_t kMaxRequestBytes = size_t(1) << 20;

struct Request {
    std::string url;
    std::string cookie;
    std::string referrer;
};

struct Checked {
    std::optional<Request> request;
    std::string error; // why there is no request
};

// A flat JSON object: "url" (an http, https or ftp link with a host), and optionally "cookie" and
// "referrer" (an http or https page), all text of at most kMaxFieldBytes without control
// characters. Any other key, a repeated key, a nested value or a wrong type is refused.
Checked checkRequest(std::string_view json);

constexpr size_t kMaxFieldBytes = 512 * 1024;

// The answer to the browser: {"ok":true}, or {"ok":false,"error":"..."}.
std::string answer(bool ok, std::string_view error = {});

} // namespace lkhost
