// Whom the server signals: the text of a pid file that -k accepts, and
// the pids from shared memory that vk_mpm_safe_kill accepts (only our own
// children in our own process group). The refusals are checked with
// signal 0, so that a fault cannot hurt the processes it would reach.
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "vk_log.h"
#include "vk_mpm.h"

namespace {

TEST(PidText, OnlyOnePlausiblePidIsAccepted)
{
    const struct {
        std::string text;
        long pid_max;
        vk_pid_text_status status;
        pid_t pid; // for VK_PID_TEXT_OK
    } cases[] = {
        {"4711\n", 32768, VK_PID_TEXT_OK, 4711},
        {"4711", 32768, VK_PID_TEXT_OK, 4711},
        {"4711 \t\r\n \v\f\n", 32768, VK_PID_TEXT_OK, 4711},
        {"2\n", 32768, VK_PID_TEXT_OK, 2},
        {"32768\n", 32768, VK_PID_TEXT_OK, 32768},
        {"0004711\n", 32768, VK_PID_TEXT_OK, 4711},
        {"4194304\n", 4194304, VK_PID_TEXT_OK, 4194304},
        {std::string(23, '0') + "9", 32768, VK_PID_TEXT_OK, 9}, // 24 bytes
        {"", 32768, VK_PID_TEXT_EMPTY, 0},
        {std::string(25, '1'), 32768, VK_PID_TEXT_TOO_LONG, 0},
        {"4711" + std::string(21, ' '), 32768, VK_PID_TEXT_TOO_LONG, 0},
        {"-1\n", 32768, VK_PID_TEXT_NO_DIGIT, 0},
        {"+12\n", 32768, VK_PID_TEXT_NO_DIGIT, 0},
        {" 12\n", 32768, VK_PID_TEXT_NO_DIGIT, 0},
        {"velkord\n", 32768, VK_PID_TEXT_NO_DIGIT, 0},
        {"12x\n", 32768, VK_PID_TEXT_TRAILING, 0},
        {"12 13\n", 32768, VK_PID_TEXT_TRAILING, 0},
        {std::string("12\0", 3), 32768, VK_PID_TEXT_TRAILING, 0},
        {"0x12\n", 32768, VK_PID_TEXT_TRAILING, 0},
        {"99999999999999999999999x", 32768, VK_PID_TEXT_TRAILING, 0},
        {"0\n", 32768, VK_PID_TEXT_OUT_OF_RANGE, 0},
        {"1\n", 32768, VK_PID_TEXT_OUT_OF_RANGE, 0},
        {"00\n", 32768, VK_PID_TEXT_OUT_OF_RANGE, 0},
        {"32769\n", 32768, VK_PID_TEXT_OUT_OF_RANGE, 0},
        {"4294967295\n", 32768, VK_PID_TEXT_OUT_OF_RANGE, 0}, // -1 as a 32-bit pid
        {"4294967296\n", 32768, VK_PID_TEXT_OUT_OF_RANGE, 0}, // 0 as a 32-bit pid
        {"12345678901234567890123\n", 32768, VK_PID_TEXT_OUT_OF_RANGE, 0},
        // A pid_max beyond what a pid can hold does not let one wrap.
        {"4294967295\n", LONG_MAX, VK_PID_TEXT_OUT_OF_RANGE, 0},
        {"2147483647\n", LONG_MAX, VK_PID_TEXT_OK, 2147483647},
        {"2147483648\n", LONG_MAX, VK_PID_TEXT_OUT_OF_RANGE, 0},
    };
    for (const auto &c : cases) {
        pid_t pid = -12345;
        EXPECT_EQ(vk_parse_pid_text(c.text.data(), c.text.size(), c.pid_max, &pid), c.status)
            << "\"" << c.text << "\" with pid_max " << c.pid_max;
        EXPECT_EQ(pid, c.status == VK_PID_TEXT_OK ? c.pid : -12345) << "\"" << c.text << "\"";
    }
}

TEST(PidText, PidMaxIsTheSystemsOwn)
{
    long expected = 0;
    std::ifstream("/proc/sys/kernel/pid_max") >> expected;
    ASSERT_GT(expected, 1);
    EXPECT_EQ(vk_pid_max(), expected);
}

// A child that waits until it is signalled or its pipe closes.
struct waiting_child {
    pid_t pid = -1;
    int hold[2] = {-1, -1};

