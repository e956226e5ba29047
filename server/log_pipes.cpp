// Log programs and the pid file.
//
// A log program reads lines from a pipe whose two ends both stay with the
// server: when the program dies, lines written meanwhile wait in the pipe
// and the parent starts the program again on the same read end. A program
// that keeps dying soon after its start is restarted after a growing
// pause, so a broken one does not turn the parent into a fork loop.
// Children close the read ends (they only write).
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include "vk_log.h"
#include "vk_main.h"
#include "vk_mpm.h"

// Runs the programs that take the server's log lines, and writes, reads and removes the file
// holding the server's process id. Opening a log creates its pipe and calls spawn, which registers
// maintenance as the callback for the new process. When that process dies, maintenance either
// starts it again at once or puts the log on the due list, which is worked off only when
// vk_piped_log_respawn_due is called. The due list and read_handles are shared by all logs and
// link through pool memory. The pid functions share only last_pid_written.
VK_LOG_USE_MODULE(core);

struct vk_piped_log {
    vkr_pool *pool;
    vkr_file *read_end;
    vkr_file *write_end;
    const char *program;
    vkr_proc *process; // NULL when none runs
    vkr_cmdtype_e cmdtype;
    // ErrorLog programs: the main server's gets our standard output as its
    // standard error, and they all live until their pool goes (a restart
    // of the server does not end them: they log the restart).
    bool stdout_as_stderr;
    bool error_log;
    bool listed; // its read end is on read_handles
    vkr_time started_at;
    vkr_interval_time pause; // before the next start after an early death
    vkr_time respawn_at;     // 0: no start pending
    vk_piped_log *next_due;  // on the list of pending starts
};

