// Unix process support shared by process models: waiting for children and
// classifying their exits, reclaiming them with escalating signals, old
// children that lost their slot, signalling only our own children inside
// our own process group, fatal-signal handlers that leave a core where
// configured, -k (which signals only a process that runs our program), the
// user and group lookups, and a generic pipe of death.
#include <cerrno>
#include <charconv>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "server_internal.h"
#include "vk_hooks.h"
#include "vk_identity.h"
#include "vk_listen.h"
#include "vk_log.h"
#include "vk_main.h"
#include "vk_mpm.h"

VK_LOG_USE_MODULE(core);

namespace {

// ---- extra processes ----

struct extra_process {
    // Entries come from malloc, not a pool, because each is freed on its own when its process is
    // gone.
    extra_process *next;
    pid_t pid;
    int generation;
};

extra_process *extras = nullptr; // newest first

// ---- waking the parent ----

// A self-pipe: signal handlers write a byte, the waits poll the read end.
int wakeup_fds[2] = {-1, -1};

// ---- reclaiming ----

enum class reclaim_action { nothing, sigterm, sigkill, give_up };

// after is measured from the start of the reclaim, not from the previous step.
struct reclaim_step {
    vkr_interval_time after;
    reclaim_action action;
};

// Times must rise, since the steps are taken in order. The first entry is a placeholder for "just
// look": vk_reclaim_child_processes starts at index 1.
constexpr reclaim_step reclaim_table[] = {
    {0, reclaim_action::nothing},
    {3 * VKR_USEC_PER_SEC, reclaim_action::sigterm},
    {5 * VKR_USEC_PER_SEC, reclaim_action::sigterm},
    {7 * VKR_USEC_PER_SEC, reclaim_action::sigterm},
    {9 * VKR_USEC_PER_SEC, reclaim_action::sigkill},
    {10 * VKR_USEC_PER_SEC, reclaim_action::give_up},
};
constexpr size_t reclaim_steps = sizeof reclaim_table / sizeof reclaim_table[0];

// True when pid is gone (reaped now, or no child of ours); a running one
// gets the action.
bool reclaim_one_pid(pid_t pid, reclaim_action action)
{
    if (pid < 1)
        return true;
    vkr_proc proc{};
    proc.pid = pid;
    int status = 0;
    vkr_exit_why_e why = VKR_PROC_EXIT;
    const vkr_status waitret = vkr_proc_wait(&proc, &status, &why, VKR_NOWAIT);
    if (waitret != VKR_STATUS_CHILD_NOT_DONE) {
        if (waitret == VKR_STATUS_CHILD_DONE)
            vk_process_child_status(&proc, why, status);
        return true;
    }
    switch (action) {
    case reclaim_action::nothing:
        break;
    case reclaim_action::sigterm:
        vk_log_error(VK_LOG_WARNING, 0, vk_server_conf,
                     VK_LOGNO(00045) "child process %d still did not exit, sending a SIGTERM",
                     static_cast<int>(pid));
        vk_mpm_safe_kill(pid, SIGTERM);
        break;
    case reclaim_action::sigkill:
        vk_log_error(VK_LOG_ERR, 0, vk_server_conf,
                     VK_LOGNO(00046) "child process %d still did not exit, sending a SIGKILL",
                     static_cast<int>(pid));
        vk_mpm_safe_kill(pid, SIGKILL);
        break;
    case reclaim_action::give_up:
        vk_log_error(
            VK_LOG_ERR, 0, vk_server_conf,
            VK_LOGNO(00047) "could not make child process %d exit, attempting to continue anyway",
            static_cast<int>(pid));
        break;
    }
    return false;
}

// How many scoreboard slots to scan. The module's answer is capped at the scoreboard's size to
// keep the index in range, and a failed query or a negative answer gives 0.
int slots_in_use()
{
    int used = 0;
    if (vk_mpm_query(VK_MQ_SLOTS_USED, &used) != VKR_SUCCESS || used < 0)
        return 0;
    if (const vk_scoreboard_global *g = vk_get_scoreboard_global(); g && used > g->max_children)
        used = g->max_children;
    return used;
}

// One pass over every slot in use and every extra process; the number of
// children still running.
int reclaim_pass(reclaim_action action, vk_reclaim_callback_fn_t *callback)
{
    int not_dead_yet = 0;
    const int used = slots_in_use();
    for (int i = 0; i < used; ++i) {
        const vk_scoreboard_process *ps = vk_get_scoreboard_process(i);
        if (!ps || ps->child_pid <= 0)
            continue;
        // For a slot, the callback gets the index with pid and generation 0. An extra process has
        // no slot, so it is reported as -1 with its real pid and generation.
        if (reclaim_one_pid(ps->child_pid, action))
            callback(i, 0, 0);
        else
            ++not_dead_yet;
    }
    for (extra_process *e = extras; e;) {
        // Unregistering frees e, so its successor and pid are taken beforehand. The callback is
        // then free to change the list's entry for this pid without harming the walk's current
        // step.
        extra_process *next = e->next;
        const pid_t pid = e->pid;
        if (reclaim_one_pid(pid, action)) {
            int generation = 0;
            vk_unregister_extra_mpm_process(pid, &generation);
            callback(-1, pid, generation);
        } else {
            ++not_dead_yet;
        }
        e = next;
    }
    return not_dead_yet;
}

// ---- fatal signals ----

vkr_pool *fatal_signal_pool = nullptr;
// Equal only in the parent: both are set at setup, and each child then replaces its copy of
// my_pid. The handler compares them to tell which process it is in.
pid_t parent_pid = 0;
pid_t my_pid = 0;

void fatal_signal_handler(int sig)
{
    // Dump core where configured; the re-sent signal then kills us with the
    // default action, so the parent sees the real signal.
    if (vk_coredump_dir[0] && chdir(vk_coredump_dir) != 0) {
        // nowhere better to go
    }
    signal(sig, SIG_DFL);
    if (my_pid == parent_pid)
        vk_log_error(
            VK_LOG_NOTICE, 0, vk_server_conf,
            VK_LOGNO(00060) "seg fault or similar nasty error detected in the parent process");
    kill(getpid(), sig);
}

// message is logged when installing the handler for that signal fails, not when the signal
// arrives.
struct fatal_signal {
    int number;
    const char *message;
};

constexpr fatal_signal fatal_signals[] = {
    {SIGSEGV, VK_LOGNO(00061) "sigaction(SIGSEGV)"}, {SIGBUS, VK_LOGNO(00062) "sigaction(SIGBUS)"},
    {SIGABRT, VK_LOGNO(00064) "sigaction(SIGABRT)"}, {SIGILL, VK_LOGNO(00065) "sigaction(SIGILL)"},
    {SIGFPE, VK_LOGNO(00066) "sigaction(SIGFPE)"},
};

// ---- signalling ----

// The parent pid field of /proc/PID/stat.
vkr_status parent_of(pid_t pid, pid_t *parent)
{
    char path[32];
    snprintf(path, sizeof path, "/proc/%ld/stat", static_cast<long>(pid));
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    char buf[256];
    const ssize_t got = read(fd, buf, sizeof buf);
    const int read_error = errno;
    close(fd);
    if (got < 0)
        return read_error;
    // "pid (name) state ppid ...": the name may hold spaces and parentheses,
    // nothing after it does.
    std::string_view stat(buf, static_cast<size_t>(got));
    const size_t name_end = stat.rfind(')');
    if (name_end == std::string_view::npos || stat.size() < name_end + 5 ||
        stat[name_end + 1] != ' ' || stat[name_end + 3] != ' ')
        return VKR_STATUS_GENERAL;
    stat.remove_prefix(name_end + 4);
    long value = 0;
    if (std::from_chars(stat.data(), stat.data() + stat.size(), value).ec != std::errc())
        return VKR_STATUS_GENERAL;
    *parent = static_cast<pid_t>(value);
    return VKR_SUCCESS;
}

// ---- -k ----

// The file an exe link of /proc names, without the " (deleted)" the kernel
// adds once that file was replaced or removed; empty on failure (errno).
std::string program_path(const char *link)
{
    char buf[PATH_MAX];
    const ssize_t got = readlink(link, buf, sizeof buf);
    if (got < 0)
        return {};
    if (static_cast<size_t>(got) == sizeof buf) {
        errno = ENAMETOOLONG;
        return {};
    }
    std::string_view path(buf, static_cast<size_t>(got));
    constexpr std::string_view deleted = " (deleted)";
    if (path.ends_with(deleted))
        path.remove_suffix(deleted.size());
    return std::string(path);
}

enum class program_match { same, other, unknown };

// Whether pid runs our program: the same file, or the same path (an
// upgrade that installed a new file under the old name leaves the running
// server with the old, removed file).
program_match runs_our_program(pid_t pid, vkr_status *why)
{
    char link[32];
    snprintf(link, sizeof link, "/proc/%ld/exe", static_cast<long>(pid));
    struct stat ours, theirs;
    if (stat("/proc/self/exe", &ours) != 0) {
        *why = errno;
        return program_match::unknown;
    }
    if (stat(link, &theirs) != 0) {
        // No program at all: gone meanwhile, a zombie or a kernel thread.
        if (errno == ENOENT || errno == ESRCH)
            return program_match::other;
        *why = errno;
        return program_match::unknown;
    }
    if (ours.st_dev == theirs.st_dev && ours.st_ino == theirs.st_ino)
        return program_match::same;
    const std::string our_path = program_path("/proc/self/exe");
    if (our_path.empty()) {
        *why = errno;
        return program_match::unknown;
    }
    const std::string their_path = program_path(link);
    if (their_path.empty()) {
        if (errno == ENOENT || errno == ESRCH)
            return program_match::other;
        *why = errno;
        return program_match::unknown;
    }
    return our_path == their_path ? program_match::same : program_match::other;
}

// Through syscall(): some C libraries declare these without C linkage, older
// ones not at all.
int open_pidfd(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

int pidfd_signal(int pidfd, int sig)
{
    return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

// The process a pid file names. Where the system has pid file descriptors
// it is held by one, so the signal reaches the process that was checked
// even if it ends and its pid is given to another meanwhile.
struct named_process {
    pid_t pid = 0;
    int pidfd = -1;

    named_process() = default;
    named_process(const named_process &) = delete;
    named_process &operator=(const named_process &) = delete;
    ~named_process()
    {
        if (pidfd >= 0)
            close(pidfd);
    }
};

enum class server_state { running, not_running, unknown };

// Is the process of the pid file this server? Never "running" for one
// that could not be checked.
server_state check_server(named_process &server, vkr_status *why)
{
    // A stale file can name the pid we were given.
    if (server.pid == getpid())
        return server_state::not_running;
    server.pidfd = open_pidfd(server.pid);
    if (server.pidfd < 0) {
        // EINVAL: a thread's id, not a process.
        if (errno == ESRCH || errno == EINVAL)
            return server_state::not_running;
        if (vk_signal_process(server.pid, 0) == ESRCH)
            return server_state::not_running;
    }
    switch (runs_our_program(server.pid, why)) {
    case program_match::same:
        break;
    case program_match::other:
        return server_state::not_running;
    case program_match::unknown:
        return server_state::unknown;
    }
    // Alive still, so the process checked is the one held.
    if (server.pidfd >= 0 && pidfd_signal(server.pidfd, 0) != 0 && errno == ESRCH)
        return server_state::not_running;
    return server_state::running;
}

int send_signal(const named_process &server, int sig)
{
    vkr_status rv;
    if (server.pidfd >= 0)
        rv = pidfd_signal(server.pidfd, sig) == 0 ? VKR_SUCCESS : errno;
    else
        rv = vk_signal_process(server.pid, sig);
    if (rv != VKR_SUCCESS) {
        vk_log_error(VK_LOG_STARTUP, rv, nullptr, VK_LOGNO(00057) "sending signal to server");
        return 1;
    }
    return 0;
}

// ---- the generic pipe of death ----

vkr_status dummy_connection(vk_pod *pod)
{
    vk_listener *target = nullptr;
    for (vk_listener *l = vk_listeners; l; l = l->next)
        if (!l->protocol_name || strcmp(l->protocol_name, "http") == 0) {
            target = l;
            break;
        }
    if (!target)
        target = vk_listeners;
    if (!target)
        return VKR_STATUS_GENERAL;

    vkr_pool *p = nullptr;
    vkr_status rv = vkr_pool_create(&p, pod->p);
    if (rv != VKR_SUCCESS)
        return rv;
    vkr_socket *sock = nullptr;
    rv = vkr_socket_create(&sock, target->bind_address->family, SOCK_STREAM, 0, p);
    if (rv != VKR_SUCCESS) {
        vk_log_error(VK_LOG_WARNING, rv, vk_server_conf,
                     VK_LOGNO(00054) "get socket to connect to listener");
        vkr_pool_destroy(p);
        return rv;
    }
    rv = vkr_socket_timeout_set(sock, vkr_time_from_sec(3));
    if (rv != VKR_SUCCESS) {
        vk_log_error(VK_LOG_WARNING, rv, vk_server_conf,
                     VK_LOGNO(00055) "set timeout on socket to connect to listener");
        vkr_socket_close(sock);
        vkr_pool_destroy(p);
        return rv;
    }
    rv = vkr_socket_connect(sock, target->bind_address);
    if (rv != VKR_SUCCESS) {
        const int level = rv == VKR_STATUS_TIMEOUT ? VK_LOG_DEBUG : VK_LOG_WARNING;
        vk_log_error(level, rv, vk_server_conf, VK_LOGNO(00056) "connect to listener on %pI",
                     target->bind_address);
        vkr_socket_close(sock);
        vkr_pool_destroy(p);
        return rv;
    }
    if (target->protocol_name && strcmp(target->protocol_name, "https") == 0) {
        // A TLS alert record (warning, close notify): the other side sees
        // a client that gave up at once.
        static const char alert[] = {21, 3, 1, 0, 2, 1, 0};
        size_t len = sizeof alert;
        rv = vkr_socket_send(sock, alert, &len);
    } else {
        const char *request =
            vkr_pstrcat(p, "OPTIONS * HTTP/1.0\r\nUser-Agent: ", vk_get_server_description(),
                        " (internal dummy connection)\r\n\r\n", nullptr);
        size_t len = strlen(request);
        rv = vkr_socket_send(sock, request, &len);
    }
    vkr_socket_close(sock);
    vkr_pool_destroy(p);
    return rv;
}

} // namespace

extern "C" {

vkr_status vk_mpm_wakeup_open(void)
{
    if (wakeup_fds[0] >= 0)
        return VKR_SUCCESS;
    return pipe2(wakeup_fds, O_NONBLOCK | O_CLOEXEC) == 0 ? VKR_SUCCESS : errno;
}

void vk_mpm_wakeup_close(void)
{
    for (int &fd : wakeup_fds) {
        if (fd >= 0)
            close(fd);
        fd = -1;
    }
}

void vk_mpm_wakeup(void)
{
    const int saved = errno;
    if (wakeup_fds[1] >= 0) {
        const char byte = 0;
        // A full pipe already holds a wake-up.
        if (write(wakeup_fds[1], &byte, 1) < 0) {
        }
    }
    errno = saved;
}

int vk_mpm_wait_wakeup(vkr_interval_time longest)
{
    if (wakeup_fds[0] < 0) {
        vkr_sleep(longest);
        return 0;
    }
    const int ms = longest <= 0 ? 0 : static_cast<int>((longest + 999) / 1000);
    struct pollfd readable = {wakeup_fds[0], POLLIN, 0};
    if (poll(&readable, 1, ms) <= 0)
        return 0; // time is up, or a signal came before its byte
    char drain[64];
    while (read(wakeup_fds[0], drain, sizeof drain) > 0) {
    }
    return 1;
}

void vk_wait_or_timeout(vkr_exit_why_e *status, int *exitcode, vkr_proc *ret, vkr_pool *p,
                        vk_server *s)
{
    vk_wait_or_timeout_for(status, exitcode, ret, p, s, vkr_time_from_sec(1));
}

void vk_wait_or_timeout_for(vkr_exit_why_e *status, int *exitcode, vkr_proc *ret, vkr_pool *p,
                            vk_server *s, vkr_interval_time longest)
{
    // By the clock, not by calls: a woken wait returns early.
    static vkr_time next_monitor = 0;
    const vkr_time now = vkr_time_now();
    if (next_monitor == 0) {
        next_monitor = now + vkr_time_from_sec(10);
    } else if (now >= next_monitor) {
        next_monitor = now + vkr_time_from_sec(10);
        vk_run_monitor(p, s);
    }
    const vkr_status rv = vkr_proc_wait_all_procs(ret, exitcode, status, VKR_NOWAIT, p);
    if (rv == VKR_STATUS_CHILD_DONE)
        return;
    ret->pid = -1;
    if (rv == EINTR)
        return;
    // Log programs whose restart was held back get their turn here.
    vk_piped_log_respawn_due();
    vk_mpm_wait_wakeup(longest);
}

int vk_process_child_status(vkr_proc *pid, vkr_exit_why_e why, int status)
{
    if (vkr_proc_check_exit(why)) {
        if (status == VK_EXIT_CHILD_SICK)
            return status;
        if (status == VK_EXIT_CHILD_FATAL) {
            vk_log_error(VK_LOG_ALERT, 0, vk_server_conf,
                         VK_LOGNO(00050) "Child %d returned a Fatal error... Velkor is exiting!",
                         static_cast<int>(pid->pid));
            return VK_EXIT_CHILD_FATAL;
        }
        return 0;
    }
    // A server child ends by itself, even when told to stop: whatever
    // signal killed it, something went wrong (a crash, the OOM killer,
    // kill -9), and the administrator hears of it as an error. Other
    // processes (log programs) keep the old rule: only unusual signals.
    if (vkr_proc_check_signaled(why)) {
        bool server_child = vk_find_child_by_pid(pid) >= 0;
        for (const extra_process *e = extras; e && !server_child; e = e->next)
            server_child = e->pid == pid->pid;
        if (!server_child) {
            if (status == SIGTERM || status == SIGHUP || status == SIGUSR1 || status == SIGKILL)
                return 0;
        }
        const int level = server_child ? VK_LOG_ERR : VK_LOG_NOTICE;
        if (vkr_proc_check_core_dump(why))
            vk_log_error(
                level, 0, vk_server_conf,
                VK_LOGNO(00051) "child pid %ld exit signal %s (%d), possible coredump in %s",
                static_cast<long>(pid->pid), vkr_signal_description_get(status), status,
                vk_coredump_dir);
        else
            vk_log_error(level, 0, vk_server_conf,
                         VK_LOGNO(00052) "child pid %ld exit signal %s (%d)",
                         static_cast<long>(pid->pid), vkr_signal_description_get(status), status);
    }
    return 0;
}

void vk_reclaim_child_processes(int, vk_reclaim_callback_fn_t *callback)
{
    const vkr_time start = vkr_time_now();
    vkr_interval_time wait = 16384;
    size_t next_step = 1;
    reclaim_action action;
    int not_dead_yet;
    do {
        // A child's exit wakes the wait: it is reaped at once, while the
        // signals keep to the table's times.
        vk_mpm_wait_wakeup(wait);
        wait *= 4;
        if (wait > vkr_time_from_sec(1))
            wait = vkr_time_from_sec(1);
        action = reclaim_action::nothing;
        if (next_step < reclaim_steps && vkr_time_now() - start >= reclaim_table[next_step].after)
            action = reclaim_table[next_step++].action;
        not_dead_yet = reclaim_pass(action, callback);
        vkr_proc_other_child_refresh_all(VKR_OC_REASON_RESTART);
    } while (not_dead_yet > 0 && action != reclaim_action::give_up);
}

// A single pass that sends no signals and does not wait: it collects the children that have
// already exited.
void vk_relieve_child_processes(vk_reclaim_callback_fn_t *callback)
{
    reclaim_pass(reclaim_action::nothing, callback);
}

void vk_register_extra_mpm_process(pid_t pid, int generation)
{
    auto *e = static_cast<extra_process *>(malloc(sizeof(extra_process)));
    if (!e)
        abort(); // the parent cannot keep track of its children any more
    *e = extra_process{extras, pid, generation};
    extras = e;
}

// Returns 1 when pid was listed and 0 when not; *old_gen is written only in the first case, and
// old_gen may be NULL.
int vk_unregister_extra_mpm_process(pid_t pid, int *old_gen)
{
    for (extra_process **walk = &extras; *walk; walk = &(*walk)->next) {
        extra_process *e = *walk;
        if (e->pid == pid) {
            if (old_gen)
                *old_gen = e->generation;
            *walk = e->next;
            free(e);
            return 1;
        }
    }
    return 0;
}

vkr_status vk_signal_process(pid_t pid, int sig)
{
    if (pid < 2)
        return EINVAL;
    return kill(pid, sig) == 0 ? VKR_SUCCESS : errno;
}

vkr_status vk_mpm_safe_kill(pid_t pid, int sig)
{
    if (pid < 2)
        return EINVAL;
    const pid_t group = getpgid(pid);
    if (group == -1)
        return errno; // the process is gone
    // Until we reap a child its pid stays ours; any other pid may be anyone.
    pid_t parent = 0;
    const vkr_status rv = parent_of(pid, &parent);
    if (rv != VKR_SUCCESS || parent != getpid()) {
        if (rv != VKR_SUCCESS && getpgid(pid) == -1)
            return errno; // gone meanwhile
        vk_log_error(VK_LOG_ALERT, rv, vk_server_conf,
                     VK_LOGNO(10012) "refusing to send signal %d to pid %ld, not known to be a "
                                     "child of this process",
                     sig, static_cast<long>(pid));
        return EINVAL;
    }
    if (group != getpgrp()) {
        vk_log_error(VK_LOG_ALERT, 0, vk_server_conf,
                     VK_LOGNO(00049) "refusing to send signal %d to pid %ld outside process group",
                     sig, static_cast<long>(pid));
        return EINVAL;
    }
    return vk_signal_process(pid, sig);
}

vkr_status vk_fatal_signal_setup(vk_server *s, vkr_pool *in_pconf)
{
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sigemptyset(&sa.sa_mask);
    // The handler is dropped as soon as it is entered, so a second fault of the same kind inside
    // it kills the process instead of recursing.
    sa.sa_flags = SA_RESETHAND;
    sa.sa_handler = fatal_signal_handler;
    for (const auto &f : fatal_signals)
        if (sigaction(f.number, &sa, nullptr) < 0)
            vk_log_error(VK_LOG_WARNING, errno, s, "%s", f.message);
    fatal_signal_pool = in_pconf;
    parent_pid = my_pid = getpid();
    return VKR_SUCCESS;
}

// Must run in the child after the fork; until then my_pid still equals the parent's and a crash
// would be reported as one in the parent.
vkr_status vk_fatal_signal_child_setup(vk_server *)
{
    my_pid = getpid();
    return VKR_SUCCESS;
}

int vk_signal_server(int *exit_status, vkr_pool *pconf)
{
    const char *action = vk_signal_action();
    *exit_status = 0;
    named_process server;
    const vkr_status rv = vk_read_pid(pconf, vk_pid_fname, &server.pid);
    if (rv != VKR_SUCCESS && rv != ENOENT) {
        // A file without a pid (or a bad path) has been reported already.
        if (rv != VKR_STATUS_GENERAL)
            vk_log_error(VK_LOG_STARTUP, rv, nullptr,
                         VK_LOGNO(00058) "Error retrieving pid file %s", vk_pid_fname);
        vk_log_error(VK_LOG_STARTUP, 0, nullptr,
                     VK_LOGNO(00059) "Remove it before continuing if it is corrupted.");
        *exit_status = 1;
        return 1;
    }
    bool running = false;
    const char *status = "velkord (no pid file) not running";
    if (rv == VKR_SUCCESS) {
        vkr_status why = VKR_SUCCESS;
        switch (check_server(server, &why)) {
        case server_state::running:
            running = true;
            status = vkr_psprintf(pconf, "velkord (pid %d) already running",
                                  static_cast<int>(server.pid));
            break;
        case server_state::not_running:
            status =
                vkr_psprintf(pconf, "velkord (pid %d?) not running", static_cast<int>(server.pid));
            break;
        case server_state::unknown: {
            const char *fname = vk_server_root_relative(pconf, vk_pid_fname);
            vk_log_error(VK_LOG_STARTUP, why, nullptr,
                         VK_LOGNO(10011) "cannot check whether pid %d of pid file %s is this "
                                         "server; leaving it alone",
                         static_cast<int>(server.pid), fname ? fname : vk_pid_fname);
            *exit_status = 1;
            return 1;
        }
        }
    }

    if (!action || strcmp(action, "start") == 0) {
        if (running) {
            printf("%s\n", status);
            return 1;
        }
        return 0;
    }
    if (strcmp(action, "stop") == 0 || strcmp(action, "graceful-stop") == 0) {
        if (running)
            *exit_status = send_signal(server, strcmp(action, "stop") == 0 ? SIGTERM : SIGWINCH);
        else
            printf("%s\n", status);
        return 1;
    }
    if (strcmp(action, "restart") == 0 || strcmp(action, "graceful") == 0) {
        if (running) {
            *exit_status = send_signal(server, strcmp(action, "restart") == 0 ? SIGHUP : SIGUSR1);
            return 1;
        }
        printf("velkord not running, trying to start\n");
        // The start may fork and leave through _exit: say it now.
        fflush(stdout);
        return 0;
    }
    return 0;
}

uid_t vk_uname2id(const char *name)
{
    if (name[0] == '#')
        return static_cast<uid_t>(atol(name + 1));
    const struct passwd *entry = getpwnam(name);
    if (!entry) {
        vk_log_error(VK_LOG_STARTUP, 0, nullptr, VK_LOGNO(00543) "%s: bad user name %s",
                     vk_server_argv0, name);
        exit(1);
    }
    return entry->pw_uid;
}

gid_t vk_gname2id(const char *name)
{
    if (name[0] == '#')
        return static_cast<gid_t>(atol(name + 1));
    const struct group *entry = getgrnam(name);
    if (!entry) {
        vk_log_error(VK_LOG_STARTUP, 0, nullptr, VK_LOGNO(00544) "%s: bad group name %s",
                     vk_server_argv0, name);
        exit(1);
    }
    return entry->gr_gid;
}

vkr_status vk_mpm_pod_open(vkr_pool *p, vk_pod **pod)
{
    auto *made = static_cast<vk_pod *>(vkr_pcalloc(p, sizeof(vk_pod)));
    vkr_status rv = vkr_file_pipe_create_ex(&made->pod_in, &made->pod_out, VKR_FULL_BLOCK, p);
    if (rv != VKR_SUCCESS)
        return rv;
    // A zero timeout makes reads on this end return at once, which lets vk_mpm_pod_check poll the
    // pipe between other work. The write end stays blocking.
    rv = vkr_file_pipe_timeout_set(made->pod_in, 0);
    if (rv != VKR_SUCCESS)
        return rv;
    // Needed later: dummy_connection makes its subpools from this pool.
    made->p = p;
    *pod = made;
    return VKR_SUCCESS;
}

// VKR_SUCCESS means that a byte was taken, so this child is to stop. An empty pipe shows up as
// EAGAIN or a timeout and gives VK_POD_NONE; other errors are returned as they are.
vkr_status vk_mpm_pod_check(vk_pod *pod)
{
    char c;
    size_t len = 1;
    const vkr_status rv = vkr_file_read(pod->pod_in, &c, &len);
    if (rv == VKR_SUCCESS && len == 1)
        return VKR_SUCCESS;
    if (rv != VKR_SUCCESS && rv != EAGAIN && rv != VKR_STATUS_TIMEOUT)
        return rv;
    return VK_POD_NONE;
}

vkr_status vk_mpm_pod_close(vk_pod *pod)
{
    vkr_status rv = vkr_file_close(pod->pod_out);
    if (rv != VKR_SUCCESS)
        return rv;
    return vkr_file_close(pod->pod_in);
}

// The byte must be in the pipe before the connection is made, so that the child it wakes finds it
// there. If the write fails, no child is woken.
vkr_status vk_mpm_pod_signal(vk_pod *pod)
{
    const char c = '!';
    size_t one = 1;
    const vkr_status rv = vkr_file_write(pod->pod_out, &c, &one);
    if (rv != VKR_SUCCESS) {
        vk_log_error(VK_LOG_WARNING, rv, vk_server_conf, VK_LOGNO(00053) "write pipe_of_death");
        return rv;
    }
    return dummy_connection(pod);
}

void vk_mpm_pod_killpg(vk_pod *pod, int num)
{
    for (int i = 0; i < num && dummy_connection(pod) == VKR_SUCCESS; ++i) {
    }
}

} // extern "C"
