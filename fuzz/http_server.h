// An in-process server for the targets that drive HTTP connections: a
// configuration read from a scratch server root, the built-in modules'
// hooks as velkord's start-up runs them (without the MPM's listeners), and
// connections over a socketpair whose client end a thread feeds with the
// input and drains.
#ifndef VK_FUZZ_HTTP_SERVER_H
#define VK_FUZZ_HTTP_SERVER_H

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "vk_config.h"
#include "vk_connection.h"
#include "vk_core.h"
#include "vk_log.h"
#include "vk_main.h"
#include "vk_mpm.h"
#include "vk_protocol.h"
#include "vk_request.h"

namespace fuzz {

// What the log phase saw of a request, in the order requests finished.
struct logged_request {
    std::string uri;
    int method_number;
    int status;
    bool head_only;
    bool simple_response; // HTTP/0.9: the answer has no status line
};

namespace detail {
inline std::vector<logged_request> &request_log()
{
    static std::vector<logged_request> log;
    return log;
}

inline int record_request(vk_request *r)
{
    request_log().push_back({r->uri ? r->uri : "", r->method_number, r->status, r->head_only != 0,
                             r->simple_response != 0});
    return VK_OK;
}

// The connection loop goes on only while the MPM says it runs; there is
// no MPM here.
inline int mpm_running(int code, int *result, vkr_status *rv)
{
    if (code != VK_MQ_STATE)
        return VK_DECLINED;
    *result = VK_MPM_STATE_RUNNING;
    *rv = VKR_SUCCESS;
    return VK_OK;
}

inline void make_dirs(const std::string &root, std::initializer_list<const char *> subs)
{
    for (const char *sub : subs)
        if (mkdir((root + sub).c_str(), 0755) != 0 && errno != EEXIST)
            fail("mkdir", root + sub);
}
} // namespace detail

inline std::vector<logged_request> &request_log() { return detail::request_log(); }

// Start the server once per process. `register_hooks` adds the target's own
// hooks before they are sorted; `conf` is appended to a configuration that
// names the document root <scratch>/root/htdocs (which `make_files`, if
// given, fills).
template <class Register, class MakeFiles>
vk_server *start_server(const std::string &conf, Register register_hooks, MakeFiles make_files)
{
    static vk_process process{};
    static const char *const argv[] = {"fuzz", nullptr};
    vkr_pool *pool = process_pool();
    process.pool = pool;
    if (vkr_pool_create(&process.config_pool, pool) != VKR_SUCCESS)
        fail("config pool");
    process.argc = 1;
    process.argv = argv;
    process.short_name = argv[0];
    vk_pglobal = pool;

    const std::string root = scratch_dir() + "/root";
    detail::make_dirs(root, {"", "/htdocs", "/conf", "/logs"});
    make_files(root + "/htdocs");
    const std::string text = "ServerName fuzz.test\n"
                             "DocumentRoot \"" +
                             root +
                             "/htdocs\"\n"
                             "ErrorLog /dev/null\n" +
                             conf;
    write_file(root + "/conf/fuzz.conf", text);

    vkr_pool *pconf = process.config_pool;
    if (const char *error = vk_setup_prelinked_modules(&process))
        fail("module setup", error);
    vk_hook_mpm_query(detail::mpm_running, nullptr, nullptr, VK_HOOK_VERY_FIRST);
    vk_hook_log_transaction(detail::record_request, nullptr, nullptr, VK_HOOK_MIDDLE);
    register_hooks();

    vkr_pool *ptemp = nullptr, *plog = nullptr;
    vkr_pool_create(&ptemp, pconf);
    vkr_pool_create(&plog, pool);
    vk_server_root = vkr_pstrdup(pool, root.c_str());
    vk_conftree = nullptr;
    vk_server *server =
        vk_read_config(&process, ptemp, (root + "/conf/fuzz.conf").c_str(), &vk_conftree);
    if (!server)
        fail("reading the configuration", text);
    if (vk_run_pre_config(pconf, plog, ptemp) != VK_OK ||
        vk_process_config_tree(server, vk_conftree, pconf, ptemp) != VK_OK)
        fail("processing the configuration", text);
    vk_fixup_virtual_hosts(pconf, server);
    vkr_hook_sort_all();
    if (vk_run_check_config(pconf, plog, ptemp, server) != VK_OK)
        fail("checking the configuration");
    // The core's part of opening the logs only: the MPM's would open
    // listeners. Opening the error log points standard error at it, and the
    // sanitizers report there, so it is kept.
    const int saved_stderr = dup(2);
    if (vk_open_logs(pconf, plog, ptemp, server) != VK_OK)
        fail("opening the logs");
    dup2(saved_stderr, 2);
    close(saved_stderr);
    // No privileges to give up: this process never was the parent.
    vk_sys_privileges_handlers(1);
    if (vk_run_post_config(pconf, plog, ptemp, server) != VK_OK)
        fail("post_config");
    vk_run_optional_fn_retrieve();
    vkr_pool_destroy(ptemp);
    return server;
}

// The client end of a connection: a thread writes the input, shuts down
// writing (the server then reads to the end of the stream, never waits)
// and reads everything the server sends until it closes.
class client_end {
public:
    client_end(int fd, const uint8_t *data, size_t size)
        : fd_(fd), input_(reinterpret_cast<const char *>(data), size), thread_([this] { pump(); })
    {
    }
    ~client_end()
    {
        if (thread_.joinable())
            thread_.join();
    }
    client_end(const client_end &) = delete;
    client_end &operator=(const client_end &) = delete;