namespace {

// A program that lived this long is started again at once.
constexpr vkr_interval_time settled_life = 10 * VKR_USEC_PER_SEC;
constexpr vkr_interval_time first_pause = VKR_USEC_PER_SEC;
constexpr vkr_interval_time longest_pause = 60 * VKR_USEC_PER_SEC;

// One node per log whose program has started at least once, so that a child can find the read ends
// it has to close.
struct read_handle {
    read_handle *next;
    vkr_file *file;
};

read_handle *read_handles = nullptr;
// Logs waiting for a later start, newest first and not sorted by time. A log is on it exactly
// while its respawn_at is nonzero.
vk_piped_log *due = nullptr;

// Lets vk_log_pid tell a file this process wrote earlier from one left by another process.
pid_t last_pid_written = 0;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

const char *pid_text_fault(vkr_pool *p, vk_pid_text_status status, const char *text, long pid_max)
{
    switch (status) {
    case VK_PID_TEXT_EMPTY:
        return "it is empty";
    case VK_PID_TEXT_TOO_LONG:
        return "it is 25 bytes or longer";
    case VK_PID_TEXT_NO_DIGIT:
        return "it does not start with a digit";
    case VK_PID_TEXT_TRAILING:
        return "the number is followed by more than white space";
    case VK_PID_TEXT_OUT_OF_RANGE:
        return vkr_psprintf(p, "%.*s is not between 2 and %ld",
                            static_cast<int>(strspn(text, "0123456789")), text, pid_max);
    case VK_PID_TEXT_OK:
        break;
    }
    return "";
}

// Only drops the head: the nodes are pool memory and must not be reached once their pool has been
// cleared.
vkr_status forget_read_handles(void *)
{
    read_handles = nullptr;
    return VKR_SUCCESS;
}

// Walks the links rather than the nodes, so removing the head needs no special case. Clearing
// respawn_at marks the log as no longer pending, and is harmless if it was not on the list.
void unlink_due(vk_piped_log *pl)
{
    for (vk_piped_log **walk = &due; *walk; walk = &(*walk)->next_due) {
        if (*walk == pl) {
            *walk = pl->next_due;
            break;
        }
    }
    pl->next_due = nullptr;
    pl->respawn_at = 0;
}

void start_failed_in_child(vkr_pool *, vkr_status err, const char *description)
{
    vk_log_error(VK_LOG_ERR, err, nullptr, VK_LOGNO(00088) "%s", description);
}

void maintenance(int reason, void *data, int status);

vkr_status spawn(vk_piped_log *pl)
{
    vkr_procattr *attr = nullptr;
    vkr_status rv = vkr_procattr_create(&attr, pl->pool);
    if (rv == VKR_SUCCESS)
        rv = vkr_procattr_dir_set(attr, vk_server_root);
    if (rv == VKR_SUCCESS)
        rv = vkr_procattr_cmdtype_set(attr, pl->cmdtype);
    if (rv == VKR_SUCCESS)
        rv = vkr_procattr_child_in_set(attr, pl->read_end, nullptr);
    if (rv == VKR_SUCCESS)
        rv = vkr_procattr_child_errfn_set(attr, start_failed_in_child);
    if (rv == VKR_SUCCESS)
        rv = vkr_procattr_error_check_set(attr, 1);
    if (rv == VKR_SUCCESS && pl->stdout_as_stderr) {
        // Our standard error becomes the log itself.
        vkr_file *out = nullptr;
        rv = vkr_file_open_stdout(&out, pl->pool);
        if (rv == VKR_SUCCESS)
            rv = vkr_procattr_child_err_set(attr, out, nullptr);
    }
    if (rv != VKR_SUCCESS) {
        char buf[120];
        vk_log_error(VK_LOG_STARTUP, 0, nullptr,
                     VK_LOGNO(00103) "piped_log_spawn: unable to setup child process '%s': %s",
                     pl->program, vkr_strerror(rv, buf, sizeof buf));
        return rv;
    }

    // A shell command goes to the shell as written; a program is split
    // into its words.
    const char *const shell_args[] = {pl->program, nullptr};
    const char *const *args = shell_args;
    if (pl->cmdtype != VKR_SHELLCMD_ENV && pl->cmdtype != VKR_SHELLCMD) {
        char **words = nullptr;
        rv = vkr_tokenize_to_argv(pl->program, &words, pl->pool);
        if (rv == VKR_SUCCESS && !words[0])
            rv = EINVAL;
        if (rv == VKR_SUCCESS)
            args = words;
    }
    auto *proc = static_cast<vkr_proc *>(vkr_pcalloc(pl->pool, sizeof(vkr_proc)));
    if (rv == VKR_SUCCESS)
        rv = vkr_proc_create(proc, args[0], args, nullptr, attr, pl->pool);
    if (rv != VKR_SUCCESS) {
        char buf[120];
        vk_log_error(VK_LOG_STARTUP, 0, nullptr,
                     VK_LOGNO(00104) "unable to start piped log program '%s': %s", pl->program,
                     vkr_strerror(rv, buf, sizeof buf));
        return rv;
    }
    pl->process = proc;
    pl->started_at = vkr_time_now();
    if (proc->in)
        vkr_file_close(proc->in);
    vkr_proc_other_child_register(proc, maintenance, pl, pl->write_end, pl->pool);
    if (!pl->listed) {
        auto *node = static_cast<read_handle *>(vkr_palloc(pl->pool, sizeof(read_handle)));
        *node = read_handle{read_handles, pl->read_end};
        read_handles = node;
        pl->listed = true;
    }
    return VKR_SUCCESS;
}

void schedule_respawn(vk_piped_log *pl, vkr_interval_time pause)
{
    pl->pause = pause;
    // A log may be on the list only once: pushing one that is already the head would make next_due
    // point to itself and the walks would never end.
    if (pl->respawn_at)
        unlink_due(pl);
    pl->respawn_at = vkr_time_now() + pause;
    pl->next_due = due;
    due = pl;
}

void respawn(vk_piped_log *pl)
{
    const vkr_status rv = spawn(pl);
    if (rv != VKR_SUCCESS) {
        char buf[120];
        vk_log_error(VK_LOG_STARTUP, 0, nullptr,
                     VK_LOGNO(00107) "piped_log_maintenance: unable to respawn '%s': %s",
                     pl->program, vkr_strerror(rv, buf, sizeof buf));
        // Try again later rather than never.
        const vkr_interval_time next = pl->pause ? pl->pause * 2 : first_pause;
        schedule_respawn(pl, next < longest_pause ? next : longest_pause);
    }
}

void maintenance(int reason, void *data, int)
{
    auto *pl = static_cast<vk_piped_log *>(data);
    switch (reason) {
    case VKR_OC_REASON_DEATH:
    case VKR_OC_REASON_LOST: {
        pl->process = nullptr;
        vkr_proc_other_child_unregister(pl);
        int state = 0;
        if (vk_mpm_query(VK_MQ_STATE, &state) != VKR_SUCCESS) {
            vk_log_error(
                VK_LOG_STARTUP, 0, nullptr,
                VK_LOGNO(00105) "can't query MPM state; not restarting piped log program '%s'",
                pl->program);
            return;
        }
        if (state == VK_MPM_STATE_STOPPING)
            return;
        vk_log_error(VK_LOG_STARTUP, 0, nullptr,
                     VK_LOGNO(00106) "piped log program '%s' failed unexpectedly", pl->program);
        const vkr_interval_time lived = vkr_time_now() - pl->started_at;
        if (lived >= settled_life) {
            pl->pause = 0;
            respawn(pl);
        } else {
            const vkr_interval_time next = pl->pause ? pl->pause * 2 : first_pause;
            schedule_respawn(pl, next < longest_pause ? next : longest_pause);
        }
        break;
    }
    case VKR_OC_REASON_RESTART:
        if (pl->error_log)
            break; // it ends with its pool, after the restart is logged
        if (pl->process) {
            vk_signal_process(pl->process->pid, SIGTERM);
            pl->process = nullptr;
        }
        break;
    default: // unwritable, unregistered, running: nothing to do
        break;
    }
}

vkr_status piped_log_cleanup(void *data)
{
    auto *pl = static_cast<vk_piped_log *>(data);
    if (pl->respawn_at)
        unlink_due(pl);
    if (pl->process) {
        vk_signal_process(pl->process->pid, SIGTERM);
        pl->process = nullptr;
    }
    vkr_file_close(pl->read_end);
    vkr_file_close(pl->write_end);
    return VKR_SUCCESS;
}

// Runs in a child about to execute another program, so it only closes the child's copies of the
// pipe ends. Sending SIGTERM here would end the log program the parent still uses.
vkr_status piped_log_cleanup_for_exec(void *data)
{
    auto *pl = static_cast<vk_piped_log *>(data);
    vkr_file_close(pl->read_end);
    vkr_file_close(pl->write_end);
    return VKR_SUCCESS;
}

// Returns null on failure, with the reason in *status. The cleanup is registered before spawn, so
// a started program always has one.
vk_piped_log *open_piped(vkr_pool *p, const char *program, vkr_cmdtype_e cmdtype, bool error_log,
                         bool stdout_as_stderr, vkr_status *status)
{
    auto *pl = static_cast<vk_piped_log *>(vkr_pcalloc(p, sizeof(vk_piped_log)));
    pl->pool = p;
    pl->program = vkr_pstrdup(p, program);
    pl->cmdtype = cmdtype;
    pl->error_log = error_log;
    pl->stdout_as_stderr = stdout_as_stderr;
    *status = vkr_file_pipe_create_ex(&pl->read_end, &pl->write_end, VKR_FULL_BLOCK, p);
    if (*status != VKR_SUCCESS)
        return nullptr;
    vkr_pool_cleanup_register(p, pl, piped_log_cleanup, piped_log_cleanup_for_exec);
    *status = spawn(pl);
    if (*status != VKR_SUCCESS) {
        // Takes the cleanup off the pool before the ends are closed by hand; left registered, it
        // would close them again when the pool goes.
        vkr_pool_cleanup_kill(p, pl, piped_log_cleanup);
        vkr_file_close(pl->read_end);
        vkr_file_close(pl->write_end);
        return nullptr;
    }
    return pl;
}

} // namespace

