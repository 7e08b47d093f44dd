#pragma once
// What the browser extension asks of its native host, checked before anything of it goes on:
// one JSON object with the link to download, the cookie the browser holds for that link, the
// page it came from, the name the browser chose for the file and the browser's User-Agent.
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
    std::string name;      // a file name, no folder
    std::string userAgent;
};

struct Checked {
    std::optional<Request> request;
    std::string error; // why there is no request
};

// A flat JSON object: "url" (an http, https or ftp link with a host), and optionally "cookie",
// "referrer" (an http or https page), "name" (a file name of at most kMaxNameBytes: no "/", not
// "." or "..") and "userAgent" (at most kMaxAgentBytes), all text of at most kMaxFieldBytes
// without control characters. Any other key, a repeated key, a nested value or a wrong type is refused.
Checked checkRequest(std::string_view json);

constexpr size_t kMaxFieldBytes = 512 * 1024;
constexpr size_t kMaxNameBytes = 255;
constexpr size_t kMaxAgentBytes = 1024;

// The answer to the browser: {"ok":true}, or {"ok":false,"error":"..."}.
std::string answer(bool ok, std::string_view error = {});

} // namespace lkhost
