// The server's name and port for URLs under UseCanonicalName and
// UseCanonicalPhysicalPort, the client's host name under HostnameLookups
// (with the double-reverse check), and Basic credentials.
#include <gtest/gtest.h>

#include <string>

#include "vk_core.h"
#include "vk_hooks.h"
#include "vk_names.h"
#include "vkr_hooks.h"
#include "vkr_network_io.h"
#include "vkr_strings.h"

namespace {

const char *auth_type_basic(vk_request *) { return "Basic"; }
const char *auth_name_realm(vk_request *) { return "realm"; }

std::string noted_type;
int note_failure(vk_request *, const char *type)
{
    noted_type = type;
    return VK_OK;
}

class Names : public ::testing::Test {
protected:
    vkr_pool *pool = nullptr;
    void *server_vector[1] = {nullptr};
    void *dir_vector[1] = {nullptr};
    vk_core_dir_config *dir = nullptr;
    vk_server server{};
    vk_conn conn{};
    vk_request req{};

    void SetUp() override
    {
        vkr_initialize();
        vkr_pool_create(&pool, nullptr);
        vkr_hook_global_pool = pool;
        vk_hook_note_auth_failure(note_failure, nullptr, nullptr, VK_HOOK_MIDDLE);
        vkr_hook_sort_all();
        noted_type.clear();
        server_vector[0] = vk_create_core_server_config(pool, &server);
        server.module_config = reinterpret_cast<vk_config_vector *>(server_vector);
        server.host_name = const_cast<char *>("www.example.test");
        dir = static_cast<vk_core_dir_config *>(vk_create_core_dir_config(pool, nullptr));
        dir_vector[0] = dir;

        conn.pool = pool;
        conn.peer_ip_text = const_cast<char *>("127.0.0.1");
        vkr_sockaddr_info_get(&conn.peer_address, "127.0.0.1", VKR_INET, 40000, 0, pool);
        vkr_sockaddr_info_get(&conn.local_address, "127.0.0.1", VKR_INET, 8080, 0, pool);

        req.pool = pool;
        req.conn = &conn;
        req.server = &server;
        req.dir_config = reinterpret_cast<vk_config_vector *>(dir_vector);
        req.request_headers = vkr_table_make(pool, 4);
        req.uri = const_cast<char *>("/private");
    }
    void TearDown() override
    {
        vkr_dynamic_fn_register("authn_vk_auth_type", nullptr);
        vkr_dynamic_fn_register("authn_vk_auth_name", nullptr);
        vk_names_retrieve_optional_fns();
        vkr_hook_deregister_all();
        vkr_pool_destroy(pool);
        vkr_hook_global_pool = nullptr;
    }

