// The provider registry.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "vk_provider.h"

namespace {

class ProviderRegistry : public ::testing::Test {
protected:
    vkr_pool *pconf = nullptr;
    void SetUp() override
    {
        vkr_initialize();
        vkr_pool_create(&pconf, nullptr);
    }
    void TearDown() override { vkr_pool_destroy(pconf); }

    std::set<std::string> names(const char *group, const char *version)
    {
        vkr_array *a = vk_list_provider_names(pconf, group, version);
        const auto *e = vkr_array_elts<const char *>(a);
        return {e, e + a->nelts};
    }
};

int first, second, other;

TEST_F(ProviderRegistry, RegisterLookUpAndList)
{
    EXPECT_EQ(vk_lookup_provider("authn", "file", "0"), nullptr);
    EXPECT_TRUE(names("authn", "0").empty());

    EXPECT_EQ(vk_register_provider(pconf, "authn", "file", "0", &first), VKR_SUCCESS);
    vk_register_provider(pconf, "authn", "file", "0", &second);
    vk_register_provider(pconf, "authn", "dbm", "0", &other);
    vk_register_provider(pconf, "authz", "user", "1", &other);
    EXPECT_EQ(vk_lookup_provider("authn", "file", "0"), &second);
    EXPECT_EQ(vk_lookup_provider("authn", "file", "1"), nullptr);
    EXPECT_EQ(vk_lookup_provider("authn", "none", "0"), nullptr);
    EXPECT_EQ(vk_lookup_provider("nogroup", "file", "0"), nullptr);
    EXPECT_EQ(names("authn", "0"), (std::set<std::string>{"dbm", "file"}));
    EXPECT_TRUE(names("authz", "0").empty());

    vkr_array *groups = vk_list_provider_groups(pconf);
    std::set<std::string> pairs;
    for (int i = 0; i < groups->nelts; ++i) {
        const auto &g = vkr_array_elts<vk_provider_group>(groups)[i];
        pairs.insert(std::string(g.provider_group) + "/" + g.provider_version);
    }
    EXPECT_EQ(pairs, (std::set<std::string>{"authn/0", "authz/1"}));
}

TEST_F(ProviderRegistry, EmptyAfterTheConfigurationPoolIsCleared)
{
    vk_register_provider(pconf, "authn", "file", "0", &first);
    vkr_pool_clear(pconf);
    EXPECT_EQ(vk_lookup_provider("authn", "file", "0"), nullptr);
    EXPECT_EQ(vk_list_provider_groups(pconf)->nelts, 0);
    vk_register_provider(pconf, "authn", "file", "0", &other);
    EXPECT_EQ(vk_lookup_provider("authn", "file", "0"), &other);
}

} // namespace
