// The browser extension's native host (built with AddressSanitizer), run as a browser runs it:
// length-prefixed JSON on its standard input, answers on its standard output. What reaches the
// program's socket is recorded.
#include "ProgramSocket.h"

#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <cstdint>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

// Runs the real host binary as a child process and checks both of its sides: the framed answers on
// its standard output and the messages that arrive at the program's socket. A case frames its
// JSON, starts a RunningProgram to listen on the socket, passes the bytes to runHost, then stops
// the program to collect what it recorded. The fixture's SetUp must come first, because the child
// inherits the environment set there. This binary also plays the started program itself, which is
// why it has its own main.
extern char** environ;
using namespace lktest;

namespace {

using Keys = std::vector<std::pair<std::string, std::string>>;

// The prefix is the size in bytes, not characters, as four bytes in the machine's own order. On a
// little-endian machine frame("hello") is 05 00 00 00 followed by the five letters.
std::string frame(std::string_view json)
{
    const uint32_t n = uint32_t(json.size());
    return std::string(reinterpret_cast<const char*>(&n), 4) + std::string(json);
}

// A prefix with no body, for messages whose length does not match what follows.
std::string lengthOnly(uint32_t n)
{
    return std::string(reinterpret_cast<const char*>(&n), 4);
}

// A status of -1 means that the host was not started or had to be killed at the time limit;
// answers are then left empty too.
struct HostRun {
    int status = -1;
    std::vector<std::string> answers;
    std::string leftOver; // bytes that are no whole answer
};

// Runs the host with input on its standard input; its answers, taken apart.
HostRun runHost(const std::string& host, const std::string& input)
{
    // Close-on-exec keeps the parent's pipe ends out of the child. If the host held the write end
    // of its own input, it would never see that input end. The copies made by dup2 onto 0 and 1 do
    // not carry the flag, so those two stay open in the host.
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
        return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    char* argv[] = {const_cast<char*>(host.c_str()), nullptr};
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, host.c_str(), &actions, nullptr, argv, environ);
    // The child's ends are closed here next: while the parent held out[1] open, the read loop
    // would never get an end of file.
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    HostRun run;
    if (spawned != 0) {
        ::close(in[1]);
        ::close(out[0]);
        return run;
    }
    // the host may stop reading early: what it leaves unread is dropped
    std::thread writer([fd = in[1], &input] {
        // Writing has its own thread because a pipe holds far less than the largest inputs. With
        // one thread, the host could block on its answers while the test blocked on the input.
        size_t sent = 0;
        while (sent < input.size()) {
            const ssize_t n = ::write(fd, input.data() + sent, input.size() - sent);
            // A host that has stopped reading makes write fail with EPIPE. This is an ordinary
            // error only because SetUp ignores SIGPIPE.
            if (n <= 0)
                break;
            sent += size_t(n);
        }
        ::close(fd);
    });
    std::string all;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBoundMs);
    char buf[65536];
    // Ends when every holder of the output pipe has closed it. A program started by the host that
    // kept this pipe would hold the loop here until the deadline.
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd pfd{out[0], POLLIN, 0};
        // Waits in slices of 100 ms so that the deadline is looked at even when nothing arrives.
        if (::poll(&pfd, 1, 100) <= 0)
            continue;
        const ssize_t n = ::read(out[0], buf, sizeof buf);
        if (n <= 0)
            break;
        all.append(buf, size_t(n));
    }
    ::close(out[0]);
    writer.join();
    int status = 0;
    bool ended = false;
    // The flag remembers a successful waitpid: once the child is reaped, asking again would fail
    // and look like a child that never ended.
    if (!waitUntil([&] { return ended || (ended = ::waitpid(pid, &status, WNOHANG) == pid); })) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return run;
    }
    // A death by signal is given as 128 plus its number, as shells do, so SIGKILL (9) becomes 137
    // and cannot pass for the exit codes 0 or 1 expected below.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    size_t at = 0;
    // Each answer is four length bytes and its text. {"ok":true} is 11 bytes, so one such answer
    // moves the position by 15, and two end at 30 with nothing left over.
    while (all.size() - at >= 4) {
        uint32_t n;
        std::memcpy(&n, all.data() + at, 4);
        // An answer cut short stays in leftOver together with its length.
        if (all.size() - at - 4 < n)
            break;
        run.answers.push_back(all.substr(at + 4, n));
        at += 4 + n;
    }
    run.leftOver = all.substr(at);
    return run;
}

