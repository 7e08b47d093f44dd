#include "LKHandOff.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace lkplugin {
namespace {

// As the program names them: its socket and the first line it expects.
constexpr const char* kSocketName = "larkspan.sock";
constexpr const char* kGreeting = "larkspan-args/1";
constexpr const char* kProgram = "larkspan";
// Opening this link starts the program through its URL handler and adds nothing.
constexpr const char* kStartLink = "larkspan://open/?ver=1";

constexpr int kIoTimeoutMs = 5000;
// The program bounds its wait for a transfer's outcome (a probe that gets no answer) below this.
constexpr int kOutcomeTimeoutMs = 150000;
constexpr size_t kMaxAnswerBytes = 1024;
constexpr int kRetryMs = 100;
constexpr int kStartWaitMs = 30000; // a first start may show its first-run window slowly

// Everything the detached process needs, made before the fork: after it, only calls that are
// safe in the child of a threaded process are allowed (no allocation).
struct Plan {
    std::string folder;      // where the socket lives
    bool runtimeFolder = false;
    std::string socketPath;
    std::string message;
    bool outcome = false; // the program answers with the transfer's outcome
    std::vector<std::string> command; // program and its arguments; empty: nothing to start
    std::vector<char*> argv;
};

std::string trimmedSlash(std::string dir)
{
    while (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();
    return dir;
}

void socketLocation(Plan& p)
{
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && *runtime) {
        p.folder = trimmedSlash(runtime);
        p.runtimeFolder = true;
    } else {
        const char* tmp = std::getenv("TMPDIR");
        p.folder = trimmedSlash(tmp && *tmp ? tmp : "/tmp") + "/larkspan-" + std::to_string(getuid());
    }
    p.socketPath = p.folder + '/' + kSocketName;
}

std::string findInPath(const char* name)
{
    const char* path = std::getenv("PATH");
    std::string_view rest = path ? path : "/usr/local/bin:/usr/bin:/bin";
    while (true) {
        const size_t colon = rest.find(':');
        const std::string_view dir = rest.substr(0, colon);
        if (!dir.empty() && dir.front() == '/') {
            std::string candidate = std::string(dir) + '/' + name;
            struct stat st {};
            if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
                return candidate;
        }
        if (colon == std::string_view::npos)
            return std::string();
        rest.remove_prefix(colon + 1);
    }
}

// --- from here on, what runs in the detached process

// The socket's folder must be this user's, and private when it is not the runtime folder; the
// one listening must be this user too: the message holds the page's cookie.
bool folderIsOurs(const Plan& p)
{
    struct stat st {};
    if (::lstat(p.folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid())
        return false;
    return p.runtimeFolder || (st.st_mode & 077) == 0;
}

bool waitFor(int fd, short events, int timeoutMs = kIoTimeoutMs)
{
    pollfd pfd{fd, events, 0};
    int r;
    do
        r = ::poll(&pfd, 1, timeoutMs);
    while (r < 0 && errno == EINTR);
    return r > 0 && (pfd.revents & events);
}

// What one try at the socket gave. Refused: the program's "no" line, its reason in answer.
enum class Sent { Taken, Refused, Failed };

Sent sendOnce(const Plan& p, char (&answer)[kMaxAnswerBytes + 1])
{
    answer[0] = '\0';
    if (!folderIsOurs(p))
        return Sent::Failed;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (p.socketPath.size() >= sizeof addr.sun_path)
        return Sent::Failed;
    std::memcpy(addr.sun_path, p.socketPath.c_str(), p.socketPath.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return Sent::Failed;
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ucred cred{};
    socklen_t len = sizeof cred;
    ok = ok && ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == getuid();
    size_t sent = 0;
    while (ok && sent < p.message.size()) {
        const ssize_t n = ::send(fd, p.message.data() + sent, p.message.size() - sent, MSG_NOSIGNAL);
        if (n > 0)
            sent += size_t(n);
        else if (n < 0 && (errno == EAGAIN || errno == EINTR))
            ok = waitFor(fd, POLLOUT);
        else
            ok = false;
    }
    // One line: "ok" says the program has the link (with outcome: its transfer has started),
    // "no" and a reason that it does not take it.
    size_t got = 0;
    while (ok && got < kMaxAnswerBytes && (got == 0 || answer[got - 1] != '\n')) {
        const ssize_t n = ::recv(fd, answer + got, kMaxAnswerBytes - got, 0);
        if (n > 0)
            got += size_t(n);
        else if (n < 0 && (errno == EAGAIN || errno == EINTR))
            ok = waitFor(fd, POLLIN, p.outcome ? kOutcomeTimeoutMs : kIoTimeoutMs);
        else
            ok = false;
    }
    ::close(fd);
    if (!ok || got == 0 || answer[got - 1] != '\n') {
        answer[0] = '\0';
        return Sent::Failed;
    }
    answer[got - 1] = '\0';
    if (std::strcmp(answer, "ok") == 0)
        return Sent::Taken;
    if (p.outcome && std::strncmp(answer, "no ", 3) == 0 && answer[3] != '\0') {
        std::memmove(answer, answer + 3, got - 3);
        return Sent::Refused;
    }
    answer[0] = '\0';
    return Sent::Failed;
}

void say(const char* text)
{
    const ssize_t ignored = ::write(STDERR_FILENO, text, std::strlen(text));
    (void)ignored;
}

// Through the socket; without a listener, starts the program and tries again until it takes the
// link or gives up.
HandOffResult deliver(const Plan& p, char (&answer)[kMaxAnswerBytes + 1])
{
    const auto outcome = [&](Sent s) { return s == Sent::Taken ? HandOffResult::Taken : HandOffResult::Refused; };
    if (const Sent s = sendOnce(p, answer); s != Sent::Failed)
        return outcome(s);
    if (p.argv.size() < 2)
        return HandOffResult::NoProgram;
    const int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    const pid_t program = ::fork();
    if (program == 0) {
        // Nothing of the caller's goes on with the program: not its session, its signal mask, its
        // descriptors, nor its standard streams (a browser's pipes to it among them).
        ::setsid();
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        if (devNull >= 0)
            for (int fd = 0; fd <= 2; ++fd)
                ::dup2(devNull, fd);
        ::close_range(3, ~0U, 0);
        ::execve(p.argv[0], p.argv.data(), environ);
        ::_exit(127);
    }
    if (devNull >= 0)
        ::close(devNull);
    if (program < 0)
        return HandOffResult::StartFailed;
    bool running = true;
    for (int waited = 0; waited < kStartWaitMs; waited += kRetryMs) {
        const timespec pause{0, kRetryMs * 1000000L};
        ::nanosleep(&pause, nullptr);
        if (const Sent s = sendOnce(p, answer); s != Sent::Failed)
            return outcome(s);
        int status = 0;
        // a start that handed itself to a program that came up meanwhile ends at once: go on trying
        if (running && ::waitpid(program, &status, WNOHANG) == program) {
            running = false;
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
                return HandOffResult::StartFailed;
        }
    }
    return HandOffResult::NotTaken;
}

[[noreturn]] void runDetached(const Plan& p)
{
    ::setsid();
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // Nothing of the browser's goes on with us or with the program.
    ::close_range(3, ~0U, 0);
    static char answer[kMaxAnswerBytes + 1];
    switch (deliver(p, answer)) {
    case HandOffResult::Taken:
        ::_exit(0);
    case HandOffResult::Refused:
        say("Larkspan plug-in: the program refused the link\n");
        break;
    case HandOffResult::NoProgram:
        say("Larkspan plug-in: the program is not running and can't be started\n");
        break;
    case HandOffResult::StartFailed:
        say("Larkspan plug-in: the program could not be started\n");
        break;
    case HandOffResult::NotTaken:
        say("Larkspan plug-in: the program did not take the link\n");
        break;
    }
    ::_exit(1);
}

// Everything the hand-off needs, made before any fork (in place: argv points into command).
void makePlan(Plan& p, const std::string& link, const std::string& program, bool outcome = false)
{
    socketLocation(p);
    p.outcome = outcome;
    p.message = socketMessage(link, outcome);
    std::string found;
    if (!program.empty()) {
        p.command = {program};
    } else if (!(found = findInPath(kProgram)).empty()) {
        p.command = {found};
    } else if (!(found = findInPath("xdg-open")).empty()) {
        p.command = {found, kStartLink};
    }
    for (std::string& s : p.command)
        p.argv.push_back(s.data());
    p.argv.push_back(nullptr);
}

} // namespace

std::string urlEncode(std::string_view text)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size() * 3);
    for (unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~') {
            out += char(c);
        } else {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 15];
        }
    }
    return out;
}

