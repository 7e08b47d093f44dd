#include "http/LKHttpOperator.h"

#include "http/LKHttpWorkerThread.h"

std::shared_ptr<LKHttpOperator> LKHttpOperator::initWithTask(const TaskPtr& task, LKHTTPOperatorDelegate* delegate)
{
    return std::shared_ptr<LKHttpOperator>(new LKHttpOperator(task, delegate));
}

LKHttpOperator::LKHttpOperator(const TaskPtr& task, LKHTTPOperatorDelegate* d)
    : delegate(d), task_(task), workersQ_(std::make_unique<OperationQueue>()) {}
LKHttpOperator::~LKHttpOperator() = default;
void LKHttpOperator::main() {}
void LKHttpOperator::pauseTask() {}
void LKHttpOperator::removeTask(const QString&) {}
QString LKHttpOperator::renameFrom(const QString&, const QString&, const TaskPtr&) { return {}; }
QString LKHttpOperator::generateNumberedNewName(const QString& name, const QString&) { return name; }
bool LKHttpOperator::isRenamingWithoutMove() { return false; }
QString LKHttpOperator::tempFilename() const { return {}; }
void LKHttpOperator::setCertificateAuthorityFile(const QString&) {}
QString LKHttpOperator::certificateAuthorityFile() { return {}; }
int LKHttpOperator::writeWith(const QByteArray&, qint64, bool) { return WriteTransferGone; }
void LKHttpOperator::addToSpeedGovernor() {}
void LKHttpOperator::removeFromSpeedGovernor(int) {}
void LKHttpOperator::reportThreadSpeed(qint64, int) {}
int LKHttpOperator::shouldStopAtError(int, int) { return StopQuietly; }
void LKHttpOperator::threadStarted(int) {}
void LKHttpOperator::updateProgressWith(int, qint64) {}
void LKHttpOperator::notifyServerDoesntSupportRange(int, const QString&) {}
void LKHttpOperator::resetSize(qint64) {}
QString LKHttpOperator::UserAgent() { return ua_; }
size_t LKHttpOperator::curlHeaderFunction(const char*, size_t size, size_t nmemb) { return size * nmemb; }
std::optional<std::vector<qint64>> LKHttpOperator::parseProgressValue(const QByteArray&) { return std::nullopt; }
QString LKHttpOperator::fileNameFromContentDisposition(const QString&) { return {}; }
