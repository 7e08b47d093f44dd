#pragma once
// The native messaging host's side of the browser's pipe: each message is its length (four bytes,
// this machine's byte order) and that many bytes of UTF-8 JSON, both ways.
#include <functional>
#include <string>
#include <string_view>

namespace lkhost {

enum class ReadResult { Message, End, TooLong, Truncated };

// One message from fd, at most maxBytes long (a longer one is refused unread).
ReadResult readMessage(int fd, std::string& message, size_t maxBytes);
bool writeMessage(int fd, std::string_view json);

// Hands a larkspan://open/? link to the program; answers "" when it took it, else why not.
using Deliver = std::function<std::string(const std::string& link)>;

// Answers every message on in, on out, until in ends. A message too long to read or cut short
// is answered and ends the exchange (what follows it can't be told apart). The exit status.
int serve(int in, int out, const Deliver& deliver);

// Why a hand-off did not reach the program or its transfer did not start, for the browser to
// show; "" when the program has the transfer under way (the browser's own download may go).
std::string deliverThroughSocket(const std::string& link, const std::string& program);

} // namespace lkhost
