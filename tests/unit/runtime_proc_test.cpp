// Processes, side processes, signals, shared objects and the random generator.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <grp.h>
#include <map>
#include <pwd.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include "vkr.h"

namespace {

using Clock = std::chrono::steady_clock;

// Tries pred about once a millisecond for up to 10 s. The first try comes before any sleep, so a
// condition that already holds costs no time. pred may run many times and has to bear that. On a
// timeout it returns false without recording a failure, so it also works in a forked child that
// reports through its exit code.
template <typename Pred>
bool eventually(Pred pred)
{
    auto deadline = Clock::now() + std::chrono::seconds(10);
    while (!pred()) {
        if (Clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Everything up to end of file; a pipe that stays open fails after 10 s
// instead of hanging the test.
std::string read_all(vkr_file *f)
{
    vkr_file_pipe_timeout_set(f, 10 * VKR_USEC_PER_SEC);
    std::string out;
    char buf[4096];
    for (;;) {
        // Goes in as the capacity and comes back as the number of bytes read, so it must be set
        // again in each round.
        size_t n = sizeof buf;
        vkr_status rv = vkr_file_read(f, buf, &n);
        // Appended before the status is looked at, so bytes that arrive together with the final
        // status are not lost.
        out.append(buf, n);
        if (rv == VKR_STATUS_EOF)
            return out;
        if (rv != VKR_SUCCESS) {
            // Records the failure without leaving the function by itself, so the caller still gets
            // the partial output for its own message.
            ADD_FAILURE() << "read failed with status " << rv;
            return out;
        }
    }
}

// All bytes from a raw descriptor until end of file.
std::string read_fd(int fd)
{
    std::string out;
    char buf[512];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        // A signal that interrupts the read is no end of input. Any other error is treated like
        // end of file and returns what has arrived so far.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return out;
        out.append(buf, static_cast<size_t>(n));
    }
}

// The runtime is set up once for the suite, the pool once per test. All tests share one process,
// so a child or a signal handler left behind by one would be met by the next.
class Proc : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ASSERT_EQ(vkr_initialize(), VKR_SUCCESS);
        // Shows which environment a child received: scripts print ${VKR_PROC_TEST_MARK-none},
        // which gives ours if the variable was passed on and none if it was not.
        setenv("VKR_PROC_TEST_MARK", "ours", 1);
    }
    static void TearDownTestSuite() { vkr_terminate(); }
    void SetUp() override { ASSERT_EQ(vkr_pool_create(&pool, nullptr), VKR_SUCCESS); }
    void TearDown() override
    {
        // After the pool is gone, waitpid must find no child at all. A result of 0 would mean one
        // is still running, a positive one that a finished child was never waited for.
        vkr_pool_destroy(pool);
        // Every test reaps what it started.
        EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1) << "a child was left behind";
    }

    // The -1 values mark steps that were not reached. When the start fails, run returns early and
    // wait, code and pid keep them.
    struct result {
        vkr_status create = -1;
        std::string out;
        vkr_status wait = -1;
        int code = -1;
        vkr_exit_why_e why{};
        pid_t pid = -1;
    };

    // Start with standard output piped and error checking on, read the
    // output, wait for the end.
    result run(vkr_cmdtype_e type, const char *prog, std::vector<const char *> args,
               const char *const *env = nullptr,
               const std::function<void(vkr_procattr *)> &setup = {})
    {
        result r;
        vkr_procattr *attr = nullptr;
        EXPECT_EQ(vkr_procattr_create(&attr, pool), VKR_SUCCESS);
        // The arguments are input, output and error in this order. With VKR_NO_PIPE the child
        // shares our own stream.
        EXPECT_EQ(vkr_procattr_io_set(attr, VKR_NO_PIPE, VKR_FULL_BLOCK_IO, VKR_NO_PIPE),
                  VKR_SUCCESS);
        EXPECT_EQ(vkr_procattr_cmdtype_set(attr, type), VKR_SUCCESS);
        // With error checking on, a failure inside the child, such as a program that cannot be
        // run, comes back as the status of vkr_proc_create.
        EXPECT_EQ(vkr_procattr_error_check_set(attr, 1), VKR_SUCCESS);
        // Called after the defaults, so a test can override them, for instance to turn error
        // checking off again.
        if (setup)
            setup(attr);
        // The argument vector must end in a null pointer. args was passed by value, so the
        // caller's list is not touched.
        args.push_back(nullptr);
        vkr_proc proc;
        r.create = vkr_proc_create(&proc, prog, args.data(), env, attr, pool);
        if (r.create != VKR_SUCCESS)
            return r;
        r.pid = proc.pid;
        // The output is read to its end before the wait. A child that writes more than a pipe
        // holds blocks until somebody reads, and would never exit if we waited first.
        if (proc.out)
            r.out = read_all(proc.out);
        r.wait = vkr_proc_wait(&proc, &r.code, &r.why, VKR_WAIT);
        return r;
    }

    // A child that lives until its standard input is closed.
    vkr_proc start_cat(vkr_pool *p)
    {
        vkr_procattr *attr = nullptr;
        EXPECT_EQ(vkr_procattr_create(&attr, p), VKR_SUCCESS);
        // Only the input is piped. Closing proc.in is how the tests let cat end normally, with
        // exit code 0.
        EXPECT_EQ(vkr_procattr_io_set(attr, VKR_FULL_BLOCK_IO, VKR_NO_PIPE, VKR_NO_PIPE),
                  VKR_SUCCESS);
        EXPECT_EQ(vkr_procattr_cmdtype_set(attr, VKR_PROGRAM_PATH), VKR_SUCCESS);
        const char *args[] = {"cat", nullptr};
        vkr_proc proc;
        EXPECT_EQ(vkr_proc_create(&proc, "cat", args, nullptr, attr, p), VKR_SUCCESS);
        return proc;
    }

    vkr_pool *pool = nullptr;
};

TEST_F(Proc, PipedOutputOfEcho)
{
    result r = run(VKR_PROGRAM_PATH, "echo", {"echo", "hello", "world"});
    ASSERT_EQ(r.create, VKR_SUCCESS);
    EXPECT_EQ(r.out, "hello world\n");
    // A completed wait answers VKR_STATUS_CHILD_DONE, not VKR_SUCCESS.
    EXPECT_EQ(r.wait, VKR_STATUS_CHILD_DONE);
    EXPECT_EQ(r.why, VKR_PROC_EXIT);
    EXPECT_EQ(r.code, 0);
}

