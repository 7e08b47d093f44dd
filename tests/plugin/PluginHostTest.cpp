// A browser of our own loads the plug-in (built with AddressSanitizer) and clicks downloads on
// pages; what reaches the program's socket is recorded.
#include "FakeBrowser.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace lktest;

namespace {
// Fresh runtime folder per case, a page, and the library initialised.
class PluginHostTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A writable array, because mkdtemp replaces the six X characters in place.
        char dir[] = "/tmp/larkspan-plugin-XXXXXX";
        ASSERT_TRUE(::mkdtemp(dir));
        root_ = dir;
        fs::create_directories(root_ / "runtime");
        // Replaces the mode whatever the umask left, giving the owner alone access.
        // SocketsOfOtherUsersGetNothing later loosens exactly this.
        fs::permissions(root_ / "runtime", fs::perms::owner_all, fs::perm_options::replace);
        ::setenv("XDG_RUNTIME_DIR", (root_ / "runtime").c_str(), 1);
        ::setenv("PATH", (root_ / "bin").c_str(), 1); // no program to start unless a case puts one
        // Set before the library is initialised, since the fake browser functions dereference the
        // current page without checking it.
        FakePage::current() = &page_;
        ASSERT_TRUE(plugin_.loaded()) << dlerror();
        ASSERT_EQ(plugin_.initialise(), NPERR_NO_ERROR);
    }
    void TearDown() override
    {
        // Instances are locals of the test bodies and so already destroyed here; whatever is still
        // counted was kept beyond its instance's life.
        EXPECT_EQ(page_.live, 0) << "objects or strings of the page were not released";
        // a started program that never got its message
        if (const std::string pid = fileText(root_ / "fake.pid"); !pid.empty() && !fs::exists(root_ / "fake.message"))
            ::kill(std::stoi(pid), SIGKILL);
        // The error_code overload keeps a failed clean-up from throwing out of TearDown.
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    // this host, started as "larkspan" (see main)
    void putProgramOnPath()
    {
        fs::create_directories(root_ / "bin");
        // The link is resolved here because /proc/self/exe means whichever process follows it.
        // LK_FAKE_RECORD then names the folder in which the tests look for fake.pid, fake.args and
        // fake.message.
        fs::create_symlink(fs::read_symlink("/proc/self/exe"), root_ / "bin" / "larkspan");
        ::setenv("LK_FAKE_RECORD", root_.c_str(), 1);
    }

    // Declared before plugin_ and so destroyed after it: the page still exists while NP_Shutdown
    // runs.
    FakePage page_;
    LoadedPlugin plugin_{LARKSPAN_PLUGIN_LIBRARY};
    fs::path root_;
};

using Keys = std::vector<std::pair<std::string, std::string>>;
} // namespace

TEST_F(PluginHostTest, ExportsAndTypes)
{
    for (const char* name : {"NP_GetMIMEDescription", "NP_GetValue", "NP_Initialize", "NP_GetEntryPoints", "NP_Shutdown"})
        EXPECT_NE(plugin_.symbol<void*>(name), nullptr) << name;
    const std::string mime = plugin_.symbol<NP_GetMIMEDescriptionFunc>("NP_GetMIMEDescription")();
    // rfind with start position 0 can only match at the beginning, so this is a starts-with test.
    EXPECT_EQ(mime.rfind("application/x-bittorrent:torrent:BitTorrent file;", 0), 0u) << mime;
    // each entry is type:extensions:description
    size_t at = 0;
    while (at < mime.size()) {
        // Without a further semicolon, find gives npos and min turns that into the end of the
        // text. For "a/b:x:D;" the semicolon is at 7, the entry is the seven characters before it,
        // and at becomes 8, the size, so a closing semicolon adds no empty entry.
        const size_t end = std::min(mime.find(';', at), mime.size());
        const std::string entry = mime.substr(at, end - at);
        EXPECT_EQ(std::count(entry.begin(), entry.end(), ':'), 2) << entry;
        EXPECT_NE(entry.find('/'), std::string::npos) << entry;
        at = end + 1;
    }
    const char* text = nullptr;
    auto getValue = plugin_.symbol<NP_GetValueFunc>("NP_GetValue");
    ASSERT_EQ(getValue(nullptr, NPPVpluginNameString, &text), NPERR_NO_ERROR);
    EXPECT_STREQ(text, "Larkspan");
    ASSERT_EQ(getValue(nullptr, NPPVpluginDescriptionString, &text), NPERR_NO_ERROR);
    EXPECT_NE(std::string(text).find("Larkspan"), std::string::npos);
}

