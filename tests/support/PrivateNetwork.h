#pragma once
// A network of the test's own (a user and network namespace, unshare): the loopback device, and on
// it kOutsideAddress, an address that counts as a server outside the machine, and kLanAddress; /etc/hosts there is
// the given text, so names resolve as a hostile name server would have them. The calling test case
// runs again in it, as a child process of the same test program.
#include <QByteArray>
#include <QString>

namespace privatenet {

inline constexpr const char* kOutsideAddress = "198.51.100.7";
// An address of a local network, on the same loopback device: a server of the test listening on
// every address is found there too.
inline constexpr const char* kLanAddress = "192.168.77.7";

// Whether this process runs inside such a network.
bool inside();

struct Run {
    bool available = false; // false: this machine cannot make one (output says why)
    int exitCode = -1;
    QByteArray output;
};
// Runs the current test case again inside a network of its own, bounded.
Run runCurrentTestInside(const QString& hosts, int boundMs = 240000);
// For the body of a test case: true when it runs inside its network (go on); false in the process
// that only started it there (its result is checked then), or when this machine cannot make one
// (skipReason then says why; the case skips).
bool insideOwnNetwork(const QString& hosts, QString* skipReason);

} // namespace privatenet
