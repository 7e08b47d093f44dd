/*
 * Keeps a diagnostic switch that expires by itself, and opens a prefilled mail about a broken
 * transfer. The switch lives in one defaults key, which holds first an activation marker and later
 * the time of the first query.
 */
#include "core/LKAppUtil.h"

#include "core/LKDefaultsKeys.h"
#include "platform/Defaults.h"
#include "platform/RefTime.h"

#include <QProcess>

namespace K = LKDefaultsKey;

bool LKAppUtil::endUserDiagnosticEnabled()
{
    Defaults& d = Defaults::standard();
    if (!d.hasKey(K::UserDiag))
        return false;
    const double v = d.doubleForKey(K::UserDiag);
    // The marker is replaced by the current time on the first query, so the period runs from that
    // query and not from the moment of activation.
    if (qint64(v) == kUserDiagActivation) {
        d.setDouble(Clock::now(), K::UserDiag);
        return true;
    }
    if (Clock::now() - v <= kUserDiagDuration)
        return true;
    // With the key gone, later calls already stop at the hasKey test.
    d.removeObjectForKey(K::UserDiag);
    return false;
}

void LKAppUtil::reportBrokenTransfer(const QString& path)
{
    const QString crlf = QStringLiteral("\r\n");
    const QString body = QStringLiteral("Hi Larkspan,") + crlf + crlf
        + QStringLiteral("This is my diagnostic report on a broken transfer.") + crlf + crlf
        + QStringLiteral("----- you can add other helpful info below this line -----") + crlf + crlf + QStringLiteral("\r");
    QStringList arguments{QStringLiteral("--subject"), QStringLiteral("Broken Transfer Report"), QStringLiteral("--body"), body,
                          QStringLiteral("--attach"), path};
    // without an address set, the mail program asks for one
    if (const QString to = Defaults::standard().stringForKey(K::SupportMailAddress); !to.isEmpty())
        arguments << to;
    QProcess::startDetached(QStringLiteral("xdg-email"), arguments);
}