// The plug-in writes into the browser's table only what its declared size holds, measured in
// this build's pointers; a table too short for the entries every browser needs is refused.
TEST_F(PluginHostTest, EntryPointTablesOfEverySize)
{
    // The smallest table that is accepted ends right after the setvalue pointer. Computing it from
    // the offset keeps the cases right for any pointer size, and kNeeded - 1 checks the exact
    // boundary.
    constexpr size_t kNeeded = offsetof(NPPluginFuncs, setvalue) + sizeof(void*);
    const struct {
        size_t declared;
        NPError answer;
    } cases[] = {
        {0, NPERR_INVALID_FUNCTABLE_ERROR},
        {60, NPERR_INVALID_FUNCTABLE_ERROR}, // the figure of a 32-bit build
        {kNeeded - 1, NPERR_INVALID_FUNCTABLE_ERROR},
        {kNeeded, NPERR_NO_ERROR},
        {offsetof(NPPluginFuncs, urlredirectnotify), NPERR_NO_ERROR}, // an older browser
        {sizeof(NPPluginFuncs), NPERR_NO_ERROR},
    };
    auto getEntryPoints = plugin_.symbol<NP_GetEntryPointsFunc>("NP_GetEntryPoints");
    for (const auto& c : cases) {
        // The table can be filled through either exported function, and both must keep to the same
        // limits.
        for (bool viaInitialise : {false, true}) {
            SCOPED_TRACE("declared " + std::to_string(c.declared) + (viaInitialise ? " via NP_Initialize" : ""));
            unsigned char memory[sizeof(NPPluginFuncs) + 64];
            // The pattern marks untouched bytes, and the 64 bytes beyond the struct catch writes
            // past even a full-sized table.
            std::memset(memory, 0xa5, sizeof memory);
            auto* table = reinterpret_cast<NPPluginFuncs*>(memory);
            table->size = uint16_t(c.declared);
            NPNetscapeFuncs browser = fakebrowser::table();
            const NPError answer = viaInitialise ? plugin_.symbol<NP_InitializeFunc>("NP_Initialize")(&browser, table)
                                                 : getEntryPoints(table);
            EXPECT_EQ(answer, c.answer);
            const size_t firstEntry = offsetof(NPPluginFuncs, newp);
            // After a success, the bytes from the declared size on must be untouched; after a
            // refusal, everything from newp on. With kNeeded declared, the check starts at the
            // first byte behind setvalue. The size and version fields before newp are not
            // compared, as the test itself wrote the size.
            const size_t written = c.answer == NPERR_NO_ERROR ? c.declared : firstEntry;
            for (size_t i = std::max(firstEntry, written); i < sizeof memory; ++i) {
                ASSERT_EQ(memory[i], 0xa5) << "byte " << i << " written";
            }
            if (c.answer == NPERR_NO_ERROR) {
                EXPECT_NE(table->newp, nullptr);
                EXPECT_NE(table->setvalue, nullptr);
            }
        }
    }
}

TEST_F(PluginHostTest, BrowserTablesItCannotUse)
{
    auto initialise = plugin_.symbol<NP_InitializeFunc>("NP_Initialize");
    NPPluginFuncs entries{};
    entries.size = sizeof entries;
    NPNetscapeFuncs shortTable = fakebrowser::table();
    shortTable.size = offsetof(NPNetscapeFuncs, releasevariantvalue); // lacks the last function it calls
    EXPECT_EQ(initialise(&shortTable, &entries), NPERR_INVALID_FUNCTABLE_ERROR);
    NPNetscapeFuncs newer = fakebrowser::table();
    // The major version is the high byte, so 1 << 8, or 256, stands for version 1.0.
    newer.version = 1 << 8;
    EXPECT_EQ(initialise(&newer, &entries), NPERR_INCOMPATIBLE_VERSION_ERROR);
    EXPECT_EQ(initialise(nullptr, &entries), NPERR_INVALID_FUNCTABLE_ERROR);
}

