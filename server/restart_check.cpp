// The check of a new configuration generation before a restart.
//
// A restart throws the running generation away before it reads the new
// one, so a configuration that no longer reads, or a log that can no longer
// be opened, used to end the server. The parent therefore first runs the
// server program again as a checker: the same command line with -t, and
// VK_RESTART_CHECK_ENV in its environment so that it also opens the logs.
// A fresh process reads the configuration exactly as the first pass of a
// start does; a mere fork of the parent would carry the running
// generation's modules, definitions and slot counts into the new reading,
// and clearing its configuration pool there would run cleanups that reach
// the live server (log programs killed, shared memory and files removed).
//
// The checker's standard output and error come back through a pipe. Its
// words are logged only when it fails; on success the restart itself says
// them again.
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "vk_hooks.h"
#include "vk_log.h"
#include "vk_main.h"

extern char **environ;

VK_LOG_USE_MODULE(core);

namespace {

// More than any configuration's messages; the rest is read and dropped so
// that the checker never blocks on a full pipe.
constexpr size_t most_output = 32 * 1024;
constexpr const char self[] = "/proc/self/exe";
constexpr const char check_env[] = VK_RESTART_CHECK_ENV "=1";

struct outcome {
    bool started = false;
    int start_error = 0;
    bool timed_out = false;
    int status = 0; // as waitpid gives it
    std::string output;
    bool output_cut = false;
};

[[noreturn]] void exec_checker(const char *const *argv, char *const *envp, int out)
{
    // Out of the way of the standard streams it is copied onto.
    if (out <= STDERR_FILENO)
        out = fcntl(out, F_DUPFD, STDERR_FILENO + 1);
    const int null_in = open("/dev/null", O_RDONLY);
    if (null_in > STDIN_FILENO) {
        dup2(null_in, STDIN_FILENO);
        close(null_in);
    }
    dup2(out, STDOUT_FILENO);
    dup2(out, STDERR_FILENO);
    // The checker starts as a program started by hand would: no signal
    // blocked or ignored, none of the descriptors the pools keep.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig : {SIGPIPE, SIGXFSZ, SIGHUP, SIGUSR1, SIGTERM, SIGINT, SIGWINCH})
        signal(sig, SIG_DFL);
    vkr_pool_cleanup_for_exec();
    execve(self, const_cast<char *const *>(argv), envp);
    dprintf(STDERR_FILENO, VK_LOGNO(10023) "could not run %s to check the configuration: %s\n",
            self, strerror(errno));
    _exit(127);
}

void take(outcome &result, const char *data, size_t len)
{
    const size_t room = most_output - result.output.size();
    if (len > room) {
        len = room;
        result.output_cut = true;
    }
    result.output.append(data, len);
}

// Read what the checker says until it closes its end, then reap it; past
// the deadline it is killed.
void wait_for_checker(outcome &result, pid_t pid, int in)
{
    const vkr_time deadline = vkr_time_now() + vkr_time_from_sec(VK_RESTART_CHECK_SECONDS);
    auto left_ms = [&] {
        const vkr_interval_time left = deadline - vkr_time_now();
        return left > 0 ? static_cast<int>(left / 1000) + 1 : 0;
    };
    bool open_end = true;
    while (open_end) {
        const int wait_ms = left_ms();
        if (!wait_ms) {
            result.timed_out = true;
            break;
        }
        pollfd ready{in, POLLIN, 0};
        const int n = poll(&ready, 1, wait_ms);
        if (n < 0 && errno != EINTR)
            break;
        if (n <= 0)
            continue; // a signal, or the deadline checked above
        char buf[4096];
        const ssize_t got = read(in, buf, sizeof buf);
        if (got > 0)
            take(result, buf, static_cast<size_t>(got));
        else if (got == 0 || errno != EINTR)
            open_end = false;
    }
    // A checker that closed its output ends at once; give it until the
    // deadline all the same.
    while (!result.timed_out) {
        const pid_t done = waitpid(pid, &result.status, WNOHANG);
        if (done == pid)
            return;
        if (done < 0 && errno != EINTR) {
            result.status = -1;
            return;
        }
        if (!left_ms())
            result.timed_out = true;
        else
            vkr_sleep(vkr_time_from_msec(10));
    }
    kill(pid, SIGKILL);
    while (waitpid(pid, &result.status, 0) < 0 && errno == EINTR) {
    }
}

outcome run_checker(vkr_pool *p, const vk_process *process)
{
    outcome result;
    // Everything the child needs is made before the fork.
    const auto argc = static_cast<size_t>(process->argc);
    auto **argv = static_cast<const char **>(vkr_pcalloc(p, sizeof(char *) * (argc + 2)));
    for (int i = 0; i < process->argc; ++i)
        argv[i] = process->argv[i];
    argv[process->argc] = "-t";
    size_t env_count = 0;
    while (environ && environ[env_count])
        ++env_count;
    auto **envp = static_cast<char **>(vkr_pcalloc(p, sizeof(char *) * (env_count + 2)));
    for (size_t i = 0; i < env_count; ++i)
        envp[i] = environ[i];
    envp[env_count] = const_cast<char *>(check_env);

    int fds[2];
    if (pipe2(fds, O_CLOEXEC) < 0) {
        result.start_error = errno;
        return result;
    }
    const pid_t pid = fork();
    if (pid < 0) {
        result.start_error = errno;
        close(fds[0]);
        close(fds[1]);
        return result;
    }
    if (pid == 0)
        exec_checker(argv, envp, fds[1]);
    result.started = true;
    close(fds[1]);
    wait_for_checker(result, pid, fds[0]);
    close(fds[0]);
    return result;
}

void report(vkr_pool *p, const vk_server *s, const char *fmt, ...) VKR_PRINTF(3, 4);
void report(vkr_pool *p, const vk_server *s, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    const char *text = vkr_pvsprintf(p, fmt, args);
    va_end(args);
    vk_log_to_every_target(s, VK_LOG_ERR, text);
}

} // namespace