extern "C" {

vk_piped_log *vk_open_piped_log_ex(vkr_pool *p, const char *program, vkr_cmdtype_e cmdtype)
{
    vkr_status rv;
    return open_piped(p, program, cmdtype, false, false, &rv);
}

// Picks the command type from the prefix: "|$cat >f" runs "cat >f" through the shell, while "|prog
// -a" starts prog directly with the argument -a.
vk_piped_log *vk_open_piped_log(vkr_pool *p, const char *program)
{
    if (*program == '|')
        ++program;
    vkr_cmdtype_e cmdtype = VKR_PROGRAM_ENV;
    if (*program == '$') {
        cmdtype = VKR_SHELLCMD_ENV;
        ++program;
    }
    return vk_open_piped_log_ex(p, program, cmdtype);
}

// Runs the cleanup now instead of at the end of the pool. Null is accepted; afterwards both pipe
// ends are closed and must not be used.
void vk_close_piped_log(vk_piped_log *pl)
{
    if (pl)
        vkr_pool_cleanup_run(pl->pool, pl, piped_log_cleanup);
}

vkr_file *vk_piped_log_read_fd(vk_piped_log *pl) { return pl->read_end; }

vkr_file *vk_piped_log_write_fd(vk_piped_log *pl) { return pl->write_end; }

vkr_status vk_log_child(vkr_pool *p, const char *program, vkr_file **write_end,
                        vkr_cmdtype_e cmdtype, int stdout_as_stderr)
{
    vkr_status rv;
    vk_piped_log *pl = open_piped(p, program, cmdtype, true, stdout_as_stderr != 0, &rv);
    if (!pl)
        return rv;
    *write_end = pl->write_end;
    return VKR_SUCCESS;
}

// Has to be called repeatedly by the parent, as no timer here triggers it. The scan starts again
// from the head after each respawn, because that can change the list. It ends because now is read
// once: a start that fails is put back at least a second later than that.
void vk_piped_log_respawn_due(void)
{
    const vkr_time now = vkr_time_now();
    for (;;) {
        vk_piped_log *ready = nullptr;
        for (vk_piped_log *pl = due; pl; pl = pl->next_due)
            if (pl->respawn_at <= now) {
                ready = pl;
                break;
            }
        if (!ready)
            return;
        unlink_due(ready);
        respawn(ready);
    }
}

void vk_log_pipes_open_logs(vkr_pool *plog)
{
    vkr_pool_cleanup_register(plog, nullptr, forget_read_handles, vkr_pool_cleanup_null);
}

// A child that kept a read end would keep the pipe alive as a reader: with parent and program
// gone, its writes would fill the pipe and block instead of failing. Emptying the list keeps a
// second call from closing the files again.
void vk_logs_child_init(vkr_pool *, vk_server *)
{
    for (read_handle *h = read_handles; h; h = h->next)
        vkr_file_close(h->file);
    read_handles = nullptr;
}

void vk_error_log2stderr(vk_server *s)
{
    vkr_os_file fd = -1;
    if (s && s->error_log && vkr_os_file_get(&fd, s->error_log) == VKR_SUCCESS && fd >= 0 &&
        fd != STDERR_FILENO)
        dup2(fd, STDERR_FILENO);
}

const char *vk_check_log_program(vkr_pool *p, const char *program, vkr_cmdtype_e cmdtype)
{
    // What spawn would execute: the shell, or the first word of the
    // program, which it runs from the server root.
    const char *name = "/bin/sh";
    if (cmdtype != VKR_SHELLCMD_ENV && cmdtype != VKR_SHELLCMD) {
        char **words = nullptr;
        if (vkr_tokenize_to_argv(program, &words, p) != VKR_SUCCESS || !words[0])
            return "it names no program";
        name = words[0];
    }
    const char *path = vk_server_root_relative(p, name);
    if (!path)
        return vkr_psprintf(p, "%s is not a valid path", name);
    struct stat st;
    if (stat(path, &st) != 0)
        return vkr_psprintf(p, "%s: %s", path, strerror(errno));
    if (!S_ISREG(st.st_mode))
        return vkr_psprintf(p, "%s is not a regular file", path);
    if (access(path, X_OK) != 0)
        return vkr_psprintf(p, "%s is not executable: %s", path, strerror(errno));
    return nullptr;
}

void vk_log_pid(vkr_pool *p, const char *filename)
{
    if (!filename)
        return;
    const char *fname = vk_server_root_relative(p, filename);
    if (!fname) {
        vk_log_error(VK_LOG_STARTUP | VK_LOG_CRIT, VKR_STATUS_BAD_PATH, nullptr,
                     VK_LOGNO(00097) "Invalid PID file path %s, ignoring.", filename);
        return;
    }
    const pid_t mypid = getpid();
    vkr_finfo finfo;
    if (mypid != last_pid_written && vkr_stat(&finfo, fname, VKR_FINFO_MTIME, p) == VKR_SUCCESS)
        vk_log_perror(
            VK_LOG_WARNING, 0, p,
            VK_LOGNO(00098) "pid file %s overwritten -- Unclean shutdown of previous Velkor run?",
            fname);
    vkr_file *pid_file = nullptr;
    const vkr_status rv =
        vkr_file_open(&pid_file, fname, VKR_FOPEN_WRITE | VKR_FOPEN_CREATE | VKR_FOPEN_TRUNCATE,
                      VKR_FPROT_UREAD | VKR_FPROT_UWRITE | VKR_FPROT_GREAD | VKR_FPROT_WREAD, p);
    if (rv != VKR_SUCCESS) {
        vk_log_error(VK_LOG_ERR, rv, nullptr, VK_LOGNO(00099) "could not create %s", fname);
        vk_log_error(VK_LOG_ERR, 0, nullptr, VK_LOGNO(00100) "%s: could not log pid to file %s",
                     vk_server_argv0, fname);
        // After a restart the parent is the same process, and its clients
        // are better served on than stopped for want of the file.
        if (mypid == last_pid_written) {
            vk_log_error(
                VK_LOG_ERR, 0, nullptr,
                VK_LOGNO(10026) "going on without writing the pid file; a file still there "
                                "names this process");
            return;
        }
        exit(1);
    }
    vkr_file_printf(pid_file, "%d\n", static_cast<int>(mypid));
    vkr_file_close(pid_file);
    last_pid_written = mypid;
}

vk_pid_text_status vk_parse_pid_text(const char *text, size_t len, long pid_max, pid_t *pid)
{
    const std::string_view view(text, len);
    if (view.empty())
        return VK_PID_TEXT_EMPTY;
    if (view.size() >= VK_PID_TEXT_MAX)
        return VK_PID_TEXT_TOO_LONG;
    if (!is_digit(view.front()))
        return VK_PID_TEXT_NO_DIGIT;
    pid_max = std::min<long>(pid_max, std::numeric_limits<pid_t>::max());
    size_t at = 0;
    long value = 0;
    bool too_big = false;
    for (; at < view.size() && is_digit(view[at]); ++at) {
        const int digit = view[at] - '0';
        too_big = too_big || value > (pid_max - digit) / 10;
        if (!too_big)
            value = value * 10 + digit;
    }
    if (view.find_first_not_of(" \t\n\v\f\r", at) != std::string_view::npos)
        return VK_PID_TEXT_TRAILING;
    if (too_big || value < 2 || value > pid_max)
        return VK_PID_TEXT_OUT_OF_RANGE;
    *pid = static_cast<pid_t>(value);
    return VK_PID_TEXT_OK;
}

long vk_pid_max(void)
{
    // The largest pid_max a Linux kernel accepts.
    constexpr long largest = 4 * 1024 * 1024;
    char text[32] = {};
    FILE *f = fopen("/proc/sys/kernel/pid_max", "re");
    if (!f)
        return largest;
    const bool got = fgets(text, sizeof text, f) != nullptr;
    fclose(f);
    char *end = nullptr;
    const long value = got ? strtol(text, &end, 10) : 0;
    return value >= 2 && value <= largest && end != text ? value : largest;
}

vkr_status vk_read_pid(vkr_pool *p, const char *filename, pid_t *mypid)
{
    constexpr size_t most = VK_PID_TEXT_MAX;
    if (!filename)
        return VKR_STATUS_GENERAL;
    const char *fname = vk_server_root_relative(p, filename);
    if (!fname) {
        vk_log_error(VK_LOG_STARTUP | VK_LOG_CRIT, VKR_STATUS_BAD_PATH, nullptr,
                     VK_LOGNO(00101) "Invalid PID file path %s, ignoring.", filename);
        return VKR_STATUS_GENERAL;
    }
    vkr_file *pid_file = nullptr;
    vkr_status rv = vkr_file_open(&pid_file, fname, VKR_FOPEN_READ, VKR_FPROT_OS_DEFAULT, p);
    if (rv != VKR_SUCCESS)
        return rv;
    char buf[most + 1] = {};
    size_t got = 0;
    rv = vkr_file_read_full(pid_file, buf, most, &got);
    vkr_file_close(pid_file);
    if (rv != VKR_SUCCESS && rv != VKR_STATUS_EOF)
        return rv;
    // -k signals what this names: anything but one plausible pid is refused.
    const long pid_max = vk_pid_max();
    const vk_pid_text_status parsed = vk_parse_pid_text(buf, got, pid_max, mypid);
    if (parsed == VK_PID_TEXT_OK)
        return VKR_SUCCESS;
    vk_log_error(VK_LOG_STARTUP, 0, nullptr,
                 VK_LOGNO(10010) "pid file %s does not hold a process id: %s", fname,
                 pid_text_fault(p, parsed, buf, pid_max));
    return VKR_STATUS_GENERAL;
}

void vk_remove_pid(vkr_pool *p, const char *filename)
{
    const char *fname = filename ? vk_server_root_relative(p, filename) : nullptr;
    if (!fname)
        return;
    const vkr_status rv = vkr_file_remove(fname, p);
    if (rv != VKR_SUCCESS)
        vk_log_error(VK_LOG_ERR, rv, vk_server_conf, VK_LOGNO(00095) "failed to remove PID file %s",
                     fname);
    else
        vk_log_error(VK_LOG_INFO, 0, vk_server_conf, VK_LOGNO(00096) "removed PID file %s (pid=%d)",
                     fname, static_cast<int>(getpid()));
}

} // extern "C"
