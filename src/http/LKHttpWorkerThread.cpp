#include "http/LKHttpWorkerThread.h"

LKHttpWorkerThread::LKHttpWorkerThread(LKByteRange range, std::shared_ptr<LKHTTPWorkerThreadDelegate> d,
                                       const QString& url, int thread, const QString& referer,
                                       const QString& cookie, bool canIgnoreOpratorsContentLength)
    : _url(url), _referer(referer), _cookie(cookie), _range(range), _thread(thread),
      _ignoreLength(canIgnoreOpratorsContentLength), delegate(std::move(d)) {}
LKHttpWorkerThread::~LKHttpWorkerThread() = default;
void LKHttpWorkerThread::setCredentials(const QString& user, const QString& password, bool any)
{
    user_ = user;
    password_ = password;
    anyAuth_ = any;
}
void LKHttpWorkerThread::main() {}
void LKHttpWorkerThread::setBRPS(const Notification& note) { _newBRPS.store(note.object.toLongLong()); }
size_t LKHttpWorkerThread::curlHeaderFunction(const char*, size_t size, size_t nmemb) { return size * nmemb; }
size_t LKHttpWorkerThread::curlWriteFunction(const char*, size_t, size_t) { return 0; }
qint64 LKHttpWorkerThread::currSpeed() const { return 0; }
bool LKHttpWorkerThread::serverSupportsRange() const { return true; }
