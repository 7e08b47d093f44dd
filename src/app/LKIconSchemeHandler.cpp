/*
 * Serves PNG pictures to web pages under a private URL scheme. urlForPath() turns a path into such
 * a URL; servablePath() reverses that and decides whether the file may be read, and
 * requestStarted() opens only what it lets through. The content is checked as well as the name
 * before a reply goes out.
 */
#include "LKIconSchemeHandler.h"

#include "core/LKPathUtil.h"

#include <QBuffer>
#include <QFile>
#include <QFileInfo>
#include <QUrl>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>

void LKIconSchemeHandler::registerScheme()
{
    // An unregistered name yields a scheme with an empty name, so a second call stops here.
    if (QWebEngineUrlScheme::schemeByName(kScheme).name() == kScheme)
        return;
    QWebEngineUrlScheme scheme(kScheme);
    scheme.setSyntax(QWebEngineUrlScheme::Syntax::Path);
    scheme.setFlags(QWebEngineUrlScheme::SecureScheme);
    QWebEngineUrlScheme::registerScheme(scheme);
}

QString LKIconSchemeHandler::urlForPath(const QString& path)
{
    return QLatin1String(kScheme) + QLatin1Char(':') + QString::fromLatin1(QUrl::toPercentEncoding(path));
}

QString LKIconSchemeHandler::servablePath(const QUrl& url)
{
    if (url.scheme() != QLatin1String(kScheme))
        return QString();
    // Decoded exactly once, so "50%.png", sent as "50%25.png", comes back whole.
    const QString path = QUrl::fromPercentEncoding(url.path(QUrl::FullyEncoded).toLatin1());
    if (!path.endsWith(QLatin1String(".png"), Qt::CaseInsensitive))
        return QString();
    if (path.startsWith(QLatin1String(":/")))
        return QFile::exists(path) ? path : QString();
    const QFileInfo info(path);
    if (!info.isFile())
        return QString();
    // Links and ".." are resolved before the comparison, so a link in the icon folder counts by
    // its target.
    const QString real = info.canonicalFilePath();
    const QString folder = QFileInfo(LKPathUtil::iconFolder()).canonicalFilePath();
    if (folder.isEmpty() || !LKPathUtil::isStrictlyInside(real, folder))
        return QString();
    return real;
}

void LKIconSchemeHandler::requestStarted(QWebEngineUrlRequestJob* job)
{
    const QString path = servablePath(job->requestUrl());
    QFile file(path);
    if (path.isEmpty() || !file.open(QIODevice::ReadOnly)) {
        job->fail(QWebEngineUrlRequestJob::UrlNotFound);
        return;
    }
    QByteArray data = file.read(4 * 1024 * 1024);
    if (!data.startsWith("\x89PNG\r\n\x1a\n")) {
        job->fail(QWebEngineUrlRequestJob::RequestDenied);
        return;
    }
    // The job owns the buffer, which must outlive this function because the reply is read later.
    auto* buffer = new QBuffer(job);
    buffer->setData(data);
    buffer->open(QIODevice::ReadOnly);
    job->reply("image/png", buffer);
}