extern "C" int vk_check_restart(vk_server *s, int graceful)
{
    vkr_pool *p = nullptr;
    vkr_pool_create(&p, s->process->pool);
    vkr_pool_tag(p, "restart_check");
    const outcome result = run_checker(p, s->process);
    if (result.started && !result.timed_out && WIFEXITED(result.status) &&
        WEXITSTATUS(result.status) == 0) {
        vkr_pool_destroy(p);
        return VK_OK;
    }

    if (!result.started) {
        char buf[120];
        report(p, s, VK_LOGNO(10023) "could not start the check of the new configuration: %s",
               vkr_strerror(result.start_error, buf, sizeof buf));
    }
    // The checker's own words, line by line.
    for (size_t at = 0; at < result.output.size();) {
        size_t end = result.output.find('\n', at);
        if (end == std::string::npos)
            end = result.output.size();
        if (end > at)
            report(p, s, VK_LOGNO(10021) "restart check: %.*s", static_cast<int>(end - at),
                   result.output.data() + at);
        at = end + 1;
    }
    if (result.output_cut)
        report(p, s, VK_LOGNO(10021) "restart check: (more output dropped)");
    if (result.timed_out)
        report(p, s,
               VK_LOGNO(10022) "the restart check did not end within %d seconds and was killed",
               VK_RESTART_CHECK_SECONDS);
    else if (result.started && WIFSIGNALED(result.status))
        report(p, s, VK_LOGNO(10024) "the restart check was ended by signal %d",
               WTERMSIG(result.status));
    report(p, s,
           VK_LOGNO(10020) "%s refused: the new configuration failed its check; the "
                           "running one goes on serving until the next restart "
                           "signal",
           graceful ? "Graceful restart" : "Restart");
    vkr_pool_destroy(p);
    return VK_DONE;
}
