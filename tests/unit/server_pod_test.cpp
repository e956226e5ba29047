// The pipes of death: what a child reads from the event module's pipe, one
// stop per byte among several children, a signal ending the wait, write
// failures; and the generic pipe with its dummy connections.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "../../server/mpm/event/pod.h"
#include "vk_identity.h"
#include "vk_listen.h"
#include "vk_main.h"
#include "vk_mpm.h"

namespace {

// Exit codes of the forked readers.
int code_of(int pod_result)
{
    switch (pod_result) {
    case VK_POD_GRACEFUL:
        return 10;
    case VK_POD_RESTART:
        return 11;
    case VK_POD_NONE:
        return 12;
    default:
        return 13;
    }
}

// Wait for the child with a deadline; its exit code, or -1.
int reap(pid_t pid, int seconds = 10)
{
    for (int i = 0; i < seconds * 100; ++i) {
        int status = 0;
        const pid_t got = waitpid(pid, &status, WNOHANG);
        if (got == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        usleep(10000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
}

class Pod : public ::testing::Test {
protected:
    vkr_pool *pool = nullptr;

    void SetUp() override
    {
        vkr_initialize();
        vkr_pool_create(&pool, nullptr);
        signal(SIGPIPE, SIG_IGN);
    }

    void TearDown() override
    {
        vk_listeners = nullptr;
        vkr_pool_destroy(pool);
    }

    int write_fd(vk_event_pod *pod)
    {
        vkr_os_file fd = -1;
        vkr_os_file_get(&fd, pod->pod_out);
        return fd;
    }
};

TEST_F(Pod, EachByteMeansOneThing)
{
    vk_event_pod *pod = nullptr;
    ASSERT_EQ(vk_event_pod_open(pool, &pod), VKR_SUCCESS);
    const struct {
        const char *name;
        char byte;
        int expected;
    } cases[] = {
        {"graceful", '!', VK_POD_GRACEFUL},
        {"restart", '$', VK_POD_RESTART},
        {"stray", 'x', VK_POD_NONE},
        {"nul", '\0', VK_POD_NONE},
    };
    for (const auto &c : cases) {
        ASSERT_EQ(write(write_fd(pod), &c.byte, 1), 1);
        EXPECT_EQ(vk_event_pod_check(pod), c.expected) << c.name;
    }
    EXPECT_EQ(vk_event_pod_signal(pod, 1), VKR_SUCCESS);
    EXPECT_EQ(vk_event_pod_check(pod), VK_POD_GRACEFUL);
    EXPECT_EQ(vk_event_pod_signal(pod, 0), VKR_SUCCESS);
    EXPECT_EQ(vk_event_pod_check(pod), VK_POD_RESTART);
    // Nothing written and no writer left: end of file.
    vkr_file_close(pod->pod_out);
    EXPECT_EQ(vk_event_pod_check(pod), VK_POD_NONE);
}

TEST_F(Pod, EveryChildStopsOnceWhicheverReadsFirst)
{
    vk_event_pod *pod = nullptr;
    ASSERT_EQ(vk_event_pod_open(pool, &pod), VKR_SUCCESS);
    std::vector<pid_t> children;
    for (int i = 0; i < 5; ++i) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0)
            _exit(code_of(vk_event_pod_check(pod)));
        children.push_back(pid);
    }
    vk_event_pod_killpg(pod, 0, 0); // writes nothing
    vk_event_pod_killpg(pod, 5, 1);
    for (pid_t pid : children)
        EXPECT_EQ(reap(pid), code_of(VK_POD_GRACEFUL));
    // Not a byte more than the children took.
    ASSERT_EQ(vk_event_pod_signal(pod, 0), VKR_SUCCESS);
    EXPECT_EQ(vk_event_pod_check(pod), VK_POD_RESTART);
}

void ignore(int) {}

TEST_F(Pod, ASignalEndsTheWait)
{
    vk_event_pod *pod = nullptr;
    ASSERT_EQ(vk_event_pod_open(pool, &pod), VKR_SUCCESS);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        vkr_signal_ex(SIGTERM, ignore, 0);
        if (write(ready[1], "r", 1) != 1)
            _exit(13);
        _exit(code_of(vk_event_pod_check(pod)));
    }
    char r;
    ASSERT_EQ(read(ready[0], &r, 1), 1);
    close(ready[0]);
    close(ready[1]);
    // Until the child blocks in its read, a signal finds it elsewhere.
    int code = -1;
    for (int i = 0; i < 500 && code < 0; ++i) {
        kill(pid, SIGTERM);
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid)
            code = WIFEXITED(status) ? WEXITSTATUS(status) : -2;
        else
            usleep(10000);
    }
    if (code == -1) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    EXPECT_EQ(code, code_of(VK_POD_NONE));
}

