// Evaluation of parsed conditions, as an <If> does per request: a header
// compare, a regex match with a back-reference, and -ipmatch. Parsing and
// regex compilation happen before timing; evaluation allocates from the
// request pool only, which is cleared as a request's would be.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>

#include "vk_core.h"
#include "vk_expr.h"
#include "vk_request.h"
#include "vkr_hooks.h"
#include "vkr_network_io.h"

namespace {

struct bench_server {
    vkr_pool *pconf = nullptr;
    vkr_pool *ptemp = nullptr;
    vkr_pool *rpool = nullptr;
    vk_server server{};
    vk_conn conn{};
    void *server_vector[1] = {nullptr};
    void *request_vector[1] = {nullptr};
    vk_request request{};

    bench_server()
    {
        vkr_initialize();
        vkr_pool_create(&pconf, nullptr);
        vkr_pool_create(&ptemp, pconf);
        vkr_pool_create(&rpool, pconf);
        vkr_hook_global_pool = pconf;
        vk_expr_init(pconf);
        vkr_hook_sort_all();
        server_vector[0] = vk_create_core_server_config(pconf, &server);
        server.module_config = reinterpret_cast<vk_config_vector *>(server_vector);
        server.log.log_level = VK_LOG_WARNING;
        conn.pool = pconf;
        conn.home_server = &server;
        conn.peer_ip_text = const_cast<char *>("10.20.30.40");
        vkr_sockaddr_info_get(&conn.peer_address, "10.20.30.40", VKR_INET, 1, 0, pconf);
        request_vector[0] = vkr_pcalloc(pconf, sizeof(vk_core_request_config));

        request.pool = rpool;
        request.conn = &conn;
        request.server = &server;
        request.method = "GET";
        request.uri = const_cast<char *>("/static/css/site.css");
        request.client_ip = conn.peer_ip_text;
        request.client_addr = conn.peer_address;
        request.request_headers = vkr_table_make(pconf, 8);
        request.response_headers = vkr_table_make(pconf, 8);
        request.request_module_config = reinterpret_cast<vk_config_vector *>(request_vector);
        vkr_table_setn(request.request_headers, "Host", "www.example.com");
        vkr_table_setn(request.request_headers, "User-Agent", "bench/1.0");
        vkr_table_setn(request.request_headers, "Accept", "*/*");
    }

    vk_expr_info *parse(const char *text, unsigned flags)
    {
        auto *info = static_cast<vk_expr_info *>(vkr_pcalloc(pconf, sizeof(vk_expr_info)));
        info->flags = flags;
        if (const char *err = vk_expr_parse(pconf, ptemp, info, text, nullptr)) {
            fprintf(stderr, "%s: %s\n", text, err);
            abort();
        }
        return info;
    }
};

bench_server &fixture()
{
    static bench_server s;
    return s;
}

void run(benchmark::State &state, const char *text, unsigned flags)
{
    bench_server &s = fixture();
    const vk_expr_info *info = s.parse(text, flags);
    const char *err = nullptr;
    // Checked before timing: a benchmark of a wrong answer measures nothing.
    if (vk_expr_exec(&s.request, info, &err) != 1) {
        state.SkipWithError(err ? err : "condition is not true");
        return;
    }
    size_t n = 0;
    for (auto _ : state) {
        const int rc = vk_expr_exec(&s.request, info, &err);
        benchmark::DoNotOptimize(rc);
        if (++n == 1000) {
            vkr_pool_clear(s.rpool);
            n = 0;
        }
    }
    vkr_pool_clear(s.rpool);
}

// Vary bookkeeping would grow the response's Vary header without bound
// over the iterations, so the header case runs without it.
void BM_HeaderCompare(benchmark::State &state)
{
    run(state, "%{HTTP_HOST} == 'www.example.com'", VK_EXPR_FLAG_NO_VARY);
}
BENCHMARK(BM_HeaderCompare);

void BM_RegexBackReference(benchmark::State &state)
{
    run(state, "%{REQUEST_URI} =~ m#^/(\\w+)/# && $1 == 'static'", 0);
}
BENCHMARK(BM_RegexBackReference);

void BM_IpMatch(benchmark::State &state)
{
    run(state, "%{REMOTE_ADDR} -ipmatch '10.20.0.0/16'", 0);
}
BENCHMARK(BM_IpMatch);

} // namespace