    // Everything the server wrote; waits for its close.
    const std::string &output()
    {
        if (thread_.joinable())
            thread_.join();
        return output_;
    }

private:
    void pump()
    {
        size_t written = 0;
        bool reading = true;
        if (input_.empty())
            shutdown(fd_, SHUT_WR);
        while (reading) {
            pollfd p{fd_, static_cast<short>(POLLIN | (written < input_.size() ? POLLOUT : 0)), 0};
            if (poll(&p, 1, -1) < 0) {
                if (errno == EINTR)
                    continue;
                fail("poll on the client end");
            }
            if (written < input_.size() && (p.revents & (POLLOUT | POLLERR | POLLHUP))) {
                const ssize_t n = send(fd_, input_.data() + written, input_.size() - written,
                                       MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n > 0)
                    written += static_cast<size_t>(n);
                else if (n < 0 && errno != EAGAIN && errno != EINTR)
                    written = input_.size(); // the server closed early
                if (written == input_.size())
                    shutdown(fd_, SHUT_WR);
            }
            if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
                char buf[65536];
                const ssize_t n = recv(fd_, buf, sizeof(buf), MSG_DONTWAIT);
                if (n > 0)
                    output_.append(buf, static_cast<size_t>(n));
                else if (n == 0 || (errno != EAGAIN && errno != EINTR))
                    reading = false;
            }
        }
        close(fd_);
    }

    int fd_;
    std::string input_;
    std::string output_;
    std::thread thread_;
};

// A connection record over the server end of a fresh socketpair, past
// pre_connection (the core's network filters are in place).
struct server_connection {
    vkr_pool *pool = nullptr;
    vk_conn *conn = nullptr;
    vkr_socket *socket = nullptr;
};

inline server_connection open_connection(vk_server *server, int *client_fd)
{
    static long ids = 0;
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        fail("socketpair");
    server_connection sc;
    vkr_pool_create_unmanaged_ex(&sc.pool, nullptr, nullptr);
    vkr_os_sock fd = fds[0];
    if (vkr_os_sock_put(&sc.socket, &fd, sc.pool) != VKR_SUCCESS)
        fail("socket record");
    sc.conn = vk_run_create_connection(sc.pool, server, sc.socket, ++ids, nullptr,
                                       vkr_bucket_alloc_create(sc.pool));
    if (!sc.conn)
        fail("create_connection");
    const int pre = vk_run_pre_connection(sc.conn, sc.socket);
    if (pre != VK_OK && pre != VK_DONE)
        fail("pre_connection");
    *client_fd = fds[1];
    return sc;
}

// Close as the MPM does (flush, shut down, drain) and free the connection.
inline void close_connection(server_connection &sc)
{
    vk_lingering_close(sc.conn);
    vkr_pool_destroy(sc.pool);
}

} // namespace fuzz

#endif