// The running program: answers each caller with answer ("ok" unless told) and records what each sent.
class RunningProgram {
public:
    explicit RunningProgram(std::string answer = "ok\n") : fd_(listenAt(socketPath())), answer_(std::move(answer))
    {
        // The thread starts only when both the socket and the stop pipe exist, so listening()
        // answers for the two at once.
        if (fd_ >= 0 && ::pipe2(stop_, O_CLOEXEC) == 0)
            thread_ = std::thread([this] { serve(); });
    }
    // Covers a case that leaves early on a failed assertion: destroying a thread that is still
    // joinable would end the whole test process.
    ~RunningProgram() { stop(); }
    bool listening() const { return thread_.joinable(); }
    // The messages taken so far, once the program has stopped.
    std::vector<std::string> stop()
    {
        // May be called twice, by the case and then by the destructor. The second call finds no
        // thread to join and fd_ at -1, and just returns the messages again.
        if (thread_.joinable()) {
            // One byte in the pipe wakes the poll in serve(), which has no timeout of its own.
            const ssize_t w = ::write(stop_[1], "x", 1);
            (void)w;
            thread_.join();
            ::close(stop_[0]);
            ::close(stop_[1]);
        }
        if (fd_ >= 0) {
            ::close(fd_);
            ::unlink(socketPath().c_str());
            fd_ = -1;
        }
        // Read without a lock, which is sound because the thread that fills the list has been
        // joined.
        return messages_;
    }

private:
    // Serves one caller at a time on the thread. The stop pipe is looked at first, so a caller
    // still waiting when stop() is called is not served.
    void serve()
    {
        while (true) {
            pollfd pfd[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
            if (::poll(pfd, 2, -1) < 0 || (pfd[1].revents & POLLIN))
                return;
            if (pfd[0].revents & POLLIN)
                messages_.push_back(serveOne(fd_, answer_));
        }
    }
    int fd_;
    std::string answer_;
    int stop_[2] = {-1, -1};
    std::thread thread_;
    std::vector<std::string> messages_;
};

// Answers are compared byte for byte, so the host must write its JSON without blanks.
constexpr const char* kOk = "{\"ok\":true}";

// Fresh runtime folder per case; the host as built, and where a case may put a copy of it.
class NativeHostTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Hosts that refuse a message may exit with input unread, and the writer's next write
        // would otherwise kill the test process.
        std::signal(SIGPIPE, SIG_IGN);
        // mkdtemp writes the final name over the X's, so this must be a writable array.
        char dir[] = "/tmp/larkspan-host-XXXXXX";
        ASSERT_TRUE(::mkdtemp(dir));
        root_ = dir;
        fs::create_directories(root_ / "runtime");
        // Replaces the permissions outright, so the folder is open to its owner alone whatever the
        // umask is.
        fs::permissions(root_ / "runtime", fs::perms::owner_all, fs::perm_options::replace);
        fs::create_directories(root_ / "bin");
        ::setenv("XDG_RUNTIME_DIR", (root_ / "runtime").c_str(), 1);
        ::setenv("PATH", (root_ / "bin").c_str(), 1); // nothing to start unless a case puts it there
        ::setenv("LK_FAKE_RECORD", root_.c_str(), 1);
    }
    void TearDown() override
    {
        // a started program that never got its message
        if (const std::string pid = fileText(root_ / "fake.pid"); !pid.empty() && !fs::exists(root_ / "fake.message"))
            ::kill(std::stoi(pid), SIGKILL);
        // With the error code given, a failed removal does not throw out of the teardown.
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    // A copy of the host in a folder of its own, beside which a case puts the program.
    std::string hostCopy()
    {
        // Works once per case: copy_file throws when the target exists, so a case that needs the
        // copy again uses its path.
        const fs::path copy = root_ / "app" / "larkspan-browser-host";
        fs::create_directories(copy.parent_path());
        fs::copy_file(LARKSPAN_BROWSER_HOST, copy);
        return copy.string();
    }

    fs::path root_;
};

std::string repeated(size_t n, char c)
{
    return std::string(n, c);
}

} // namespace

