/*
 * Recognises the cloud sign-in's redirect among the URLs handed to the program and announces how
 * it ended. The sign-in first stores its state; a URL must then match both the scheme prefix and
 * that state, and a match uses the state up. The stored state is shared by all callers, so it is
 * read and changed only under signInLock.
 */
#include "remote/LKCloudSignInRedirect.h"

#include "core/LKURLUtil.h"
#include "platform/NotificationCenter.h"

#include <mutex>

namespace {
std::mutex signInLock;
QString expectedSignInState;
} // namespace

void LKCloudSignInRedirect::setExpectedSignInState(const QString& state)
{
    std::lock_guard<std::mutex> hold(signInLock);
    expectedSignInState = state;
}

std::optional<bool> LKCloudSignInRedirect::cloudSignInResult(const QString& u)
{
    if (!u.startsWith(QLatin1String(kCloudRedirectPrefix), Qt::CaseInsensitive))
        return std::nullopt;
    const qsizetype q = u.indexOf(QLatin1Char('?'));
    QString state;
    if (q >= 0) {
        for (const QString& part : u.mid(q + 1).split(QLatin1Char('&'))) {
            const qsizetype eq = part.indexOf(QLatin1Char('='));
            if (eq > 0 && part.left(eq) == QLatin1String(kStateKey))
                state = LKURLUtil::percentDecode(part.mid(eq + 1));
        }
    }
    {
        // Any page can open this scheme: only the answer to our own sign-in counts, and only once.
        std::lock_guard<std::mutex> hold(signInLock);
        // Without a stored state no redirect matches, not even one that carries no state itself.
        if (expectedSignInState.isEmpty() || state != expectedSignInState)
            return std::nullopt;
        expectedSignInState.clear();
    }
    const QString head = (q >= 0 ? u.left(q) : u).toLower();
    return head.endsWith(QLatin1String(kCloudSuccessSuffix));
}

std::optional<bool> LKCloudSignInRedirect::takeRedirect(const QString& u)
{
    const std::optional<bool> result = cloudSignInResult(u);
    if (result)
        NotificationCenter::defaultCenter().post(QLatin1String(kDropboxAuthorized), QVariant(*result),
                                                 {{QLatin1String(kUrl), u}});
    return result;
}