    void client_host(const char *host, const char *port)
    {
        req.hostname = host;
        req.parsed_uri.port_str = const_cast<char *>(port);
        req.parsed_uri.port = port ? static_cast<vkr_port>(atoi(port)) : 0;
    }
    void basic_auth()
    {
        vkr_dynamic_fn_register("authn_vk_auth_type",
                                reinterpret_cast<vkr_opt_fn>(auth_type_basic));
        vkr_dynamic_fn_register("authn_vk_auth_name",
                                reinterpret_cast<vkr_opt_fn>(auth_name_realm));
        vk_names_retrieve_optional_fns();
    }
};

struct name_case {
    unsigned char canonical;
    unsigned char physical;
    vkr_port server_port;
    const char *host;
    const char *host_port;
    const char *url;
};

TEST_F(Names, NameAndPortFollowTheCanonicalSettings)
{
    const name_case cases[] = {
        // Off: the client's name and port; without a Host, ServerName's.
        {VK_USE_CANONICAL_NAME_OFF, 0, 0, "site.test", "8000", "http://site.test:8000/p"},
        {VK_USE_CANONICAL_NAME_UNSET, 0, 0, "site.test", nullptr, "http://site.test/p"},
        {VK_USE_CANONICAL_NAME_OFF, 0, 81, nullptr, nullptr, "http://www.example.test:81/p"},
        {VK_USE_CANONICAL_NAME_OFF, 1, 0, "site.test", nullptr, "http://site.test:8080/p"},
        // On: ServerName and its port, the physical port, or the default.
        {VK_USE_CANONICAL_NAME_ON, 0, 0, "site.test", "8000", "http://www.example.test/p"},
        {VK_USE_CANONICAL_NAME_ON, 0, 81, "site.test", "8000", "http://www.example.test:81/p"},
        {VK_USE_CANONICAL_NAME_ON, 1, 0, "site.test", "8000", "http://www.example.test:8080/p"},
        // An IPv6 literal goes in brackets.
        {VK_USE_CANONICAL_NAME_OFF, 0, 0, "::1", "8000", "http://[::1]:8000/p"},
    };
    for (const auto &c : cases) {
        dir->canonical_name = c.canonical;
        dir->canonical_phys_port =
            c.physical ? VK_USE_CANONICAL_PHYS_PORT_ON : VK_USE_CANONICAL_PHYS_PORT_UNSET;
        server.port = c.server_port;
        client_host(c.host, c.host_port);
        EXPECT_STREQ(vk_construct_url(pool, "/p", &req), c.url) << c.url;
    }
}

TEST_F(Names, DnsModeNamesTheLocalAddressOnce)
{
    dir->canonical_name = VK_USE_CANONICAL_NAME_DNS;
    client_host("site.test", nullptr);
    EXPECT_STREQ(vk_get_server_name(&req), "localhost");
    conn.local_host_name = const_cast<char *>("cached.test");
    EXPECT_STREQ(vk_get_server_name(&req), "cached.test");
}

TEST_F(Names, RemoteHostUnderEachLookupMode)
{
    int is_ip = -1;
    dir->host_lookup = VK_HOSTNAME_LOOKUP_OFF;
    EXPECT_EQ(vk_get_remote_host(&conn, dir_vector, VK_REMOTE_HOST, &is_ip), nullptr);
    EXPECT_STREQ(vk_get_remote_host(&conn, dir_vector, VK_REMOTE_NAME, &is_ip), "127.0.0.1");
    EXPECT_EQ(is_ip, 1);
    EXPECT_EQ(conn.peer_host, nullptr) << "nothing looked up while lookups are off";

    dir->host_lookup = VK_HOSTNAME_LOOKUP_DOUBLE;
    EXPECT_STREQ(vk_get_remote_host(&conn, dir_vector, VK_REMOTE_NAME, &is_ip), "localhost");
    EXPECT_EQ(is_ip, 0);
    EXPECT_EQ(conn.reverse_check, 1);
}

TEST_F(Names, DoubleReverseFailureDropsTheName)
{
    // A cached name whose addresses do not include the client's.
    vkr_sockaddr_info_get(&conn.peer_address, "10.1.2.3", VKR_INET, 40000, 0, pool);
    conn.peer_ip_text = const_cast<char *>("10.1.2.3");
    conn.peer_host = const_cast<char *>("localhost");
    EXPECT_EQ(vk_get_remote_host(&conn, nullptr, VK_REMOTE_DOUBLE_REV, nullptr), nullptr);
    EXPECT_EQ(conn.reverse_check, -1);
    int is_ip = 0;
    EXPECT_STREQ(vk_get_remote_host(&conn, nullptr, VK_REMOTE_NOLOOKUP, &is_ip), "localhost");
}

TEST_F(Names, BasicCredentials)
{
    const char *pw = nullptr;
    EXPECT_EQ(vk_get_basic_auth_pw(&req, &pw), VK_DECLINED) << "no AuthType";
    basic_auth();
    EXPECT_EQ(vk_get_basic_auth_pw(&req, &pw), 401);
    EXPECT_EQ(noted_type, "Basic");

    struct {
        const char *header;
        int status;
        const char *user;
        const char *password;
    } cases[] = {
        {"Basic dXNlcjpzZWNyZXQ6eA==", VK_OK, "user", "secret:x"},
        {"basic \t dXNlcjpzZWNyZXQ=", VK_OK, "user", "secret"},
        {"Basic bm9jb2xvbg==", VK_OK, "nocolon", ""},
        {"Digest username=\"user\"", 401, nullptr, nullptr},
    };
    for (const auto &c : cases) {
        vkr_table_set(req.request_headers, "Authorization", c.header);
        req.user = nullptr;
        pw = nullptr;
        EXPECT_EQ(vk_get_basic_auth_pw(&req, &pw), c.status) << c.header;
        if (c.status == VK_OK) {
            EXPECT_STREQ(req.user, c.user);
            EXPECT_STREQ(pw, c.password);
            EXPECT_STREQ(req.auth_scheme, "Basic");
        }
    }
}

} // namespace