TEST_F(Proc, CommandTypes)
{
    const char *given_env[] = {"GIVEN=given", nullptr};
    const char *only_env[] = {"ONLY=this", nullptr};
    // One row per case, run in order through run(). In "shell with ours" the given environment is
    // ignored: $GIVEN is empty and, being unquoted, vanishes, which leaves just ours. In
    // "arguments are not split" the x becomes $0, so "a b" arrives whole as $1 and $2 is empty,
    // giving a b| as output.
    struct {
        const char *name;
        vkr_cmdtype_e type;
        const char *prog;
        std::vector<const char *> args;
        const char *const *env;
        vkr_status create;
        std::string out;
    } cases[] = {
        // The shell joins the words; only the given environment.
        {"shell",
         VKR_SHELLCMD,
         "echo",
         {"echo", "${VKR_PROC_TEST_MARK-none}", "$GIVEN"},
         given_env,
         VKR_SUCCESS,
         "none given\n"},
        {"shell, program name only",
         VKR_SHELLCMD,
         "echo joined words",
         {},
         nullptr,
         VKR_SUCCESS,
         "joined words\n"},
        {"shell with ours",
         VKR_SHELLCMD_ENV,
         "echo",
         {"echo", "${VKR_PROC_TEST_MARK-none}", "$GIVEN"},
         given_env,
         VKR_SUCCESS,
         "ours\n"},
        {"program, given environment",
         VKR_PROGRAM,
         "/usr/bin/env",
         {"env"},
         only_env,
         VKR_SUCCESS,
         "ONLY=this\n"},
        {"program, no environment", VKR_PROGRAM, "/usr/bin/env", {"env"}, nullptr, VKR_SUCCESS, ""},
        {"program with ours",
         VKR_PROGRAM_ENV,
         "/bin/sh",
         {"sh", "-c", "echo ${VKR_PROC_TEST_MARK-none}"},
         only_env,
         VKR_SUCCESS,
         "ours\n"},
        {"arguments are not split",
         VKR_PROGRAM_ENV,
         "/bin/sh",
         {"sh", "-c", "echo \"$1|$2\"", "x", "a b"},
         nullptr,
         VKR_SUCCESS,
         "a b|\n"},
        {"searched on PATH",
         VKR_PROGRAM_PATH,
         "sh",
         {"sh", "-c", "echo ${VKR_PROC_TEST_MARK-none}"},
         nullptr,
         VKR_SUCCESS,
         "ours\n"},
        {"a program is not searched",
         VKR_PROGRAM,
         "sh",
         {"sh", "-c", "echo no"},
         nullptr,
         ENOENT,
         ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        result r = run(c.type, c.prog, c.args, c.env);
        ASSERT_EQ(r.create, c.create);
        EXPECT_EQ(r.out, c.out);
        // The row that must not be searched on PATH already fails in vkr_proc_create, so there is
        // no process whose end could be checked.
        if (c.create == VKR_SUCCESS) {
            EXPECT_EQ(r.wait, VKR_STATUS_CHILD_DONE);
            EXPECT_EQ(r.code, 0);
        }
    }
}

// The callback has no parameter for data of the test, so the descriptor reaches it through a
// global that the child inherits at the fork.
int errfn_fd = -1;
void report_child_error(vkr_pool *, vkr_status err, const char *description)
{
    // dprintf writes straight to the descriptor, so nothing is left in a stdio buffer when the
    // child ends. The number comes first so that atoi can read it back.
    dprintf(errfn_fd, "%d %s", err, description);
}

TEST_F(Proc, FailuresInTheChildAreReported)
{
    struct {
        const char *name;
        const char *prog;
        const char *dir;
        vkr_status expected;
        const char *mentioned;
    } cases[] = {
        {"missing program", "/no/such/program", nullptr, ENOENT, "/no/such/program"},
        {"missing directory", "/bin/true", "/no/such/dir", ENOENT, "/no/such/dir"},
        {"not executable", "/etc/passwd", nullptr, EACCES, "/etc/passwd"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        int fds[2];
        // Close-on-exec keeps the write end from surviving in a program that does start, which
        // would hold back end of file.
        ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
        errfn_fd = fds[1];
        result r = run(VKR_PROGRAM, c.prog, {c.prog}, nullptr, [&](vkr_procattr *attr) {
            EXPECT_EQ(vkr_procattr_child_errfn_set(attr, report_child_error), VKR_SUCCESS);
            if (c.dir) {
                EXPECT_EQ(vkr_procattr_dir_set(attr, c.dir), VKR_SUCCESS);
            }
        });
        // Our copy of the write end has to go before the read, or read_fd would never see end of
        // file.
        close(fds[1]);
        std::string seen = read_fd(fds[0]);
        close(fds[0]);
        EXPECT_EQ(r.create, c.expected);
        // atoi stops at the blank after the number, so the child's message must begin with the
        // same error that vkr_proc_create returned.
        EXPECT_EQ(atoi(seen.c_str()), c.expected) << seen;
        EXPECT_NE(seen.find(c.mentioned), std::string::npos) << seen;
    }

    // Without error checking the start succeeds and the exit tells.
    result r = run(VKR_PROGRAM, "/no/such/program", {"x"}, nullptr,
                   [](vkr_procattr *attr) { vkr_procattr_error_check_set(attr, 0); });
    ASSERT_EQ(r.create, VKR_SUCCESS);
    EXPECT_EQ(r.wait, VKR_STATUS_CHILD_DONE);
    EXPECT_EQ(r.why, VKR_PROC_EXIT);
    // Only a nonzero code is required; the exact value is left open.
    EXPECT_NE(r.code, 0);
}

// code has two meanings: the exit code after a normal end, the signal number after a signal. The
// shell ends itself through $$, so "kill -TERM $$" must give SIGTERM as the code.
TEST_F(Proc, ExitCodesAndSignalsDecoded)
{
    struct {
        const char *script;
        vkr_exit_why_e why;
        int code;
    } cases[] = {
        {"exit 0", VKR_PROC_EXIT, 0},
        {"exit 3", VKR_PROC_EXIT, 3},
        {"exit 255", VKR_PROC_EXIT, 255},
        {"kill -TERM $$", VKR_PROC_SIGNAL, SIGTERM},
        {"kill -KILL $$", VKR_PROC_SIGNAL, SIGKILL},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.script);
        result r = run(VKR_PROGRAM, "/bin/sh", {"sh", "-c", c.script});
        ASSERT_EQ(r.create, VKR_SUCCESS);
        EXPECT_EQ(r.wait, VKR_STATUS_CHILD_DONE);
        EXPECT_EQ(r.code, c.code);
        // Both predicates are compared in each row, so one that always answered yes would fail as
        // well.
        EXPECT_EQ(vkr_proc_check_exit(r.why), c.why == VKR_PROC_EXIT);
        EXPECT_EQ(vkr_proc_check_signaled(r.why), c.why == VKR_PROC_SIGNAL);
    }
}

TEST_F(Proc, StandardInputAndOutputPipes)
{
    vkr_procattr *attr = nullptr;
    ASSERT_EQ(vkr_procattr_create(&attr, pool), VKR_SUCCESS);
    ASSERT_EQ(vkr_procattr_io_set(attr, VKR_FULL_BLOCK_IO, VKR_FULL_BLOCK_IO, VKR_FULL_BLOCK_IO),
              VKR_SUCCESS);
    ASSERT_EQ(vkr_procattr_cmdtype_set(attr, VKR_PROGRAM_PATH), VKR_SUCCESS);
    // cat finishes only at the end of its input, so the line on standard error appears after
    // proc.in has been closed.
    const char *args[] = {"sh", "-c", "cat; echo oops >&2", nullptr};
    vkr_proc proc;
    ASSERT_EQ(vkr_proc_create(&proc, "sh", args, nullptr, attr, pool), VKR_SUCCESS);
    ASSERT_NE(proc.in, nullptr);
    ASSERT_NE(proc.out, nullptr);
    ASSERT_NE(proc.err, nullptr);
    size_t written = 0;
    ASSERT_EQ(vkr_file_write_full(proc.in, "through cat", 11, &written), VKR_SUCCESS);
    // Must come before the reads: cat would otherwise wait for more input, and read_all would give
    // up after 10 s.
    ASSERT_EQ(vkr_file_close(proc.in), VKR_SUCCESS);
    // Reading one stream to its end before the other works because the error output is one short
    // line that fits into the pipe. With much output on both, the child could block on the one not
    // being read.
    EXPECT_EQ(read_all(proc.out), "through cat");
    EXPECT_EQ(read_all(proc.err), "oops\n");
    int code = -1;
    vkr_exit_why_e why;
    EXPECT_EQ(vkr_proc_wait(&proc, &code, &why, VKR_WAIT), VKR_STATUS_CHILD_DONE);
    EXPECT_EQ(code, 0);
}

TEST_F(Proc, ExplicitChildFilesAreDuplicates)
{
    // The piped-log pattern: our own pipe as the child's input, our own
    // pipe as its output and error. The runtime closes its duplicates of
    // the child ends; we close the duplicate it gives back in proc->in.
    vkr_file *in_r, *in_w, *out_r, *out_w;
    ASSERT_EQ(vkr_file_pipe_create(&in_r, &in_w, pool), VKR_SUCCESS);
    ASSERT_EQ(vkr_file_pipe_create(&out_r, &out_w, pool), VKR_SUCCESS);
    vkr_procattr *attr = nullptr;
    ASSERT_EQ(vkr_procattr_create(&attr, pool), VKR_SUCCESS);
    // in_r goes to the child, and in_w is our side, a duplicate of which comes back as proc.in.
    // For the output no file of ours is named, so proc.out stays null.
    ASSERT_EQ(vkr_procattr_child_in_set(attr, in_r, in_w), VKR_SUCCESS);
    ASSERT_EQ(vkr_procattr_child_out_set(attr, out_w, nullptr), VKR_SUCCESS);
    ASSERT_EQ(vkr_procattr_child_err_set(attr, out_w, nullptr), VKR_SUCCESS);
    // Two null files are refused, and the earlier setting stays: the child's error text still
    // arrives through out_w below.
    EXPECT_EQ(vkr_procattr_child_err_set(attr, nullptr, nullptr), EINVAL);
    ASSERT_EQ(vkr_procattr_cmdtype_set(attr, VKR_SHELLCMD_ENV), VKR_SUCCESS);
    ASSERT_EQ(vkr_procattr_error_check_set(attr, 1), VKR_SUCCESS);
    // The shell runs the joined words, "cat; echo to-stderr >&2". The program name passed to
    // vkr_proc_create is not added to them.
    const char *args[] = {"cat;", "echo", "to-stderr", ">&2", nullptr};
    vkr_proc proc;
    ASSERT_EQ(vkr_proc_create(&proc, "cat", args, nullptr, attr, pool), VKR_SUCCESS);
    ASSERT_NE(proc.in, nullptr);
    EXPECT_EQ(proc.out, nullptr);
    vkr_os_file ours = -1, dup = -1;
    vkr_os_file_get(&ours, in_w);
    vkr_os_file_get(&dup, proc.in);
    // Different numbers show that proc.in is a descriptor of its own, so closing it leaves in_w
    // usable for the write that follows.
    EXPECT_NE(ours, dup);
    ASSERT_EQ(vkr_file_close(proc.in), VKR_SUCCESS);
    size_t written = 0;
    ASSERT_EQ(vkr_file_write_full(in_w, "log line\n", 9, &written), VKR_SUCCESS);
    // This was the last write end of the input, so cat now sees its end. out_w has to be closed
    // too, or our own copy would keep out_r from reaching end of file.
    ASSERT_EQ(vkr_file_close(in_w), VKR_SUCCESS);
    ASSERT_EQ(vkr_file_close(out_w), VKR_SUCCESS);
    // End of file comes only if no stray write end stayed open here.
    EXPECT_EQ(read_all(out_r), "log line\nto-stderr\n");
    int code = -1;
    vkr_exit_why_e why;
    EXPECT_EQ(vkr_proc_wait(&proc, &code, &why, VKR_WAIT), VKR_STATUS_CHILD_DONE);
    EXPECT_EQ(code, 0);
}

TEST_F(Proc, NoFileClosesTheStream)
{
    // The test and echo commands are built into the shell, so /proc/self is the shell itself and
    // not a helper with other descriptors.
    const char *script = "if [ -e /proc/self/fd/0 ]; then echo open; else echo closed; fi";
    result closed = run(VKR_PROGRAM, "/bin/sh", {"sh", "-c", script}, nullptr, [](vkr_procattr *a) {
        // Replaces only the input setting. The output pipe that run() asked for before stays in
        // force under VKR_NO_PIPE, as the text read from it shows.
        vkr_procattr_io_set(a, VKR_NO_FILE, VKR_NO_PIPE, VKR_NO_PIPE);
    });
    EXPECT_EQ(closed.out, "closed\n");
    // The counterpart without the change: the child gets our own standard input, so descriptor 0
    // must be open in the test process.
    result inherited = run(VKR_PROGRAM, "/bin/sh", {"sh", "-c", script});
    EXPECT_EQ(inherited.out, "open\n");
}

// The descriptor travels inside the data pointer itself, through intptr_t, so no storage has to
// stay alive until the cleanup runs.
vkr_status close_fd(void *data)
{
    close(static_cast<int>(reinterpret_cast<intptr_t>(data)));
    return VKR_SUCCESS;
}

TEST_F(Proc, ChildCleanupsRunBeforeExec)
{
    // Descriptors opened without close-on-exec: one with a child cleanup
    // that closes it, one without.
    int cleaned = open("/dev/null", O_RDONLY);
    int kept = open("/dev/null", O_RDONLY);
    ASSERT_GE(cleaned, 0);
    ASSERT_GE(kept, 0);
    void *key = reinterpret_cast<void *>(static_cast<intptr_t>(cleaned));
    // Only the child side is registered. The parent's descriptor stays open through every start in
    // the loop, so each child first inherits it and then closes its own copy.
    vkr_pool_cleanup_register(pool, key, vkr_pool_cleanup_null, close_fd);
    for (auto [fd, expected] : {std::pair{cleaned, "closed\n"}, std::pair{kept, "open\n"}}) {
        std::string script = "if [ -e /proc/self/fd/" + std::to_string(fd) +
                             " ]; then echo open; else echo closed; fi";
        // The program text is passed as a pointer into script, which lives until the end of this
        // round and so outlasts the call.
        result r = run(VKR_PROGRAM, "/bin/sh", {"sh", "-c", script.c_str()});
        EXPECT_EQ(r.out, expected) << "descriptor " << fd;
    }
    // The cleanup is found by its data and its plain function, which is the null one here. It has
    // to go before the descriptor is closed, since the number could then be given to another file.
    vkr_pool_cleanup_kill(pool, key, vkr_pool_cleanup_null);
    close(cleaned);
    close(kept);
}

TEST_F(Proc, DirectoryLimitsAndSession)
{
    result dir = run(VKR_PROGRAM, "/bin/sh", {"sh", "-c", "pwd"}, nullptr,
                     [](vkr_procattr *a) { vkr_procattr_dir_set(a, "/"); });
    EXPECT_EQ(dir.out, "/\n");

    result limit =
        run(VKR_PROGRAM, "/bin/sh", {"sh", "-c", "ulimit -n"}, nullptr, [](vkr_procattr *a) {
            // Soft and hard limit are both 64; ulimit -n prints the soft one.
            struct rlimit rl = {64, 64};
            EXPECT_EQ(vkr_procattr_limit_set(a, RLIMIT_NOFILE, &rl), VKR_SUCCESS);
            // A null limit is refused and leaves the one set just before in place, so the child
            // still prints 64.
            EXPECT_EQ(vkr_procattr_limit_set(a, RLIMIT_NOFILE, nullptr), EINVAL);
        });
    EXPECT_EQ(limit.out, "64\n");

    // A detached child leads a session of its own.
    const char *script = "read -r pid comm state ppid pgrp session rest < /proc/self/stat; "
                         "echo $session";
    // The sixth field of the stat line is the session id. A session leader's id equals its pid, so
    // the child has to print its own pid. read is built into the shell, so the line describes the
    // shell itself.
    result detached = run(VKR_PROGRAM, "/bin/sh", {"sh", "-c", script}, nullptr,
                          [](vkr_procattr *a) { vkr_procattr_detach_set(a, 1); });
    EXPECT_EQ(detached.out, std::to_string(detached.pid) + "\n");
    // Without detaching, the child stays in the session of the test process.
    result attached = run(VKR_PROGRAM, "/bin/sh", {"sh", "-c", script});
    EXPECT_EQ(attached.out, std::to_string(getsid(0)) + "\n");
}

TEST_F(Proc, UserAndGroup)
{
    vkr_procattr *attr = nullptr;
    ASSERT_EQ(vkr_procattr_create(&attr, pool), VKR_SUCCESS);
    // Names are looked up when the attribute is set, so an unknown one is reported before any
    // process is started.
    EXPECT_EQ(vkr_procattr_user_set(attr, "no-such-user-here", nullptr), ENOENT);
    EXPECT_EQ(vkr_procattr_group_set(attr, "no-such-group-here"), ENOENT);
    if (geteuid() != 0)
        GTEST_SKIP() << "changing identity needs root";
    struct passwd *pw = getpwnam("nobody");
    struct group *gr = getgrnam("nogroup");
    if (!pw || !gr)
        GTEST_SKIP() << "no nobody/nogroup here";
    // The ids are copied out at once, because getpwnam and getgrnam may return storage that later
    // lookups overwrite.
    uid_t uid = pw->pw_uid;
    gid_t user_gid = pw->pw_gid;
    gid_t group_gid = gr->gr_gid;
    // Setting a user also switches to that user's primary group.
    result as_user = run(VKR_PROGRAM, "/bin/sh", {"sh", "-c", "id -u; id -g"}, nullptr,
                         [](vkr_procattr *a) { vkr_procattr_user_set(a, "nobody", nullptr); });
    EXPECT_EQ(as_user.out, std::to_string(uid) + "\n" + std::to_string(user_gid) + "\n");
    // Setting only a group leaves the user alone, so the child still reports uid 0.
    result as_group = run(VKR_PROGRAM, "/bin/sh", {"sh", "-c", "id -u; id -g"}, nullptr,
                          [](vkr_procattr *a) { vkr_procattr_group_set(a, "nogroup"); });
    EXPECT_EQ(as_group.out, "0\n" + std::to_string(group_gid) + "\n");
}

TEST_F(Proc, WaitAllReapsAnyChild)
{
    std::map<pid_t, int> started;
    for (const char *script : {"exit 5", "exit 6"}) {
        vkr_procattr *attr = nullptr;
        ASSERT_EQ(vkr_procattr_create(&attr, pool), VKR_SUCCESS);
        const char *args[] = {"sh", "-c", script, nullptr};
        vkr_proc proc;
        ASSERT_EQ(vkr_proc_create(&proc, "/bin/sh", args, nullptr, attr, pool), VKR_SUCCESS);
        // Index 5 is the digit in the script: "exit 5" gives '5' - '0', which is 5.
        started[proc.pid] = script[5] - '0';
    }
    std::map<pid_t, int> reaped;
    for (int i = 0; i < 2; ++i) {
        vkr_proc any;
        int code = -1;
        vkr_exit_why_e why;
        // Either child may end first, so the codes are collected by pid and the two maps are
        // compared only afterwards.
        ASSERT_EQ(vkr_proc_wait_all_procs(&any, &code, &why, VKR_WAIT, pool),
                  VKR_STATUS_CHILD_DONE);
        EXPECT_EQ(why, VKR_PROC_EXIT);
        reaped[any.pid] = code;
    }
    EXPECT_EQ(reaped, started);
    vkr_proc none;
    // With no child left the answer is ECHILD, not "not done". The code and reason pointers may be
    // null.
    EXPECT_EQ(vkr_proc_wait_all_procs(&none, nullptr, nullptr, VKR_NOWAIT, pool), ECHILD);
}

TEST_F(Proc, NowaitOnARunningChild)
{
    vkr_proc proc = start_cat(pool);
    // cat cannot end while proc.in is open, so "not done" is certain here and does not depend on
    // timing.
    EXPECT_EQ(vkr_proc_wait(&proc, nullptr, nullptr, VKR_NOWAIT), VKR_STATUS_CHILD_NOT_DONE);
    vkr_proc any;
    EXPECT_EQ(vkr_proc_wait_all_procs(&any, nullptr, nullptr, VKR_NOWAIT, pool),
              VKR_STATUS_CHILD_NOT_DONE);
    // Signal 0 delivers nothing and only checks that the process exists.
    EXPECT_EQ(vkr_proc_kill(&proc, 0), VKR_SUCCESS);
    ASSERT_EQ(vkr_file_close(proc.in), VKR_SUCCESS);
    int code = -1;
    vkr_exit_why_e why;
    EXPECT_EQ(vkr_proc_wait(&proc, &code, &why, VKR_WAIT), VKR_STATUS_CHILD_DONE);
    EXPECT_EQ(code, 0);

    // Gone, and never a stand-in for "any child" or "the process group".
    EXPECT_EQ(vkr_proc_wait(&proc, nullptr, nullptr, VKR_NOWAIT), ECHILD);
    EXPECT_EQ(vkr_proc_kill(&proc, SIGTERM), ESRCH);
    // Given to kill, 0 means our own process group and -1 every process we may signal. Both pids
    // must be turned away, and the check uses signal 0 so that nothing is hit if one is not.
    for (pid_t bad : {0, -1}) {
        vkr_proc p{};
        p.pid = bad;
        EXPECT_EQ(vkr_proc_wait(&p, nullptr, nullptr, VKR_NOWAIT), ECHILD);
        EXPECT_EQ(vkr_proc_kill(&p, 0), ESRCH);
    }
}

TEST_F(Proc, ForkReportsSides)
{
    vkr_proc proc;
    // Returns in both processes. The child finds its own pid in proc and must leave through _exit,
    // as returning would run the remaining tests a second time. 21 differs from the 1 used for a
    // mismatch and from an ordinary 0.
    vkr_status rv = vkr_proc_fork(&proc, pool);
    if (rv == VKR_STATUS_IN_CHILD)
        _exit(proc.pid == getpid() ? 21 : 1);
    ASSERT_EQ(rv, VKR_STATUS_IN_PARENT);
    int code = -1;
    vkr_exit_why_e why;
    ASSERT_EQ(vkr_proc_wait(&proc, &code, &why, VKR_WAIT), VKR_STATUS_CHILD_DONE);
    EXPECT_EQ(code, 21);
}

TEST_F(Proc, DetachFromTheTerminal)
{
    // Both modes must leave the reporting process as leader of its own session with the standard
    // streams on /dev/null. They differ in who reports: the forked child, or a further child of
    // it.
    for (int mode : {VKR_PROC_DETACH_FOREGROUND, VKR_PROC_DETACH_DAEMONIZE}) {
        SCOPED_TRACE(mode);
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        vkr_proc proc;
        vkr_status rv = vkr_proc_fork(&proc, pool);
        if (rv == VKR_STATUS_IN_CHILD) {
            close(fds[0]);
            // What follows runs in the process that remains after detaching. In daemon mode this
            // is a new process, whose parent has already gone on to exit.
            vkr_status d = vkr_proc_detach(mode);
            char links[3][64] = {};
            for (int i = 0; i < 3; ++i) {
                char path[32];
                snprintf(path, sizeof path, "/proc/self/fd/%d", i);
                // readlink does not terminate its result. The array is zeroed and one byte is held
                // back, so the text ends properly.
                ssize_t n = readlink(path, links[i], sizeof links[i] - 1);
                if (n < 0)
                    links[i][0] = '\0';
            }
            // The report goes through the pipe because the standard streams now lead to /dev/null
            // and the test cannot wait for a daemon, which is not its child.
            dprintf(fds[1], "%d %ld %ld %s %s %s", d, static_cast<long>(getpid()),
                    static_cast<long>(getsid(0)), links[0], links[1], links[2]);
            _exit(0);
        }
        ASSERT_EQ(rv, VKR_STATUS_IN_PARENT);
        close(fds[1]);
        int code = -1;
        vkr_exit_why_e why;
        // Waits for the direct child only. In daemon mode the reporter may still be running, and
        // it is the read up to end of file that waits for its line.
        ASSERT_EQ(vkr_proc_wait(&proc, &code, &why, VKR_WAIT), VKR_STATUS_CHILD_DONE);
        EXPECT_EQ(code, 0);
        std::string report = read_fd(fds[0]);
        close(fds[0]);
        int status = -1;
        long pid = 0, sid = 0;
        char l0[64] = {}, l1[64] = {}, l2[64] = {};
        // The widths of 63 leave room for the terminator in the 64-byte arrays. An empty link
        // would yield fewer than six fields and stop the test here, with the report shown.
        ASSERT_EQ(
            sscanf(report.c_str(), "%d %ld %ld %63s %63s %63s", &status, &pid, &sid, l0, l1, l2), 6)
            << report;
        EXPECT_EQ(status, VKR_SUCCESS);
        EXPECT_EQ(pid, sid) << "a session of its own";
        EXPECT_STREQ(l0, "/dev/null");
        EXPECT_STREQ(l1, "/dev/null");
        EXPECT_STREQ(l2, "/dev/null");
        if (mode == VKR_PROC_DETACH_DAEMONIZE)
            EXPECT_NE(pid, proc.pid) << "the daemon is a further child";
        else
            EXPECT_EQ(pid, proc.pid);
    }
}

/* ---- side processes ---- */

struct oc_log {
    std::vector<std::pair<int, int>> calls; // reason, status
    // Lets a test remove a registration from within its own callback.
    bool unregister_on_death = false;
};

// data is both the log and the key of the registration. The call is recorded before unregistering,
// because unregistering leads to another call; this way the death stands ahead of the unregister
// entry.
void record_oc(int reason, void *data, int status)
{
    auto *log = static_cast<oc_log *>(data);
    log->calls.emplace_back(reason, status);
    if (reason == VKR_OC_REASON_DEATH && log->unregister_on_death)
        vkr_proc_other_child_unregister(data);
}

TEST_F(Proc, SideProcessDeathThenUnregisterOnClear)
{
    vkr_pool *sub = nullptr;
    ASSERT_EQ(vkr_pool_create(&sub, pool), VKR_SUCCESS);
    vkr_proc proc = start_cat(pool);
    oc_log log;
    // The registration belongs to sub while the child belongs to pool, so clearing sub later ends
    // the watching and nothing else.
    vkr_proc_other_child_register(&proc, record_oc, &log, nullptr, sub);
    vkr_proc_other_child_refresh_all(VKR_OC_REASON_RUNNING);
    ASSERT_EQ(log.calls.size(), 1u);
    EXPECT_EQ(log.calls[0].first, VKR_OC_REASON_RUNNING);

    ASSERT_EQ(vkr_proc_kill(&proc, SIGKILL), VKR_SUCCESS);
    // The signal takes effect after a short while. Each refresh before that adds another running
    // entry, so the checks look at the last entry and at the size, not at a fixed count.
    ASSERT_TRUE(eventually([&] {
        vkr_proc_other_child_refresh_all(VKR_OC_REASON_RUNNING);
        return log.calls.back().first == VKR_OC_REASON_DEATH;
    }));
    // This is the raw wait status, not a decoded code, and needs the W macros.
    int status = log.calls.back().second;
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    size_t seen = log.calls.size();
    vkr_proc_other_child_refresh_all(VKR_OC_REASON_RESTART);
    EXPECT_EQ(log.calls.size(), seen) << "a death is told once";

    // The pool's cleanup still announces the unregistering after a death has been told. Destroying
    // the emptied pool then adds no further call.
    vkr_pool_clear(sub);
    ASSERT_EQ(log.calls.size(), seen + 1);
    EXPECT_EQ(log.calls.back().first, VKR_OC_REASON_UNREGISTER);
    vkr_pool_destroy(sub);
    EXPECT_EQ(log.calls.size(), seen + 1);
}

TEST_F(Proc, SideProcessReasons)
{
    oc_log log, other_log;
    vkr_pool *sub = nullptr;
    ASSERT_EQ(vkr_pool_create(&sub, pool), VKR_SUCCESS);
    // Destroying sub calls back into the logs. The guard is declared after them and is therefore
    // destroyed first, also when an ASSERT leaves the test early.
    struct sub_guard {
        vkr_pool *p;
        ~sub_guard() { vkr_pool_destroy(p); }
    } guard{sub};
    vkr_proc proc = start_cat(pool);
    vkr_file *r, *w;
    ASSERT_EQ(vkr_file_pipe_create(&r, &w, pool), VKR_SUCCESS);
    vkr_proc_other_child_register(&proc, record_oc, &log, w, sub);

    vkr_proc_other_child_refresh_all(VKR_OC_REASON_RESTART);
    ASSERT_FALSE(log.calls.empty());
    EXPECT_EQ(log.calls.back().first, VKR_OC_REASON_RESTART) << "passed on while all is well";
    // With the only reading end closed, nothing can be written to w any more, so the next refresh
    // reports this instead of the reason it was given.
    ASSERT_EQ(vkr_file_close(r), VKR_SUCCESS);
    vkr_proc_other_child_refresh_all(VKR_OC_REASON_RUNNING);
    EXPECT_EQ(log.calls.back().first, VKR_OC_REASON_UNWRITABLE);

    // The owner reaped it and tells; then it is no longer watched.
    ASSERT_EQ(vkr_file_close(proc.in), VKR_SUCCESS);
    int code;
    vkr_exit_why_e why;
    ASSERT_EQ(vkr_proc_wait(&proc, &code, &why, VKR_WAIT), VKR_STATUS_CHILD_DONE);
    // The 7 is an arbitrary status that must reach the callback unchanged.
    EXPECT_EQ(vkr_proc_other_child_alert(&proc, VKR_OC_REASON_DEATH, 7), VKR_SUCCESS);
    EXPECT_EQ(log.calls.back(), std::make_pair(VKR_OC_REASON_DEATH, 7));
    // The death removed the entry, so the same process is no longer found.
    EXPECT_EQ(vkr_proc_other_child_alert(&proc, VKR_OC_REASON_DEATH, 7), VKR_STATUS_NOT_FOUND);
    vkr_proc stranger{};
    // A live process that was never registered: being alive is not enough to be found.
    stranger.pid = getpid();
    EXPECT_EQ(vkr_proc_other_child_alert(&stranger, VKR_OC_REASON_DEATH, 0), VKR_STATUS_NOT_FOUND);

    // Reaped by somebody else without a word: lost.
    vkr_proc other = start_cat(pool);
    vkr_proc_other_child_register(&other, record_oc, &other_log, nullptr, sub);
    ASSERT_EQ(vkr_file_close(other.in), VKR_SUCCESS);
    ASSERT_EQ(vkr_proc_wait(&other, &code, &why, VKR_WAIT), VKR_STATUS_CHILD_DONE);
    // The child has already been waited for, so the refresh can no longer learn how it ended and
    // says lost instead of death.
    vkr_proc_other_child_refresh_all(VKR_OC_REASON_RUNNING);
    ASSERT_FALSE(other_log.calls.empty());
    EXPECT_EQ(other_log.calls.back().first, VKR_OC_REASON_LOST);
}

TEST_F(Proc, SideProcessCallbackMayUnregister)
{
    oc_log log, second;
    vkr_proc proc = start_cat(pool);
    // The callback reads the flag during the alert below, so it has to be set before that.
    log.unregister_on_death = true;
    vkr_proc_other_child_register(&proc, record_oc, &log, nullptr, pool);
    ASSERT_EQ(vkr_file_close(proc.in), VKR_SUCCESS);
    int code;
    vkr_exit_why_e why;
    ASSERT_EQ(vkr_proc_wait(&proc, &code, &why, VKR_WAIT), VKR_STATUS_CHILD_DONE);
    ASSERT_EQ(vkr_proc_other_child_alert(&proc, VKR_OC_REASON_DEATH, 0), VKR_SUCCESS);
    // The unregister call comes from inside the death callback and carries -1, as there is no wait
    // status to pass on.
    std::vector<std::pair<int, int>> expected = {{VKR_OC_REASON_DEATH, 0},
                                                 {VKR_OC_REASON_UNREGISTER, -1}};
    EXPECT_EQ(log.calls, expected);

    // An explicit unregister tells once; the pool then has nothing to say.
    vkr_proc_other_child_register(&proc, record_oc, &second, nullptr, pool);
    vkr_proc_other_child_unregister(&second);
    vkr_proc_other_child_unregister(&second);
    ASSERT_EQ(second.calls.size(), 1u);
    EXPECT_EQ(second.calls[0].first, VKR_OC_REASON_UNREGISTER);
}

/* ---- signals ---- */

std::atomic<int> handled{0};
// Runs as a real signal handler, so it is kept to a single atomic increment.
void count_signal(int) { ++handled; }
// Does nothing; it is there so that the tests have a second handler with a different address.
void other_handler(int) {}

TEST_F(Proc, SignalHandlersAndRestart)
{
    // The handler in force before is returned, as signal() does. The test therefore relies on
    // SIGUSR1 having its default action at the start, which is why every test that changes it puts
    // it back.
    EXPECT_EQ(vkr_signal(SIGUSR1, count_signal), SIG_DFL);
    struct sigaction now {};
    ASSERT_EQ(sigaction(SIGUSR1, nullptr, &now), 0);
    EXPECT_EQ(now.sa_handler, count_signal);
    EXPECT_TRUE(now.sa_flags & SA_RESTART);

    // The last argument chooses whether interrupted system calls are restarted; 0 has to clear the
    // flag that the plain vkr_signal has set.
    EXPECT_EQ(vkr_signal_ex(SIGUSR1, other_handler, 0), count_signal);
    ASSERT_EQ(sigaction(SIGUSR1, nullptr, &now), 0);
    EXPECT_EQ(now.sa_handler, other_handler);
    EXPECT_FALSE(now.sa_flags & SA_RESTART);

    EXPECT_EQ(vkr_signal_ex(SIGUSR1, SIG_DFL, 1), other_handler);
    EXPECT_EQ(vkr_signal(0, count_signal), SIG_ERR);
    // SIGKILL cannot be caught, and 0 is no signal; both give SIG_ERR.
    EXPECT_EQ(vkr_signal(SIGKILL, count_signal), SIG_ERR);
}

TEST_F(Proc, SignalDescriptions)
{
    for (int sig : {SIGHUP, SIGTERM, SIGSEGV, SIGUSR1}) {
        // Copied into a string, since strsignal may reuse its buffer on the next call.
        std::string expected = strsignal(sig);
        EXPECT_EQ(vkr_signal_description_get(sig), expected);
    }
    // Numbers that name no signal must still give some text. Its wording is left open.
    for (int sig : {0, -3, 100000})
        EXPECT_GT(strlen(vkr_signal_description_get(sig)), 0u) << sig;
}

TEST_F(Proc, BlockedSignalWaitsForUnblock)
{
    handled = 0;
    vkr_signal(SIGUSR1, count_signal);
    ASSERT_EQ(vkr_signal_block(SIGUSR1), VKR_SUCCESS);
    // raise sends to the calling thread, whose mask now blocks the signal, so it stays pending and
    // the handler does not run yet.
    raise(SIGUSR1);
    sigset_t pending;
    sigpending(&pending);
    EXPECT_TRUE(sigismember(&pending, SIGUSR1));
    EXPECT_EQ(handled.load(), 0);
    ASSERT_EQ(vkr_signal_unblock(SIGUSR1), VKR_SUCCESS);
    // No wait is needed: a pending signal is delivered before the call that unblocks it returns.
    EXPECT_EQ(handled.load(), 1);
    EXPECT_EQ(vkr_signal_block(1000), EINVAL);
    vkr_signal(SIGUSR1, SIG_DFL);
}

std::atomic<int> thread_seen{0};
// Sets one bit per signal number: SIGHUP is 1 and sets the bit with value 2. The return value
// tells vkr_signal_thread whether to stop, which happens at SIGHUP only.
int note_until_hup(int sig)
{
    thread_seen |= 1 << sig;
    return sig == SIGHUP;
}

TEST_F(Proc, SignalThreadReceivesTheBlockedSignals)
{
    // In a child, since the mask is process-wide state we do not want to keep.
    vkr_proc proc;
    vkr_status rv = vkr_proc_fork(&proc, pool);
    if (rv == VKR_STATUS_IN_CHILD) {
        // Failed checks in the child cannot reach the parent's test result, so each step that can
        // fail has an exit code of its own, from 2 to 6.
        if (vkr_setup_signal_thread() != VKR_SUCCESS)
            _exit(2);
        sigset_t mask;
        // A null new set changes nothing and only reads the current mask.
        pthread_sigmask(SIG_SETMASK, nullptr, &mask);
        for (int sig : {SIGTERM, SIGHUP, SIGUSR2, SIGINT, SIGCHLD})
            if (!sigismember(&mask, sig))
                _exit(3);
        // These signals are raised by faults of the running thread itself and must stay
        // deliverable.
        for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT})
            if (sigismember(&mask, sig))
                _exit(4);
        vkr_status thread_rv = -1;
        // The thread inherits the blocked mask, so signals sent to the process stay pending until
        // vkr_signal_thread takes them.
        std::thread waiter([&] { thread_rv = vkr_signal_thread(note_until_hup); });
        kill(getpid(), SIGUSR2);
        // SIGHUP is sent only once SIGUSR2 has been seen. If both were pending together, SIGHUP
        // could be taken first and end the thread before the other was noted.
        if (!eventually([] { return (thread_seen.load() & (1 << SIGUSR2)) != 0; }))
            _exit(5);
        kill(getpid(), SIGHUP);
        waiter.join();
        // Exact equality: both signals must have arrived and no others.
        _exit(thread_rv == VKR_SUCCESS && thread_seen == ((1 << SIGUSR2) | (1 << SIGHUP)) ? 0 : 6);
    }
    ASSERT_EQ(rv, VKR_STATUS_IN_PARENT);
    int code = -1;
    vkr_exit_why_e why;
    ASSERT_EQ(vkr_proc_wait(&proc, &code, &why, VKR_WAIT), VKR_STATUS_CHILD_DONE);
    EXPECT_EQ(why, VKR_PROC_EXIT);
    EXPECT_EQ(code, 0);
}

