// The expression parser and evaluator. Byte 0 picks the flags (bit 0 a
// string expression, bit 1 the legacy order, bit 2 no Vary); the rest is
// the text (a NUL ends it). Beyond not crashing: a parse gives a tree or an
// error text, never both or neither, and the same text parses the same way
// twice; a tree evaluates to true, false or an error with its text.
// Evaluation runs restricted (no file system) and without -ipmatch (which
// may resolve names), against a request record built here.
#include <cstring>
#include <string>

#include "harness.h"
#include "vk_core.h"
#include "vk_expr.h"
#include "vk_request.h"
#include "vkr_hooks.h"
#include "vkr_network_io.h"

namespace {

int fuzz_lookup(vk_expr_lookup_parms *parms)
{
    if (parms->type == VK_EXPR_FUNC_OP_BINARY && strcasecmp(parms->name, "ipmatch") == 0) {
        *parms->error = "no -ipmatch here";
        return 1;
    }
    return vk_expr_lookup_default(parms);
}

struct fixture {
    vk_server server{};
    vk_conn conn{};
    void *server_vector[1] = {nullptr};
    void *request_vector[1] = {nullptr};

    explicit fixture(vkr_pool *p)
    {
        vkr_hook_global_pool = p;
        vk_expr_init(p);
        vkr_hook_sort_all();
        server_vector[0] = vk_create_core_server_config(p, &server);
        server.module_config = reinterpret_cast<vk_config_vector *>(server_vector);
        server.log.log_level = -1; // quiet: the evaluation logs at error and trace4
        server.host_name = const_cast<char *>("fuzz.test");
        conn.pool = p;
        conn.home_server = &server;
        conn.peer_ip_text = const_cast<char *>("192.0.2.7");
        vkr_sockaddr_info_get(&conn.peer_address, "192.0.2.7", VKR_INET, 1, 0, p);
        request_vector[0] = vkr_pcalloc(p, sizeof(vk_core_request_config));
    }

    vk_request *request(vkr_pool *p)
    {
        auto *r = static_cast<vk_request *>(vkr_pcalloc(p, sizeof(vk_request)));
        r->pool = p;
        r->conn = &conn;
        r->server = &server;
        r->method = "GET";
        r->uri = const_cast<char *>("/a/b.html");
        r->args = const_cast<char *>("q=1");
        r->client_ip = conn.peer_ip_text;
        r->client_addr = conn.peer_address;
        r->request_headers = vkr_table_make(p, 2);
        r->response_headers = vkr_table_make(p, 2);
        r->notes = vkr_table_make(p, 1);
        r->env = vkr_table_make(p, 1);
        r->request_module_config = reinterpret_cast<vk_config_vector *>(request_vector);
        vkr_table_setn(r->request_headers, "Host", "fuzz.test");
        return r;
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static fixture fx(fuzz::process_pool());
    if (size == 0)
        return 0;
    unsigned flags = VK_EXPR_FLAG_RESTRICTED;
    if (data[0] & 1)
        flags |= VK_EXPR_FLAG_STRING_RESULT;
    if (data[0] & 2)
        flags |= VK_EXPR_FLAG_LEGACY_COMPARE;
    if (data[0] & 4)
        flags |= VK_EXPR_FLAG_NO_VARY;
    const std::string text(reinterpret_cast<const char *>(data) + 1, size - 1);

    vkr_pool *p = fuzz::input_pool();
    vk_expr_info info{};
    info.flags = flags;
    info.filename = "fuzz";
    const char *err = vk_expr_parse(p, p, &info, text.c_str(), fuzz_lookup);
    fuzz::check((err == nullptr) == (info.root_node != nullptr), "tree and error disagree", text);
    fuzz::check(!err || *err, "empty parse error", text);

    vk_expr_info again{};
    again.flags = flags;
    const char *err2 = vk_expr_parse(p, p, &again, text.c_str(), fuzz_lookup);
    fuzz::check((err == nullptr) == (err2 == nullptr) && (!err || strcmp(err, err2) == 0),
                "a second parse differs", text);

    if (!err) {
        vk_request *r = fx.request(p);
        const char *eerr = nullptr;
        if (flags & VK_EXPR_FLAG_STRING_RESULT) {
            const char *v = vk_expr_str_exec(r, &info, &eerr);
            fuzz::check((v == nullptr) == (eerr != nullptr), "string result and error disagree",
                        text);
        } else {
            const int rc = vk_expr_exec(r, &info, &eerr);
            fuzz::check(rc >= -1 && rc <= 1, "result out of range", text);
            fuzz::check((rc == -1) == (eerr != nullptr), "result and error disagree", text);
        }
    }
    vkr_pool_destroy(p);
    return 0;
}