TEST_F(PluginHostTest, InstancesDrawNothingOfTheirOwn)
{
    PluginInstance first(plugin_.entries());
    PluginInstance second(plugin_.entries());
    EXPECT_EQ(first.created(), NPERR_NO_ERROR);
    EXPECT_EQ(second.created(), NPERR_NO_ERROR);
    // windowless, so a browser makes no window for it
    ASSERT_FALSE(page_.setValues.empty());
    EXPECT_EQ(page_.setValues[0], std::make_pair(NPPVpluginWindowBool, static_cast<void*>(nullptr)));
    EXPECT_EQ(plugin_.entries().event(nullptr, nullptr), 0);
}

// A click hands the download, the page's cookie and its referrer to the running program, each
// value whole in its own key, and sends the page one step back.
TEST_F(PluginHostTest, ClickHandsLinkCookieAndReferrerToTheProgram)
{
    std::string bigCookie;
    // The first piece, "k0=v&=#\r\n%; ", is 12 characters long and later ones grow with the
    // number. The loop stops at or just past 65536 characters, and resize cuts the last piece to
    // make it exactly that. Each piece has separators, line breaks and a percent sign that must
    // survive the encoding.
    for (int i = 0; bigCookie.size() < 64 * 1024; ++i)
        bigCookie += "k" + std::to_string(i) + "=v&=#\r\n%; ";
    bigCookie.resize(64 * 1024);
    const struct {
        const char* name;
        std::string url;
        std::optional<std::string> cookie;
        std::optional<std::string> referrer;
    } cases[] = {
        {"ordinary", "http://files.example/a b.zip", "sid=1; theme=dark", "http://files.example/list"},
        {"no cookie, no referrer", "http://files.example/a.zip", std::nullopt, std::nullopt},
        {"empty values", "http://files.example/a.zip", "", ""},
        {"values that would add keys", "http://f.example/get?x=1&y=2#frag",
         "a=1&url=http://evil.example/#\r\nSet-Cookie: x", "http://r.example/?q=&later&remote#\n"},
        {"bytes above 127", "http://f.example/\xc3\xa9t\xc3\xa9.iso", "n=\xe2\x82\xac", "http://r.example/\xff"},
        {"64 KiB cookie", "http://files.example/big.iso", bigCookie, std::string(16 * 1024, '&')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        page_.cookie = c.cookie;
        page_.referrer = c.referrer;
        page_.backCalls.clear();
        // Has to listen before the click, or the plug-in would find no program to talk to and try
        // to start one. A new opener for each case keeps the messages apart.
        RecordingOpener opener;
        ASSERT_TRUE(opener.listening());
        PluginInstance instance(plugin_.entries());
        ASSERT_EQ(instance.created(), NPERR_NO_ERROR);
        EXPECT_EQ(instance.click(c.url), NPERR_NO_ERROR);
        const std::string link = linkOf(opener.message());
        ASSERT_FALSE(link.empty());
        // A vector of pairs keeps order and repeats, so an extra, doubled or misplaced key fails
        // the comparison as much as a wrong value does.
        Keys expected{{"ver", "1"}, {"url", c.url}};
        // An empty value is expected to be left out just like a missing one, so the "empty values"
        // case yields only ver and url.
        if (c.cookie && !c.cookie->empty())
            expected.emplace_back("cookie", *c.cookie);
        if (c.referrer && !c.referrer->empty())
            expected.emplace_back("refer", *c.referrer);
        EXPECT_EQ(openLinkKeys(link), expected);
        // A raw space, '#', line break or byte above 127 in the link would be found here, even if
        // decoding it gave the right values.
        EXPECT_EQ(link.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-._~%:/?&="),
                  std::string::npos);
        // An assertion rather than an expectation, because the next lines index the first call.
        ASSERT_EQ(page_.backCalls.size(), 1u);
        EXPECT_EQ(page_.backCalls[0].type, NPVariantType_Int32);
        EXPECT_EQ(page_.backCalls[0].value.intValue, 0);
    }
}

TEST_F(PluginHostTest, PagesWithoutWhatItReads)
{
    const struct {
        const char* name;
        bool window, document, history;
        bool streamAsFile;
    } cases[] = {
        {"no window object", false, true, true, false},
        {"no document", true, false, true, false},
        {"no history", true, true, false, false},
        {"a stream as file reads nothing of the page", true, true, true, true},
    };
    // The page has a cookie and a referrer in each case, so a key that is missing from the link
    // comes from the missing object or the kind of call, not from empty values.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        page_.hasWindow = c.window;
        page_.hasDocument = c.document;
        page_.hasHistory = c.history;
        page_.cookie = "sid=1";
        page_.referrer = "http://r.example/";
        page_.backCalls.clear();
        RecordingOpener opener;
        PluginInstance instance(plugin_.entries());
        if (c.streamAsFile)
            instance.streamAsFile("http://f.example/a.zip");
        else
            instance.click("http://f.example/a.zip");
        const Keys keys = openLinkKeys(linkOf(opener.message()));
        ASSERT_GE(keys.size(), 2u);
        EXPECT_EQ(keys[1], std::make_pair(std::string("url"), std::string("http://f.example/a.zip")));
        // Two keys, ver and url, are all that is left when the page's values cannot be read. The
        // document is reached through the window, so a missing window loses them too, while a
        // missing history does not.
        EXPECT_EQ(keys.size() == 2, !c.document || !c.window || c.streamAsFile);
        // The conditional applies to the whole && chain. "no document" therefore expects one step
        // back although it has only two keys, and "no history" expects none although it has more.
        EXPECT_EQ(page_.backCalls.size(), c.window && c.history && !c.streamAsFile ? 1u : 0u);
    }
}