// What the extension sends, as each browser frames it: every good message reaches the program as
// one link, its values percent-encoded so that none can end its key or the link.
TEST_F(NativeHostTest, GoodMessagesReachTheProgram)
{
    // Each row pairs the raw input with the links expected, one per message. Keys is an ordered
    // list, so the order of the keys is checked too: ver first, then url, then the rest. An empty
    // cookie or referrer must leave no key at all.
    const struct {
        const char* name;
        // Rows whose text contains a parenthesis followed by a quote use the raw string delimiter
        // j, as a plain raw string would end there.
        std::string input;
        std::vector<Keys> links;
    } cases[] = {
        {"link, cookie and referrer",
         frame(R"({"url":"https://dl.example/a.zip","cookie":"sid=1; theme=dark","referrer":"https://www.example/page?x=1"})"),
         {{{"ver", "1"}, {"url", "https://dl.example/a.zip"}, {"cookie", "sid=1; theme=dark"},
           {"refer", "https://www.example/page?x=1"}}}},
        {"the browser's name for the file and its User-Agent",
         frame(R"j({"url":"https://dl.example/get?id=1","name":"renamed by attr.zip","userAgent":"Mozilla/5.0 (X11; Linux x86_64)"})j"),
         {{{"ver", "1"}, {"url", "https://dl.example/get?id=1"}, {"name", "renamed by attr.zip"},
           {"agent", "Mozilla/5.0 (X11; Linux x86_64)"}}}},
        {"the link alone", frame(R"({"url":"ftp://ftp.example/pub/x.iso"})"),
         {{{"ver", "1"}, {"url", "ftp://ftp.example/pub/x.iso"}}}},
        {"empty cookie and referrer, any order, blanks between",
         frame(" {\n\t\"referrer\" : \"\", \"cookie\":\"\" ,\"url\":\"HTTP://H.EXAMPLE/A.ZIP\" } "),
         {{{"ver", "1"}, {"url", "HTTP://H.EXAMPLE/A.ZIP"}}}},
        {"keys of the link inside its values", frame(R"({"url":"http://h.example/a?x=1&url=evil&remote=1#f","cookie":"a=b&later=1; c==d"})"),
         {{{"ver", "1"}, {"url", "http://h.example/a?x=1&url=evil&remote=1#f"}, {"cookie", "a=b&later=1; c==d"}}}},
        {"escapes and text beyond ASCII",
         frame(R"({"url":"http:\/\/h.example\/\u00e9t\u00e9.iso","cookie":"q=\"\\\" e=€ s=\ud83d\ude00"})"),
         {{{"ver", "1"}, {"url", "http://h.example/\xc3\xa9t\xc3\xa9.iso"}, {"cookie", "q=\"\\\" e=\xe2\x82\xac s=\xf0\x9f\x98\x80"}}}},
        {"two messages, one answer each", frame(R"({"url":"http://h.example/1.zip"})") + frame(R"({"url":"http://h.example/2.zip"})"),
         {{{"ver", "1"}, {"url", "http://h.example/1.zip"}}, {{"ver", "1"}, {"url", "http://h.example/2.zip"}}}},
        {"a cookie of 300 KiB", frame(R"({"url":"http://h.example/big.iso","cookie":")" + repeated(300 * 1024, 'c') + "\"}"),
         {{{"ver", "1"}, {"url", "http://h.example/big.iso"}, {"cookie", repeated(300 * 1024, 'c')}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RunningProgram program;
        ASSERT_TRUE(program.listening());
        const HostRun run = runHost(LARKSPAN_BROWSER_HOST, c.input);
        // Stopped before comparing, since the list is complete only once the thread has been
        // joined.
        const std::vector<std::string> messages = program.stop();
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.answers, std::vector<std::string>(c.links.size(), kOk));
        EXPECT_EQ(run.leftOver, "");
        std::vector<Keys> links;
        for (const std::string& m : messages)
            links.push_back(openLinkKeys(linkOf(m)));
        // The links are taken apart again before comparing, so a value that broke out of its
        // encoding would show up as an extra or changed key.
        EXPECT_EQ(links, c.links);
    }
}

// A well-formed request of one byte more than the helper reads (1 MiB).
std::string overTheBound()
{
    // The head is 42 bytes and the tail 2, so 1048533 filler letters bring the request to 1048577
    // bytes, one over 1 MiB. Being well-formed JSON, it can be refused only for its size.
    const std::string head = R"({"url":"http://h.example/a.zip","cookie":")", tail = "\"}";
    return head + repeated((size_t(1) << 20) + 1 - head.size() - tail.size(), 'c') + tail;
}

// Hostile or broken messages get an error answer and nothing reaches the program; the exchange
// goes on after a message it could read whole.
TEST_F(NativeHostTest, HostileMessagesAreRefused)
{
    // Follows a refused message to prove that the host found the start of the next one.
    const std::string good = frame(R"({"url":"http://h.example/after.zip"})");
    // Two rows depend on size after encoding: a 400 KiB cookie of '&' is refused although 300 KiB
    // of 'c' passes above, because percent-encoding turns each '&' into three bytes, about 1200
    // KiB in all.
    const struct {
        const char* name;
        std::string input;
        // Searched for in the raw answer, where quotes are still escaped as JSON, hence the
        // backslashes in the rows that name a field.
        const char* error;   // in the first answer
        // False where the host does not read a whole message: the length is over the bound, or the
        // input ends too soon. It then gives one answer and exits with 1.
        bool goesOn = true;  // the good message after it is taken
    } cases[] = {
        {"not JSON", frame("hello"), "not a JSON object"},
        {"empty message", frame(""), "not a JSON object"},
        {"an array", frame(R"(["http://h.example/a.zip"])"), "not a JSON object"},
        {"a nested value", frame(R"({"url":{"href":"http://h.example/a.zip"}})"), "\\\"url\\\" is not text"},
        {"a number", frame(R"({"url":5})"), "\\\"url\\\" is not text"},
        {"the link twice", frame(R"({"url":"http://h.example/a.zip","url":"http://evil.example/"})"), "given twice"},
        {"an unknown key", frame(R"({"url":"http://h.example/a.zip","remote":"1"})"), "unknown field \\\"remote\\\""},
        {"a name with a folder", frame(R"({"url":"http://h.example/a.zip","name":"../../.bashrc"})"), "not a file name"},
        {"a name that is the folder above", frame(R"({"url":"http://h.example/a.zip","name":".."})"), "not a file name"},
        {"a name too long", frame(R"({"url":"http://h.example/a.zip","name":")" + repeated(256, 'n') + "\"}"), "not a file name"},
        {"a name with a line end", frame(R"({"url":"http://h.example/a.zip","name":"a\nb.zip"})"), "control character"},
        {"a User-Agent too long", frame(R"({"url":"http://h.example/a.zip","userAgent":")" + repeated(1025, 'u') + "\"}"), "User-Agent is too long"},
        {"no link", frame(R"({"cookie":"a=1"})"), "no link"},
        {"an empty link", frame(R"({"url":""})"), "no link"},
        {"a script link", frame(R"j({"url":"javascript:alert(1)"})j"), "only http, https and ftp"},
        {"a local file", frame(R"({"url":"file:///etc/passwd"})"), "only http, https and ftp"},
        {"a data link", frame(R"({"url":"data:text/plain,x"})"), "only http, https and ftp"},
        {"the program's own scheme", frame(R"({"url":"larkspan://clearAll/"})"), "only http, https and ftp"},
        {"a magnet link", frame(R"({"url":"magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567"})"),
         "only http, https and ftp"},
        {"no host", frame(R"({"url":"http:///etc/passwd"})"), "only http, https and ftp"},
        {"a blank in the link", frame(R"({"url":"http://h.example/a b.zip"})"), "only http, https and ftp"},
        {"a line end in the cookie", frame(R"({"url":"http://h.example/a.zip","cookie":"a=1\r\nX-Evil: 1"})"),
         "\\\"cookie\\\" holds a control character"},
        {"a NUL in the link", frame(R"({"url":"http://h.example/a\u0000.zip"})"), "\\\"url\\\" holds a control character"},
        {"DEL in the cookie", frame("{\"url\":\"http://h.example/a.zip\",\"cookie\":\"a=\x7f\"}"), "control character"},
        {"a C1 control in the referrer", frame(R"({"url":"http://h.example/a.zip","referrer":"http://r.example/\u0085"})"),
         "\\\"referrer\\\" holds a control character"},
        {"a raw tab", frame("{\"url\":\"http://h.example/a\t.zip\"}"), "not well-formed"},
        {"bytes that are not UTF-8", frame("{\"url\":\"http://h.example/\xff.zip\"}"), "not well-formed"},
        {"an overlong slash", frame("{\"url\":\"http://h.example/..\xc0\xaf\"}"), "not well-formed"},
        {"a lone surrogate escape", frame(R"({"url":"http://h.example/\ud800.zip"})"), "not well-formed"},
        {"an encoded surrogate", frame("{\"url\":\"http://h.example/\xed\xa0\x80.zip\"}"), "not well-formed"},
        {"a short escape", frame(R"({"url":"http://h.example/\u12"})"), "not well-formed"},
        {"an unended string", frame(R"({"url":"http://h.example/a.zip)"), "not well-formed"},
        {"a referrer that is no page", frame(R"({"url":"http://h.example/a.zip","referrer":"file:///home/u/secret.html"})"),
         "referrer is not an http or https page"},
        {"something after the object", frame(R"({"url":"http://h.example/a.zip"} {"url":"http://evil.example/"})"),
         "more than one JSON object"},
        {"a link of 600 KiB", frame(R"({"url":"http://h.example/)" + repeated(600 * 1024, 'a') + "\"}"), "too long"},
        {"a cookie too long for the program's socket",
         frame(R"({"url":"http://h.example/a.zip","cookie":")" + repeated(400 * 1024, '&') + "\"}"), "too long for Larkspan"},
        {"a message of 2 MiB", frame(R"({"url":"http://h.example/a.zip","cookie":")" + repeated(2 << 20, 'c') + "\"}"),
         "message is too long", false},
        {"a message one byte over the bound", frame(overTheBound()), "message is too long", false},
        {"a length of 4 GiB", lengthOnly(0xffffffffu), "message is too long", false},
        {"fewer bytes than the length says", lengthOnly(100) + R"({"url":"h)", "ends before its length", false},
        {"half a length", std::string("\x10\x00", 2), "ends before its length", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RunningProgram program;
        ASSERT_TRUE(program.listening());
        const HostRun run = runHost(LARKSPAN_BROWSER_HOST, c.input + (c.goesOn ? good : std::string()));
        const std::vector<std::string> messages = program.stop();
        // An assertion that ends the case, because the answers are indexed below.
        ASSERT_EQ(run.answers.size(), c.goesOn ? 2u : 1u);
        // rfind from position 0 can match only at the start, so this tests the prefix.
        EXPECT_EQ(run.answers[0].rfind("{\"ok\":false,\"error\":\"", 0), 0u) << run.answers[0];
        EXPECT_NE(run.answers[0].find(c.error), std::string::npos) << run.answers[0];
        EXPECT_EQ(run.status, c.goesOn ? 0 : 1);
        // only the good message after it reached the program
        ASSERT_EQ(messages.size(), c.goesOn ? 1u : 0u);
        if (c.goesOn) {
            EXPECT_EQ(run.answers[1], kOk);
            EXPECT_EQ(openLinkKeys(linkOf(messages[0])), (Keys{{"ver", "1"}, {"url", "http://h.example/after.zip"}}));
        }
    }
}

// The host asks the program for the transfer's outcome, and the browser hears it: the program's
// refusal (a link already in its list, a server that refused it) keeps the browser's download.
TEST_F(NativeHostTest, TheProgramsOutcomeReachesTheBrowser)
{
    const std::string message = frame(R"({"url":"https://h.example/a.zip"})");
    const struct {
        const char* name;
        // A refusal is "no", a blank and the reason. The host passes on the reason without the
        // line end and escapes its quotes for JSON.
        std::string line; // the program's
        std::string answer;
    } cases[] = {
        {"under way", "ok\n", kOk},
        {"refused", "no Larkspan already has this link in its list\n",
         R"({"ok":false,"error":"Larkspan already has this link in its list"})"},
        {"a refusal with quotes", "no The server answered \"410\".\n", R"({"ok":false,"error":"The server answered \"410\"."})"},
        // no answer of the program's: the browser keeps its download (no program beside to start)
        {"a bare no", "no\n", R"({"ok":false,"error":"Larkspan is not running and could not be found to start it"})"},
        {"something else", "ok, maybe\n", R"({"ok":false,"error":"Larkspan is not running and could not be found to start it"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RunningProgram program(c.line);
        ASSERT_TRUE(program.listening());
        const HostRun run = runHost(LARKSPAN_BROWSER_HOST, message);
        const std::vector<std::string> messages = program.stop();
        EXPECT_EQ(run.answers, std::vector<std::string>{c.answer});
        // No exact count is asked for here; the first message is enough to show that the host
        // wants the outcome.
        ASSERT_FALSE(messages.empty());
        EXPECT_NE(messages[0].find("\"outcome\":true}"), std::string::npos) << messages[0];
    }
}

// Nothing to read: no answer, no error.
TEST_F(NativeHostTest, BrowserThatSendsNothing)
{
    // Input that ends where a new message could begin is a normal end with status 0, unlike the
    // half length above, which gives an error and status 1.
    const HostRun run = runHost(LARKSPAN_BROWSER_HOST, "");
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(run.answers.empty());
    EXPECT_EQ(run.leftOver, "");
}

// Without a running program the host starts the one beside it, with nothing of the page on its
// command line and none of the browser's pipes, and hands the link over once it listens.
TEST_F(NativeHostTest, StartsTheProgramBesideIt)
{
    const std::string host = hostCopy();
    // The program beside the host is a link to this very test binary, which main turns into the
    // fake program. The link of /proc/self/exe is read here because a link to that path itself
    // would lead to whichever process opened it.
    fs::create_symlink(fs::read_symlink("/proc/self/exe"), fs::path(host).parent_path() / "larkspan");
    const HostRun run = runHost(host, frame(R"({"url":"https://h.example/a.zip","cookie":"secret=s3cr3t","referrer":"https://r.example/private"})"));
    EXPECT_EQ(run.answers, std::vector<std::string>{kOk});
    // The host can answer before the started program has written its record, so the file is waited
    // for.
    ASSERT_TRUE(waitUntil([&] { return fs::exists(root_ / "fake.message"); })) << "the started program got nothing";
    // The only argument is the program's own path, so neither the link nor the cookie can be seen
    // in the process list.
    EXPECT_EQ(fileText(root_ / "fake.args"), (fs::path(host).parent_path() / "larkspan").string() + "\n");
    EXPECT_EQ(fileText(root_ / "fake.streams"), "/dev/null\n/dev/null\n/dev/null\n");
    EXPECT_EQ(openLinkKeys(linkOf(fileText(root_ / "fake.message"))),
              (Keys{{"ver", "1"}, {"url", "https://h.example/a.zip"}, {"cookie", "secret=s3cr3t"}, {"refer", "https://r.example/private"}}));
}

// When the program can't be reached the answer says why, so that the browser keeps the download.
TEST_F(NativeHostTest, ProgramThatCannotBeReached)
{
    const std::string message = frame(R"({"url":"https://h.example/a.zip"})");
    {
        SCOPED_TRACE("no program to start");
        // The copy stands alone in its folder and PATH names an empty one, so there is nothing to
        // start.
        const HostRun run = runHost(hostCopy(), message);
        ASSERT_EQ(run.answers.size(), 1u);
        EXPECT_EQ(run.answers[0], R"({"ok":false,"error":"Larkspan is not running and could not be found to start it"})");
    }
    {
        SCOPED_TRACE("a program that ends at once");
        const fs::path program = root_ / "app" / "larkspan";
        // The stream is a temporary, closed at the end of this statement, so the script is
        // complete on disk before the host runs it.
        std::ofstream(program) << "#!/bin/sh\nexit 3\n";
        // A newly written file has no execute permission, and without it the host could not run
        // the script.
        fs::permissions(program, fs::perms::owner_all);
        const HostRun run = runHost((root_ / "app" / "larkspan-browser-host").string(), message);
        ASSERT_EQ(run.answers.size(), 1u);
        // The text differs from the block above: here a program was found but ended before taking
        // the link.
        EXPECT_EQ(run.answers[0], R"({"ok":false,"error":"Larkspan could not be started"})");
    }
}

// The binary has two roles. When it was started as the fake program it must do that job and leave
// before GoogleTest sees the arguments; otherwise it would run the whole suite again inside a
// case.
int main(int argc, char** argv)
{
    if (int status = 0; runAsFakeProgram(argc, argv, status))
        return status;
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
