// Whom the server signals: the pids from shared memory that
// vk_mpm_safe_kill accepts (only our own children in our own process
// group), and no pid below 2 at all. The refusals are checked with signal
// 0, so that a fault cannot hurt the processes it would reach.
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

#include "vk_mpm.h"

namespace {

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
    ASSERT_EQ(read(report[0], &grandchild, sizeof grandchild), static_cast<ssize_t>(sizeof grandchild));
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
