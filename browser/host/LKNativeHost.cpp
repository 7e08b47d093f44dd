#include "LKNativeHost.h"

#include "LKHandOff.h"
#include "LKHostRequest.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <unistd.h>

namespace lkhost {
namespace {

// false when fd ended before n bytes (got says how many came)
bool readFully(int fd, char* data, size_t n, size_t& got)
{
    got = 0;
    // One read from a pipe may bring only part of what was asked for, so this goes on until n
    // bytes are in.
    while (got < n) {
        const ssize_t r = ::read(fd, data + got, n - got);
        if (r > 0)
            got += size_t(r);
        else if (r < 0 && errno == EINTR)
            continue;
        else
            return false;
    }
    return true;
}

} // namespace

ReadResult readMessage(int fd, std::string& message, size_t maxBytes)
{
    uint32_t length = 0;
    size_t got = 0;
    // No byte at all counts as the end between two messages; one to three bytes mean that the
    // length itself was cut short.
    if (!readFully(fd, reinterpret_cast<char*>(&length), sizeof length, got))
        return got == 0 ? ReadResult::End : ReadResult::Truncated;
    // Comes before the buffer is sized, so an oversized length never leads to a large allocation.
    if (length > maxBytes)
        return ReadResult::TooLong;
    message.assign(length, '\0');
    return readFully(fd, message.data(), length, got) ? ReadResult::Message : ReadResult::Truncated;
}

bool writeMessage(int fd, std::string_view json)
{
    const uint32_t length = uint32_t(json.size());
    std::string frame(reinterpret_cast<const char*>(&length), sizeof length);
    frame.append(json);
    size_t sent = 0;
    while (sent < frame.size()) {
        const ssize_t w = ::write(fd, frame.data() + sent, frame.size() - sent);
        if (w > 0)
            sent += size_t(w);
        else if (w < 0 && errno == EINTR)
            continue;
        else
            return false;
    }
    return true;
}

int serve(int in, int out, const Deliver& deliver)
{
    std::string message;
    while (true) {
        switch (readMessage(in, message, kMaxRequestBytes)) {
        case ReadResult::End:
            return 0;
        case ReadResult::TooLong:
            writeMessage(out, answer(false, "the message is too long"));
            return 1;
        case ReadResult::Truncated:
            writeMessage(out, answer(false, "the message ends before its length"));
            return 1;
        case ReadResult::Message:
            break;
        }
        const Checked checked = checkRequest(message);
        std::string error = checked.error;
        if (checked.request) {
            const Request& r = *checked.request;
            const std::string link = lkplugin::openLink(r.url, r.cookie, r.referrer, r.name, r.userAgent);
            // Percent-encoding can turn one byte into three, so fields within their own limits may
            // still make too long a message. Testing here gives the browser that reason without
            // trying a delivery.
            if (lkplugin::socketMessage(link).size() > lkplugin::kMaxMessageBytes)
                error = "the link, its cookie and referrer are too long for Larkspan";
            else
                error = deliver(link);
        }
        if (!writeMessage(out, answer(error.empty(), error)))
            return 1;
    }
}

std::string deliverThroughSocket(const std::string& link, const std::string& program)
{
    std::string why;
    // Passing why also makes the hand-off ask for the transfer's outcome, not just for receipt of
    // the link.
    switch (lkplugin::handOffAndWait(link, program, &why)) {
    case lkplugin::HandOffResult::Taken:
        return std::string();
    // A refusal is recognised only when text follows "no ", so this reason is never empty and
    // can't be read as success.
    case lkplugin::HandOffResult::Refused:
        return why;
    case lkplugin::HandOffResult::NoProgram:
        return "Larkspan is not running and could not be found to start it";
    case lkplugin::HandOffResult::StartFailed:
        return "Larkspan could not be started";
    case lkplugin::HandOffResult::NotTaken:
        break;
    }
    return "Larkspan did not take the link in time";
}

} // namespace lkhost