std::string openLink(std::string_view url, std::string_view cookie, std::string_view referrer,
                     std::string_view name, std::string_view agent)
{
    std::string link = "larkspan://open/?ver=1&url=" + urlEncode(url);
    if (!cookie.empty())
        link += "&cookie=" + urlEncode(cookie);
    if (!referrer.empty())
        link += "&refer=" + urlEncode(referrer);
    if (!name.empty())
        link += "&name=" + urlEncode(name);
    if (!agent.empty())
        link += "&agent=" + urlEncode(agent);
    return link;
}

std::string socketMessage(const std::string& link, bool outcome)
{
    // The link is all ASCII letters, digits and "-._~%:/?&=": nothing in it needs a JSON escape.
    return std::string(kGreeting) + "\n{\"cwd\":\"/\",\"args\":[\"" + link + "\"]" +
           (outcome ? ",\"outcome\":true" : "") + "}\n";
}

bool handOff(const std::string& link)
{
    Plan p;
    makePlan(p, link, std::string());

    // Two forks: the browser waits for the first only, the second outlives it and is nobody's
    // child to reap.
    const pid_t middle = ::fork();
    if (middle < 0)
        return false;
    if (middle == 0) {
        const pid_t detached = ::fork();
        if (detached == 0)
            runDetached(p);
        ::_exit(detached < 0 ? 1 : 0);
    }
    int status = 0;
    pid_t r;
    while ((r = ::waitpid(middle, &status, 0)) < 0 && errno == EINTR) {
    }
    // a browser that reaps its children itself leaves nothing to read
    return r != middle || (WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

HandOffResult handOffAndWait(const std::string& link, const std::string& program, std::string* why)
{
    Plan p;
    makePlan(p, link, program, why != nullptr);
    char answer[kMaxAnswerBytes + 1];
    const HandOffResult r = deliver(p, answer);
    if (why)
        *why = r == HandOffResult::Refused ? std::string(answer) : std::string();
    return r;
}

} // namespace lkplugin