// The program's socket takes at most 1 MiB: a cookie too long for it is left out, the rest goes.
TEST_F(PluginHostTest, CookieTooLongForTheSocketIsLeftOut)
{
    // Each '&' becomes "%26", so 409600 bytes grow to 1228800, more than the 1048576 that fit in 1
    // MiB.
    page_.cookie = std::string(400 * 1024, '&'); // three times as long encoded
    page_.referrer = "http://r.example/";
    RecordingOpener opener;
    PluginInstance instance(plugin_.entries());
    instance.click("http://f.example/a.zip");
    const std::string message = opener.message();
    EXPECT_LE(message.size(), size_t(1) << 20);
    EXPECT_EQ(openLinkKeys(linkOf(message)),
              (Keys{{"ver", "1"}, {"url", "http://f.example/a.zip"}, {"refer", "http://r.example/"}}));
}

// Without a running program the plug-in starts one with no page value on its command line (which
// every local user can read) and hands the link over once it listens.
TEST_F(PluginHostTest, StartsTheProgramWithoutTheCookieOnItsCommandLine)
{
    // No RecordingOpener is made in this test, so nothing listens when the click comes and the
    // plug-in has to start the program.
    putProgramOnPath();
    page_.cookie = "secret=s3cr3t";
    page_.referrer = "http://r.example/private";
    PluginInstance instance(plugin_.entries());
    instance.click("http://f.example/a.zip");
    ASSERT_TRUE(waitUntil([&] { return fs::exists(root_ / "fake.message"); })) << "the started program got nothing";
    // The path of the program and one newline are the entire record, so any further argument would
    // fail the comparison.
    EXPECT_EQ(fileText(root_ / "fake.args"), (root_ / "bin" / "larkspan").string() + "\n");
    const Keys keys = openLinkKeys(linkOf(fileText(root_ / "fake.message")));
    EXPECT_EQ(keys, (Keys{{"ver", "1"}, {"url", "http://f.example/a.zip"}, {"cookie", "secret=s3cr3t"},
                          {"refer", "http://r.example/private"}}));
}

