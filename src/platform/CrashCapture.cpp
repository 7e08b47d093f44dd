#include "platform/CrashCapture.h"

void CrashCapture::install() {}
void CrashCapture::uncaughtExceptionHandler(const QString&, const QString&) {}
void CrashCapture::recordException(std::exception_ptr) {}
QString CrashCapture::currentThreadDescription() { return QString(); }
void CrashCapture::setTerminateRequestHandler(std::function<void()>) {}
void CrashCapture::onTerminateSignal(int) {}
void CrashCapture::onSegvSignal(int) {}
