#pragma once
// Getting a caught download to the program: the larkspan://open/? link, and its delivery through
// the running program's socket. Nothing here may link against the program or Qt.
#include <string>
#include <string_view>

namespace lkplugin {

// The program's socket refuses messages above this size.
constexpr size_t kMaxMessageBytes = size_t(1) << 20;

// Every byte but ASCII letters, digits and "-._~" becomes "%" and two lower-case hex digits, so
// no value can end its key or the link. A blank is "%20": the program decodes escapes only.
std::string urlEncode(std::string_view text);

// "larkspan://open/?ver=1&url=...", then "&cookie=...", "&refer=...", "&name=..." (the file's
// name as the browser chose it) and "&agent=..." (the browser's User-Agent) when not empty.
std::string openLink(std::string_view url, std::string_view cookie, std::string_view referrer,
                     std::string_view name = {}, std::string_view agent = {});

// The message the program's socket reads: its greeting line and one line of JSON. With outcome,
// the program answers once the link's transfer has started or could not ("ok", or "no" and why),
// not as soon as it has the link.
std::string socketMessage(const std::string& link, bool outcome = false);

// Hands the link over in a detached process and returns at once: through the running program's
// socket; without one, starts the program (no page value on its command line) and hands it
// over as soon as it listens. False when the process could not be made.
bool handOff(const std::string& link);

enum class HandOffResult {
    Taken,       // the program answered that it has the link
    NoProgram,   // nothing listens and there is no program to start
    StartFailed, // the started program ended without listening
    NotTaken,    // nothing took the link in time
    Refused,     // the program answered that it does not take it (the outcome's why says why)
};

// The same hand-off in the calling process, waiting for the outcome: for a caller with no
// threads of its own. program is what to start when nothing listens (empty: "larkspan" on PATH,
// else the URL handler). The started program runs in a session of its own with its standard
// streams on /dev/null and none of the caller's descriptors. With why, the program is asked for the
// transfer's outcome (socketMessage) and its reason for a refusal lands there.
HandOffResult handOffAndWait(const std::string& link, const std::string& program = std::string(),
                             std::string* why = nullptr);

} // namespace lkplugin
