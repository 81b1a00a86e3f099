// libcurl's global state for a test that sends requests but has no program
// main to set it up: made once before the first test, while no request
// thread exists yet, and torn down after the last. Linked as an object file
// so the registration below is not dropped like an unused archive member.
#include <curl/curl.h>
#include <gtest/gtest.h>

namespace {

class CurlEnvironment final : public testing::Environment {
public:
    void SetUp() override { ASSERT_EQ(curl_global_init(CURL_GLOBAL_DEFAULT), CURLE_OK); }
    void TearDown() override { curl_global_cleanup(); }
};

[[maybe_unused]] testing::Environment* const curl_environment =
    testing::AddGlobalTestEnvironment(new CurlEnvironment);

}  // namespace