// The message holds the page's cookie: a socket in another user's folder, or one that another
// user listens on, gets nothing, and the plug-in goes on to start the program.
TEST_F(PluginHostTest, SocketsOfOtherUsersGetNothing)
{
    // Both chown to another user and the switch of the effective user below need root.
    if (::geteuid() != 0)
        GTEST_SKIP() << "playing another user needs root";
    constexpr uid_t kOther = 65534;
    const fs::path runtime = root_ / "runtime";
    putProgramOnPath();
    page_.cookie = "secret=s3cr3t";
    for (bool foreignFolder : {true, false}) {
        SCOPED_TRACE(foreignFolder ? "folder of another user" : "listener of another user");
        // Without this, the wait in the second round would be satisfied at once by the file left
        // from the first.
        fs::remove(root_ / "fake.message");
        int listener = -1;
        if (foreignFolder) {
            // Only the folder changes hands here; the listener is still opened by this user, so
            // the folder's owner is the one thing that differs.
            ASSERT_EQ(::chown(runtime.c_str(), kOther, kOther), 0);
            listener = listenAt(socketPath());
        } else {
            ASSERT_EQ(::chown(runtime.c_str(), 0, 0), 0);
            // mkdtemp makes the root folder accessible to its owner only. The other user needs
            // execute permission to pass through it, and write permission in the runtime folder to
            // create the socket there.
            fs::permissions(root_, fs::perms::group_exec | fs::perms::others_exec, fs::perm_options::add);
            fs::permissions(runtime, fs::perms::all, fs::perm_options::replace);
            // The socket is created and listened on under the other user's effective id, so both
            // belong to that user. seteuid leaves the saved id alone, which is why switching back
            // to 0 works; that has to happen before the plug-in runs.
            ASSERT_EQ(::seteuid(kOther), 0);
            listener = listenAt(socketPath());
            ASSERT_EQ(::seteuid(0), 0);
        }
        ASSERT_GE(listener, 0);
        PluginInstance instance(plugin_.entries());
        instance.click("http://f.example/a.zip");
        // the started program finds the address taken and gives up
        ASSERT_TRUE(waitUntil([&] { return fs::exists(root_ / "fake.message"); }));
        // Read only after the started program has left its record, when the plug-in has already
        // passed this socket by.
        EXPECT_EQ(bytesFromCallers(listener), "");
        ::close(listener);
        ::unlink(socketPath().c_str());
    }
}

TEST_F(PluginHostTest, SwitchedOffByThePropertyListBesideIt)
{
    // the bundle as the program installs it, loaded through a link as a browser finds it
    const fs::path contents = root_ / "LarkspanPlugin.plugin" / "Contents";
    fs::create_directories(contents);
    // A copy is a file of its own, so dlopen loads it separately from the library that plugin_
    // holds open.
    fs::copy_file(LARKSPAN_PLUGIN_LIBRARY, contents / "libLarkspanPlugin.so");
    fs::create_directories(root_ / "plugins");
    fs::create_symlink(contents / "libLarkspanPlugin.so", root_ / "plugins" / "_LarkspanPlugin.so");
    for (const char* plist : {LARKSPAN_PLUGIN_DISABLED_PLIST, LARKSPAN_PLUGIN_PLIST}) {
        SCOPED_TRACE(plist);
        fs::copy_file(plist, contents / "Info.plist", fs::copy_options::overwrite_existing);
        // Opened after the property list is in place and closed at the end of each round, before
        // the next list is copied in. It is never initialised: the MIME description has to be
        // right without NP_Initialize.
        LoadedPlugin bundled((root_ / "plugins" / "_LarkspanPlugin.so").string());
        ASSERT_TRUE(bundled.loaded()) << dlerror();
        const std::string mime = bundled.symbol<NP_GetMIMEDescriptionFunc>("NP_GetMIMEDescription")();
        // The conversion to std::string makes this compare the paths' text rather than two
        // pointers. The list that switches the plug-in off must give an empty description, the
        // other one a non-empty one.
        EXPECT_EQ(mime.empty(), plist == std::string(LARKSPAN_PLUGIN_DISABLED_PLIST)) << mime;
    }
}

int main(int argc, char** argv)
{
    // Comes before GoogleTest because this same executable is also the "larkspan" that the plug-in
    // starts; without the early return, that copy would run the whole test suite again.
    if (int status = 0; runAsFakeProgram(argc, argv, status))
        return status;
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