TEST_F(Pod, WritesWithoutReaderFail)
{
    vk_event_pod *pod = nullptr;
    ASSERT_EQ(vk_event_pod_open(pool, &pod), VKR_SUCCESS);
    vkr_file_close(pod->pod_in);
    EXPECT_EQ(vk_event_pod_signal(pod, 1), EPIPE);
    vk_event_pod_killpg(pod, 3, 1); // stops at the first failure
    vk_event_pod *second = nullptr;
    ASSERT_EQ(vk_event_pod_open(pool, &second), VKR_SUCCESS);
    EXPECT_EQ(vk_event_pod_close(second), VKR_SUCCESS);
}

// A listener on a free loopback port, as vk_listeners holds it.
vk_listener *make_listener(vkr_pool *p, const char *protocol)
{
    auto *l = static_cast<vk_listener *>(vkr_pcalloc(p, sizeof(vk_listener)));
    vkr_sockaddr *sa = nullptr;
    EXPECT_EQ(vkr_sockaddr_info_get(&sa, "127.0.0.1", VKR_INET, 0, 0, p), VKR_SUCCESS);
    EXPECT_EQ(vkr_socket_create(&l->socket, VKR_INET, SOCK_STREAM, 0, p), VKR_SUCCESS);
    EXPECT_EQ(vkr_socket_bind(l->socket, sa), VKR_SUCCESS);
    EXPECT_EQ(vkr_socket_listen(l->socket, 8), VKR_SUCCESS);
    EXPECT_EQ(vkr_socket_addr_get(&l->bind_address, VKR_LOCAL, l->socket), VKR_SUCCESS);
    l->is_open = 1;
    l->protocol_name = protocol;
    return l;
}

// What the next connection to the listener sent before it closed.
std::string next_connection(vk_listener *l, vkr_pool *p)
{
    vkr_socket *csd = nullptr;
    if (vkr_socket_timeout_set(l->socket, 5 * VKR_USEC_PER_SEC) != VKR_SUCCESS ||
        vkr_socket_accept(&csd, l->socket, p) != VKR_SUCCESS)
        return "<no connection>";
    vkr_socket_timeout_set(csd, 5 * VKR_USEC_PER_SEC);
    std::string got;
    for (int i = 0; i < 100; ++i) {
        char buf[512];
        size_t len = sizeof buf;
        const vkr_status rv = vkr_socket_recv(csd, buf, &len);
        got.append(buf, len);
        if (rv != VKR_SUCCESS)
            break;
    }
    vkr_socket_close(csd);
    return got;
}

TEST_F(Pod, GenericPipeWakesAChildWithADummyConnection)
{
    vk_pod *pod = nullptr;
    ASSERT_EQ(vk_mpm_pod_open(pool, &pod), VKR_SUCCESS);
    EXPECT_EQ(vk_mpm_pod_check(pod), VK_POD_NONE); // never blocks

    // An https listener first: the dummy connection prefers plain http.
    vk_listener *https = make_listener(pool, "https");
    vk_listener *http = make_listener(pool, "http");
    https->next = http;
    vk_listeners = https;
    ASSERT_EQ(vk_mpm_pod_signal(pod), VKR_SUCCESS);
    EXPECT_EQ(next_connection(http, pool), std::string("OPTIONS * HTTP/1.0\r\nUser-Agent: ") +
                                               vk_get_server_description() +
                                               " (internal dummy connection)\r\n\r\n");
    EXPECT_EQ(vk_mpm_pod_check(pod), VKR_SUCCESS);
    EXPECT_EQ(vk_mpm_pod_check(pod), VK_POD_NONE);

    // Only https: a TLS alert that closes at once.
    vk_listeners = https;
    https->next = nullptr;
    vk_mpm_pod_killpg(pod, 3);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(next_connection(https, pool), std::string("\x15\x03\x01\x00\x02\x01\x00", 7))
            << i;
    EXPECT_EQ(vk_mpm_pod_check(pod), VK_POD_NONE); // no bytes with killpg

    // Nobody to connect to: the byte is written, the wake-up fails.
    vk_listeners = nullptr;
    EXPECT_NE(vk_mpm_pod_signal(pod), VKR_SUCCESS);
    EXPECT_EQ(vk_mpm_pod_check(pod), VKR_SUCCESS);
    EXPECT_EQ(vk_mpm_pod_close(pod), VKR_SUCCESS);
}

} // namespace