/* ---- shared objects ---- */

TEST_F(Proc, SharedObjects)
{
    vkr_dso_handle *h = nullptr;
    ASSERT_EQ(vkr_dso_load(&h, "libm.so.6", pool), VKR_SUCCESS);
    vkr_dso_handle_sym sym = nullptr;
    ASSERT_EQ(vkr_dso_sym(&sym, h, "cos"), VKR_SUCCESS);
    // A looked-up symbol has no type, so the cast has to match the real signature of cos.
    auto cosine = reinterpret_cast<double (*)(double)>(sym);
    EXPECT_DOUBLE_EQ(cosine(0.0), 1.0);
    EXPECT_DOUBLE_EQ(cosine(M_PI), -1.0);

    char buf[256];
    EXPECT_EQ(vkr_dso_sym(&sym, h, "no_such_symbol_in_libm"), VKR_STATUS_NOT_FOUND);
    // sym held the address of cos before, so the null shows that a failed lookup clears it.
    EXPECT_EQ(sym, nullptr);
    EXPECT_NE(std::string(vkr_dso_error(h, buf, sizeof buf)).find("no_such_symbol_in_libm"),
              std::string::npos)
        << buf;
    // A short buffer gets a terminated prefix.
    char small[8];
    // The message is longer than the buffer, so 7 characters and the terminator fill all 8 bytes.
    EXPECT_EQ(strlen(vkr_dso_error(h, small, sizeof small)), sizeof small - 1);
    EXPECT_EQ(vkr_dso_unload(h), VKR_SUCCESS);
    // Unloading a second time is accepted and reports success again.
    EXPECT_EQ(vkr_dso_unload(h), VKR_SUCCESS);

    vkr_dso_handle *missing = nullptr;
    EXPECT_EQ(vkr_dso_load(&missing, "/no/such/library.so", pool), VKR_STATUS_DSO_OPEN);
    // A failed load still hands out a handle, which is needed to ask for the error text. Looking
    // up a symbol through it is refused.
    ASSERT_NE(missing, nullptr);
    EXPECT_NE(std::string(vkr_dso_error(missing, buf, sizeof buf)).find("/no/such/library.so"),
              std::string::npos)
        << buf;
    EXPECT_EQ(vkr_dso_sym(&sym, missing, "cos"), EINVAL);
}

