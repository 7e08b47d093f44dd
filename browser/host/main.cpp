// The native messaging host of Larkspan's browser extension: the browser starts it, sends the
// downloads the extension takes, and gets one answer for each. It hands them to the running
// program (starting the one beside it when none runs) over the program's own socket.
#include "LKNativeHost.h"

#include <csignal>
#include <filesystem>
#include <system_error>
#include <unistd.h>

int main()
{
    // a browser that has gone away must not end us in the middle of a hand-off
    std::signal(SIGPIPE, SIG_IGN);
    std::error_code e;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", e);
    std::string program;
    if (!e) {
        const std::filesystem::path beside = self.parent_path() / "larkspan";
        if (std::filesystem::is_regular_file(beside, e) && ::access(beside.c_str(), X_OK) == 0)
            program = beside.string();
    }
    return lkhost::serve(STDIN_FILENO, STDOUT_FILENO,
                         [&](const std::string& link) { return lkhost::deliverThroughSocket(link, program); });
}