    // in_own_group: the child moves to a process group of its own.
    explicit waiting_child(bool in_own_group = false)
    {
        if (pipe(hold) != 0)
            return;
        int ready[2];
        if (pipe(ready) != 0)
            return;
        pid = fork();
        if (pid == 0) {
            close(hold[1]);
            close(ready[0]);
            if (in_own_group)
                setpgid(0, 0);
            char c = 'r';
            if (write(ready[1], &c, 1) != 1)
                _exit(2);
            if (read(hold[0], &c, 1) < 0)
                _exit(3);
            _exit(0);
        }
        close(hold[0]);
        close(ready[1]);
        char c;
        if (pid < 0 || read(ready[0], &c, 1) != 1)
            pid = -1;
        close(ready[0]);
    }

    // How it ended: the signal that ended it, or 100 + its exit code.
    int finish()
    {
        close(hold[1]);
        int status = 0;
        if (waitpid(pid, &status, 0) != pid)
            return -1;
        return WIFSIGNALED(status) ? WTERMSIG(status) : 100 + WEXITSTATUS(status);
    }
};

TEST(SafeKill, SignalsOurChild)
{
    waiting_child child;
    ASSERT_GT(child.pid, 1);
    EXPECT_EQ(vk_mpm_safe_kill(child.pid, 0), VKR_SUCCESS);
    EXPECT_EQ(vk_mpm_safe_kill(child.pid, SIGTERM), VKR_SUCCESS);
    EXPECT_EQ(child.finish(), SIGTERM);
}

TEST(SafeKill, RefusesPidsThatReachMoreThanOneProcessOrInit)
{
    for (pid_t pid : {1, 0, -1, -2, INT_MIN}) {
        EXPECT_EQ(vk_mpm_safe_kill(pid, 0), EINVAL) << pid;
        EXPECT_EQ(vk_signal_process(pid, 0), EINVAL) << pid;
    }
}

TEST(SafeKill, RefusesWhatIsNotOurChild)
{
    EXPECT_EQ(vk_mpm_safe_kill(getpid(), 0), EINVAL);
    EXPECT_EQ(vk_mpm_safe_kill(getppid(), 0), EINVAL);

    // A grandchild shares our process group but is not ours.
    int report[2], release[2];
    ASSERT_EQ(pipe(report), 0);
    ASSERT_EQ(pipe(release), 0);
    const pid_t middle = fork();
    ASSERT_GE(middle, 0);
    if (middle == 0) {
        close(report[0]);
        close(release[1]);
        waiting_child grandchild;
        if (write(report[1], &grandchild.pid, sizeof grandchild.pid) != sizeof grandchild.pid)
            _exit(2);
        char c;
        if (read(release[0], &c, 1) < 0)
            _exit(3);
        _exit(grandchild.finish() == 100 ? 0 : 4);
    }
    close(report[1]);
    close(release[0]);
    pid_t grandchild = -1;
    ASSERT_EQ(read(report[0], &grandchild, sizeof grandchild),
              static_cast<ssize_t>(sizeof grandchild));
    close(report[0]);
    ASSERT_GT(grandchild, 1);
    EXPECT_EQ(getpgid(grandchild), getpgrp());
    EXPECT_EQ(vk_mpm_safe_kill(grandchild, 0), EINVAL);
    EXPECT_EQ(vk_mpm_safe_kill(middle, 0), VKR_SUCCESS);
    close(release[1]);
    int status = 0;
    ASSERT_EQ(waitpid(middle, &status, 0), middle);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(SafeKill, RefusesOurChildInAnotherProcessGroup)
{
    waiting_child child(true);
    ASSERT_GT(child.pid, 1);
    ASSERT_EQ(getpgid(child.pid), child.pid);
    EXPECT_EQ(vk_mpm_safe_kill(child.pid, SIGTERM), EINVAL);
    EXPECT_EQ(child.finish(), 100);
}

TEST(SafeKill, AReapedChildIsGone)
{
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0)
        _exit(0);
    ASSERT_EQ(waitpid(pid, nullptr, 0), pid);
    EXPECT_EQ(vk_mpm_safe_kill(pid, 0), ESRCH);
}

} // namespace