/* ---- random generator ---- */

std::string draw(vkr_random *g, size_t n, bool secure = true)
{
    std::string s(n, '\0');
    // The bytes go straight into the string, which already has its full length. On failure the
    // problem is recorded and the string returned all the same.
    vkr_status rv = secure ? vkr_random_secure_bytes(g, s.data(), n)
                           : vkr_random_insecure_bytes(g, s.data(), n);
    EXPECT_EQ(rv, VKR_SUCCESS);
    return s;
}

TEST_F(Proc, RandomNeedsEntropyFirst)
{
    vkr_random *g = vkr_random_standard_new(pool);
    unsigned char chunk[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    char out[16];
    // Three chunks of 8 make 24 bytes, still too few for secure output. The fourth, after the
    // loop, brings 32 and opens it.
    for (int i = 0; i < 3; ++i) {
        vkr_random_add_entropy(g, chunk, sizeof chunk);
        EXPECT_EQ(vkr_random_secure_ready(g), VKR_STATUS_NO_ENTROPY);
        EXPECT_EQ(vkr_random_secure_bytes(g, out, sizeof out), VKR_STATUS_NO_ENTROPY);
    }
    EXPECT_EQ(draw(g, 16, false).size(), 16u) << "insecure bytes need no seeding";
    vkr_random_add_entropy(g, chunk, sizeof chunk);
    EXPECT_EQ(vkr_random_secure_ready(g), VKR_SUCCESS);
    std::string a = draw(g, 32), b = draw(g, 32);
    EXPECT_NE(a, b);
}

TEST_F(Proc, RandomStreamFollowsTheEntropy)
{
    // Adds 32 bytes in one call, enough for secure output, so that two generators differ only in
    // the fill byte.
    auto seeded = [&](unsigned char fill) {
        vkr_random *g = vkr_random_standard_new(pool);
        unsigned char seed[32];
        memset(seed, fill, sizeof seed);
        vkr_random_add_entropy(g, seed, sizeof seed);
        return g;
    };
    vkr_random *a = seeded(7), *b = seeded(7), *c = seeded(8);
    // 3 MiB from one generator and 1 KiB from its twin: the start of the stream must not depend on
    // how much is requested.
    std::string big = draw(a, 3 << 20);
    std::string small = draw(b, 1 << 10);
    EXPECT_EQ(big.substr(0, small.size()), small) << "same entropy, same stream";
    EXPECT_NE(draw(c, 1 << 10), small);
    // The twins have drawn very different amounts in one call each and still agree, so the next
    // state depends on the number of draws and not on their size.
    EXPECT_EQ(draw(a, 64), draw(b, 64)) << "and the same after each draw";
}

std::string hex(const std::string &bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    // Taken as unsigned char, so that a byte above 127 does not become a negative index. 0xa3
    // splits into 10 and 3 and gives "a3".
    for (unsigned char ch : bytes) {
        out += digits[ch >> 4];
        out += digits[ch & 15];
    }
    return out;
}

// Collects raw bytes by count, so zero bytes in binary output survive. If the command cannot be
// started the result is empty, which the caller notices by its size.
std::string command_output(const std::string &cmd)
{
    std::string out;
    FILE *f = popen(cmd.c_str(), "r");
    if (!f)
        return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        out.append(buf, n);
    EXPECT_EQ(pclose(f), 0) << cmd;
    return out;
}

TEST_F(Proc, RandomIsChaCha20UnderTheHashedSeed)
{
    if (system("openssl version >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "no openssl command";
    // The key is SHA-256(previous key || "entropy\0" || entropy), starting
    // from a zero key; a draw takes the first 32 bytes of the ChaCha20
    // stream (zero nonce) as the next key and returns the bytes after them.
    std::string seed;
    for (int i = 0; i < 32; ++i)
        seed += static_cast<char>(i);
    char dir[] = "/tmp/vkr_random_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string input = std::string(dir) + "/key_input";
    {
        FILE *f = fopen(input.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        // The explicit length 8 takes in the zero byte after the word; without it the string would
        // stop at 7. The input is 32 + 8 + 32 = 72 bytes.
        std::string bytes = std::string(32, '\0') + std::string("entropy", 8) + seed;
        fwrite(bytes.data(), 1, bytes.size(), f);
        fclose(f);
    }
    std::string key = command_output("openssl dgst -sha256 -binary " + input);
    ASSERT_EQ(key.size(), 32u);
    // Encrypting zeros returns the key stream itself, as the cipher combines stream and input by
    // exclusive or. The 32 hex digits of the iv stand for 16 bytes.
    auto stream = [&](const std::string &k, size_t n) {
        return command_output("head -c " + std::to_string(n) +
                              " /dev/zero | openssl enc -chacha20 -K " + hex(k) + " -iv " +
                              std::string(32, '0'));
    };
    // 80 bytes: the first 32 become the key for the next draw, the other 48 are what the first
    // draw of 48 must return. The second stream repeats this with that key for a draw of 16.
    std::string first = stream(key, 32 + 48);
    std::string second = stream(first.substr(0, 32), 32 + 16);
    unlink(input.c_str());
    rmdir(dir);

    vkr_random *g = vkr_random_standard_new(pool);
    vkr_random_add_entropy(g, seed.data(), seed.size());
    EXPECT_EQ(hex(draw(g, 48)), hex(first.substr(32)));
    EXPECT_EQ(hex(draw(g, 16)), hex(second.substr(32)));
}

TEST_F(Proc, RandomDiffersAfterFork)
{
    vkr_random *g = vkr_random_standard_new(pool);
    unsigned char seed[32] = {42};
    vkr_random_add_entropy(g, seed, sizeof seed);
    std::vector<std::string> from_children;
    // Two children mix in their pid and the third does not, so it serves as the comparison.
    for (bool mix_pid : {true, true, false}) {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        vkr_proc proc;
        vkr_status rv = vkr_proc_fork(&proc, pool);
        if (rv == VKR_STATUS_IN_CHILD) {
            if (mix_pid)
                vkr_random_after_fork(g, getpid());
            char out[16];
            vkr_random_secure_bytes(g, out, sizeof out);
            // The child reports through its exit code whether all 16 bytes were written, since it
            // must not go on as a test.
            ssize_t n = write(fds[1], out, sizeof out);
            _exit(n == sizeof out ? 0 : 1);
        }
        ASSERT_EQ(rv, VKR_STATUS_IN_PARENT);
        // Closed before reading, so that read_fd ends once the child has exited.
        close(fds[1]);
        from_children.push_back(read_fd(fds[0]));
        close(fds[0]);
        int code = -1;
        vkr_exit_why_e why;
        ASSERT_EQ(vkr_proc_wait(&proc, &code, &why, VKR_WAIT), VKR_STATUS_CHILD_DONE);
        EXPECT_EQ(code, 0);
    }
    // The parent draws only now. The children worked on copies of the generator made by the fork,
    // so the parent's is still in the state in which each child started.
    std::string ours = draw(g, 16);
    EXPECT_NE(from_children[0], from_children[1]);
    EXPECT_NE(from_children[0], ours);
    EXPECT_NE(from_children[1], ours);
    // Without the pid a child repeats its parent: the reason for the call.
    EXPECT_EQ(from_children[2], ours);
}

} // namespace
