// The server's banner, description and signature, and their reset with
// every configuration generation.
#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "vk_identity.h"

namespace {

class ServerIdentity : public ::testing::Test {
protected:
    vkr_pool *pconf = nullptr;
    void SetUp() override
    {
        vkr_initialize();
        vkr_pool_create(&pconf, nullptr);
    }
    void TearDown() override { vkr_pool_destroy(pconf); }
};

TEST_F(ServerIdentity, DefaultsBeforeTheBannerIsBuilt)
{
    EXPECT_STREQ(vk_get_server_banner(), "Velkor/2.4.4");
    EXPECT_STREQ(vk_get_server_description(), "Velkor/2.4.4 (Unix)");
    vk_version v{};
    vk_get_server_revision(&v);
    EXPECT_EQ(v.major, 2);
    EXPECT_EQ(v.minor, 4);
    EXPECT_EQ(v.patch, 4);
    EXPECT_STREQ(v.add_string, "");
    // "Mmm dd yyyy hh:mm:ss", the day padded with a blank.
    const std::string built = vk_get_server_built();
    const std::string shape = "Aaa 9d dddd dd:dd:dd";
    ASSERT_EQ(built.size(), shape.size()) << built;
    for (size_t i = 0; i < shape.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(built[i]);
        const bool ok = shape[i] == 'A'   ? isupper(c)
                        : shape[i] == 'a' ? islower(c)
                        : shape[i] == 'd' ? isdigit(c)
                        : shape[i] == '9' ? (c == ' ' || isdigit(c))
                                          : c == shape[i];
        EXPECT_TRUE(ok) << built << " at " << i;
    }
}

TEST_F(ServerIdentity, TokensDecideTheBanner)
{
    const struct {
        int tokens;
        const char *banner;
    } cases[] = {
        {VK_TOKENS_PRODUCT_ONLY, "Velkor"},    {VK_TOKENS_MAJOR, "Velkor/2"},
        {VK_TOKENS_MINOR, "Velkor/2.4"},       {VK_TOKENS_MINIMAL, "Velkor/2.4.4"},
        {VK_TOKENS_OS, "Velkor/2.4.4 (Unix)"}, {VK_TOKENS_FULL, "Velkor/2.4.4 (Unix) Probe/1.0"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.tokens);
        vk_server_tokens = c.tokens;
        vk_set_banner(pconf);
        vk_add_version_component(pconf, "Probe/1.0");
        EXPECT_STREQ(vk_get_server_banner(), c.banner);
        // The description carries every component, whatever the setting.
        EXPECT_STREQ(vk_get_server_description(), "Velkor/2.4.4 (Unix) Probe/1.0");
        vkr_pool_clear(pconf);
        EXPECT_EQ(vk_server_tokens, VK_TOKENS_FULL);
        EXPECT_STREQ(vk_get_server_banner(), "Velkor/2.4.4");
        EXPECT_STREQ(vk_get_server_description(), "Velkor/2.4.4 (Unix)");
    }
}

TEST_F(ServerIdentity, Signature)
{
    vk_set_banner(pconf);
    EXPECT_STREQ(vk_format_signature(pconf, "<hr>\n", VK_SIGNATURE_OFF, "a@b", "h", 80), "");
    EXPECT_STREQ(vk_format_signature(pconf, "<hr>\n", VK_SIGNATURE_UNSET, "a@b", "h", 80), "");
    EXPECT_STREQ(vk_format_signature(pconf, "<hr>\n", VK_SIGNATURE_ON, "a@b", "x<y", 8080),
                 "<hr>\n<address>Velkor/2.4.4 (Unix) Server at x&lt;y Port 8080</address>\n");
    EXPECT_STREQ(vk_format_signature(pconf, "", VK_SIGNATURE_EMAIL, "web\"master@example.org",
                                     "example.org", 443),
                 "<address>Velkor/2.4.4 (Unix) Server at <a "
                 "href=\"mailto:web&quot;master@example.org\">example.org</a> Port "
                 "443</address>\n");
    EXPECT_STREQ(vk_format_signature(pconf, "", VK_SIGNATURE_EMAIL, "https://example.org/contact",
                                     "example.org", 80),
                 "<address>Velkor/2.4.4 (Unix) Server at <a "
                 "href=\"https://example.org/contact\">example.org</a> Port 80</address>\n");
}

} // namespace
