// libcurl that cannot make a handle (it does so only when memory runs out): the transfer fails
// with its cause instead of staying in "prepare" for good.
#include "HttpFixture.h"

#include <curl/curl.h>
#include <dlfcn.h>

namespace {
std::atomic<bool> gRefuseHandles{false};
} // namespace

// Stands in for libcurl's own for the whole test program; refuses only while a test asks it to.
extern "C" CURL* curl_easy_init(void)
{
    using Init = CURL* (*)();
    static const Init real = reinterpret_cast<Init>(dlsym(RTLD_NEXT, "curl_easy_init"));
    if (gRefuseHandles.load())
        return nullptr;
    return real();
}

class CurlHandleFailure : public HttpFixture {
protected:
    void TearDown() override
    {
        gRefuseHandles.store(false);
        HttpFixture::TearDown();
    }
};

TEST_F(CurlHandleFailure, AProbeWithoutAHandleFailsWithItsCause)
{
    gRefuseHandles.store(true);
    TaskPtr t = makeTask(QStringLiteral("http://127.0.0.1:9/never.bin"), QStringLiteral("never.bin"));
    EXPECT_EQ(runToEnd(t, 20000), TaskStatusError);
    ASSERT_TRUE(t->lastError());
    EXPECT_FALSE(t->lastError()->text().isEmpty());
    std::lock_guard g(delegate_.m);
    EXPECT_EQ(delegate_.causes, QStringList{t->lastError()->text()});
}
