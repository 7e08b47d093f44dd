#pragma once
// The running program as far as its callers can tell: its socket, recorded; the link they hand
// over, taken apart; and a stand-in for the program they start. No Qt: sanitizer builds use it.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace lktest {
namespace fs = std::filesystem;

inline constexpr int kBoundMs = 20000;

inline std::string socketPath()
{
    return std::string(std::getenv("XDG_RUNTIME_DIR")) + "/larkspan.sock";
}

inline int listenAt(const std::string& path)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0)
        return -1;
    return fd;
}

// Reads one message (greeting line and JSON line) from the next caller and answers "ok"; the
// message, or "" when none came within the bound.
// answer: the program's line to the caller
inline std::string serveOne(int listener, const std::string& answer = "ok\n")
{
    pollfd pfd{listener, POLLIN, 0};
    if (::poll(&pfd, 1, kBoundMs) <= 0)
        return std::string();
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    std::string message;
    char buf[65536];
    while (std::count(message.begin(), message.end(), '\n') < 2) {
        pollfd in{fd, POLLIN, 0};
        if (::poll(&in, 1, kBoundMs) <= 0)
            break;
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0)
            break;
        message.append(buf, size_t(n));
    }
    const ssize_t w = ::write(fd, answer.data(), answer.size());
    (void)w;
    ::close(fd);
    return message;
}

// The running program, as far as the plug-in can tell: a socket that records one message.
class RecordingOpener {
public:
    RecordingOpener() : fd_(listenAt(socketPath()))
    {
        if (fd_ >= 0)
            message_ = std::async(std::launch::async, [fd = fd_] { return serveOne(fd); });
    }
    ~RecordingOpener()
    {
        if (message_.valid())
            message_.wait();
        if (fd_ >= 0)
            ::close(fd_);
        ::unlink(socketPath().c_str());
    }
    bool listening() const { return fd_ >= 0; }
    std::string message() { return message_.get(); }

private:
    int fd_;
    std::future<std::string> message_;
};

inline std::string linkOf(const std::string& message)
{
    const std::string start = "{\"cwd\":\"/\",\"args\":[\"";
    const size_t a = message.find(start);
    // the helper of the browser asks for the outcome after the link
    const size_t b = message.find("\"]", a == std::string::npos ? 0 : a);
    if (message.rfind("larkspan-args/1\n", 0) != 0 || a == std::string::npos || b == std::string::npos)
        return std::string();
    return message.substr(a + start.size(), b - a - start.size());
}

inline bool waitUntil(const std::function<bool()>& pred)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBoundMs);
    while (!pred() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return pred();
}

inline std::string fileText(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// What every caller of the listener sent, until each hung up.
inline std::string bytesFromCallers(int listener)
{
    std::string all;
    pollfd pfd{listener, POLLIN, 0};
    while (::poll(&pfd, 1, 0) > 0) {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        char buf[4096];
        pollfd in{fd, POLLIN, 0};
        ssize_t n;
        while (::poll(&in, 1, kBoundMs) > 0 && (n = ::read(fd, buf, sizeof buf)) > 0)
            all.append(buf, size_t(n));
        ::close(fd);
    }
    return all;
}

// The keys of a larkspan://open/? link in order, values percent-decoded.
inline std::vector<std::pair<std::string, std::string>> openLinkKeys(const std::string& link)
{
    std::vector<std::pair<std::string, std::string>> keys;
    const size_t q = link.find('?');
    if (q == std::string::npos)
        return keys;
    size_t at = q + 1;
    while (at <= link.size()) {
        size_t end = link.find('&', at);
        if (end == std::string::npos)
            end = link.size();
        const std::string part = link.substr(at, end - at);
        const size_t eq = part.find('=');
        std::string value;
        if (eq != std::string::npos)
            for (size_t i = eq + 1; i < part.size(); ++i) {
                if (part[i] == '%' && i + 2 < part.size()) {
                    value += char(std::stoi(part.substr(i + 1, 2), nullptr, 16));
                    i += 2;
                } else {
                    value += part[i];
                }
            }
        keys.emplace_back(part.substr(0, eq), value);
        at = end + 1;
    }
    return keys;
}

// Started as "larkspan" by the caller under test, the test program plays the one that is not
// running yet: it records its command line and where its standard streams lead, then listens and
// records the first message. True when argv[0] names it so (its exit status is then in status).
inline bool runAsFakeProgram(int argc, char** argv, int& status)
{
    if (fs::path(argv[0]).filename() != "larkspan")
        return false;
    const fs::path record = std::getenv("LK_FAKE_RECORD");
    std::ofstream(record / "fake.pid") << getpid();
    std::string args;
    for (int i = 0; i < argc; ++i)
        args += std::string(argv[i]) + "\n";
    std::ofstream(record / "fake.args") << args;
    std::string streams;
    for (int fd = 0; fd <= 2; ++fd) {
        std::error_code e;
        streams += fs::read_symlink("/proc/self/fd/" + std::to_string(fd), e).string() + "\n";
    }
    std::ofstream(record / "fake.streams") << streams;
    const int listener = listenAt(socketPath());
    const std::string message = listener < 0 ? std::string() : serveOne(listener);
    if (listener >= 0)
        ::unlink(socketPath().c_str());
    std::ofstream(record / "fake.message.part") << message;
    fs::rename(record / "fake.message.part", record / "fake.message");
    status = message.empty() ? 1 : 0;
    return true;
}

} // namespace lktest
