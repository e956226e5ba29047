// Starting, waiting for, signalling and detaching processes.
//
// vkr_proc_create forks and execs. Everything the child needs (argument
// and environment vectors, descriptors) is prepared in the parent, so the
// child only moves descriptors, changes identity and limits, and execs.
// With error checking on, a close-on-exec pipe carries the errno of a
// failed step back: end of file on it means the exec succeeded.

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "proc_internal.h"
#include "vkr_thread_proc.h"

// Collects the settings for a new process in a vkr_procattr, starts it, and later waits for it or
// signals it by the pid kept in vkr_proc. The setters only record choices and open stream ends;
// vkr_proc_create turns them into a child_plan, forks, and the child works through run_child until
// it execs or ends in child_fail. Stream ends change owner on the way: the attribute holds them
// until a create closes the child's ends and hands the parent's ends to the vkr_proc. A set of
// stream ends therefore serves one start, while the other settings stay in the attribute.
extern char **environ;

namespace {

constexpr const char *kShell = "/bin/sh";
constexpr int kMaxLimits = 8;
// The exit code a shell also uses for a command it cannot run. With error checking off, it is the
// only trace of a failed exec that the parent gets, through vkr_proc_wait.
constexpr int kExecFailedExit = 127;

// One of the three standard streams. Both ends belong to the attribute until vkr_proc_create
// closes or hands them over. With no child end and close unset, the child inherits the parent's
// own stream.
struct stream_setup {
    vkr_file *parent; // the end the parent keeps (proc->in/out/err)
    vkr_file *child;  // the child's end, moved onto descriptor 0, 1 or 2
    bool close;       // VKR_NO_FILE: the child gets no such stream
};

struct limit_setting {
    int resource;
    struct rlimit limit;
};

} // namespace

// Allocated zeroed, so each stream starts without files, no identity is set and nlimits is 0. A
// new field should mean "not set" when it is zero, or vkr_procattr_create must initialise it as it
// does cmdtype.
struct vkr_procattr {
    vkr_pool *pool;
    stream_setup streams[3];
    const char *currdir;
    vkr_cmdtype_e cmdtype;
    bool detached;
    vkr_child_errfn *errfn;
    bool errchk;
    // Kept beside uid because initgroups looks up supplementary groups by name, not by number.
    const char *username;
    uid_t uid;
    bool set_uid;
    gid_t gid;
    bool set_gid;
    // Set when the group came from vkr_procattr_group_set, so that a later vkr_procattr_user_set
    // does not replace it with the user's primary group.
    bool group_explicit;
    limit_setting limits[kMaxLimits];
    int nlimits;
};

namespace {

using vkr_proc_detail::close_quietly;

// Clearing the pointer after the close makes a second call do nothing, so the error paths and the
// normal path can both run it on the same stream.
void close_file(vkr_file **f)
{
    if (*f) {
        vkr_file_close(*f);
        *f = nullptr;
    }
}

// The pipe mode for one stream: index 0 is the child's input (the child
// reads), 1 and 2 its outputs (the child writes).
int pipe_mode(int index, int32_t how)
{
    // The blocking modes name an end by its role in the pipe, while the caller names it by
    // process. For VKR_PARENT_BLOCK the parent writes to stream 0 but reads from streams 1 and 2,
    // so the same request gives a blocking write end in the first case and a blocking read end in
    // the others.
    bool child_reads = index == 0;
    switch (how) {
    case VKR_FULL_BLOCK_IO:
        return VKR_FULL_BLOCK;
    case VKR_FULL_NONBLOCK_IO:
        return VKR_FULL_NONBLOCK;
    case VKR_PARENT_BLOCK:
        return child_reads ? VKR_WRITE_BLOCK_PIPE : VKR_READ_BLOCK_PIPE;
    case VKR_CHILD_BLOCK:
        return child_reads ? VKR_READ_BLOCK_PIPE : VKR_WRITE_BLOCK_PIPE;
    default:
        return -1;
    }
}

// Sets up one stream from a VKR_* mode. VKR_NO_PIPE leaves whatever was set before, including
// files from set_files; VKR_NO_FILE drops them and has the child close the descriptor.
vkr_status set_stream(vkr_procattr *attr, int index, int32_t how)
{
    stream_setup &s = attr->streams[index];
    if (how == VKR_NO_PIPE)
        return VKR_SUCCESS;
    if (how == VKR_NO_FILE) {
        close_file(&s.child);
        close_file(&s.parent);
        s.close = true;
        return VKR_SUCCESS;
    }
    int mode = pipe_mode(index, how);
    if (mode < 0)
        return EINVAL;
    vkr_file *read_end = nullptr;
    vkr_file *write_end = nullptr;
    // The new pipe is made before the old ends are closed, so a failure here leaves the stream's
    // earlier set-up as it was.
    vkr_status rv = vkr_file_pipe_create_ex(&read_end, &write_end, mode, attr->pool);
    if (rv != VKR_SUCCESS)
        return rv;
    close_file(&s.child);
    close_file(&s.parent);
    s.close = false;
    // Data flows into the child on stream 0 and out of it on 1 and 2, so the child gets the read
    // end for input and the write end for the outputs, and the parent the opposite one.
    s.child = index == 0 ? read_end : write_end;
    s.parent = index == 0 ? write_end : read_end;
    return VKR_SUCCESS;
}

// The runtime works on duplicates: the child's end is closed in the parent
// once the child runs, the parent's goes to proc->in/out/err.
vkr_status set_files(vkr_procattr *attr, int index, vkr_file *child, vkr_file *parent)
{
    if (!child && !parent)
        return EINVAL;
    stream_setup &s = attr->streams[index];
    vkr_file *child_dup = nullptr;
    vkr_file *parent_dup = nullptr;
    vkr_status rv;
    // Both duplicates are made before the attribute is touched. If the second fails, the first is
    // closed again and the stream keeps its previous files.
    if (child && (rv = vkr_file_dup(&child_dup, child, attr->pool)) != VKR_SUCCESS)
        return rv;
    if (parent && (rv = vkr_file_dup(&parent_dup, parent, attr->pool)) != VKR_SUCCESS) {
        close_file(&child_dup);
        return rv;
    }
    if (child_dup) {
        close_file(&s.child);
        s.child = child_dup;
        // Giving the child a file cancels an earlier VKR_NO_FILE. A call with only a parent end
        // leaves this flag alone.
        s.close = false;
    }
    if (parent_dup) {
        close_file(&s.parent);
        s.parent = parent_dup;
    }
    return VKR_SUCCESS;
}

// Turns a missing file into -1, which run_child reads as "no descriptor prepared for this stream".
int os_fd(vkr_file *f)
{
    vkr_os_file fd = -1;
    if (!f || vkr_os_file_get(&fd, f) != VKR_SUCCESS)
        return -1;
    return fd;
}

// getpwnam_r/getgrnam_r with a buffer that grows on ERANGE.
template <typename Entry, typename Lookup>
vkr_status lookup_entry(const char *name, Entry *entry, std::vector<char> &buf, Lookup lookup)
{
    buf.resize(1024);
    // Tries buffers of 1024, 4096, 16384 bytes and so on, eight sizes up to 16 MiB, then gives up
    // with ERANGE. The strings of the filled entry point into buf, so the caller must keep buf as
    // long as it uses them.
    for (int tries = 0; tries < 8; ++tries) {
        Entry *result = nullptr;
        int rv = lookup(name, entry, buf.data(), buf.size(), &result);
        if (rv == ERANGE) {
            buf.resize(buf.size() * 4);
            continue;
        }
        if (rv != 0)
            return rv;
        // The lookup returns 0 with a null result when it worked but found no such name; that
        // becomes ENOENT, so success means the entry is filled.
        return result ? VKR_SUCCESS : ENOENT;
    }
    return ERANGE;
}

// Splits a waitpid status into a reason and a number. A child that calls exit(3) gives
// VKR_PROC_EXIT and 3; one killed by SIGKILL gives VKR_PROC_SIGNAL and 9, with the core flag added
// to the reason if it dumped core. Either output pointer may be null.
void decode_status(int status, int *exitcode, vkr_exit_why_e *exitwhy)
{
    int code;
    vkr_exit_why_e why;
    if (WIFEXITED(status)) {
        why = VKR_PROC_EXIT;
        code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        why = VKR_PROC_SIGNAL;
        if (WCOREDUMP(status))
            why = static_cast<vkr_exit_why_e>(VKR_PROC_SIGNAL | VKR_PROC_SIGNAL_CORE);
        code = WTERMSIG(status);
    } else {
        // Stopped or continued: not an end; report it as the raw status.
        why = VKR_PROC_EXIT;
        code = status;
    }
    if (exitcode)
        *exitcode = code;
    if (exitwhy)
        *exitwhy = why;
}

// Passes on waitpid's result: the pid of a child, 0 when WNOHANG found none ready, or -1 with
// errno set to something other than EINTR.
pid_t wait_retrying(pid_t pid, int *status, int options)
{
    pid_t r;
    do {
        r = waitpid(pid, status, options);
    } while (r < 0 && errno == EINTR);
    return r;
}

// What the child knows about its set-up; all of it prepared in the parent.
struct child_plan {
    vkr_procattr *attr;
    vkr_pool *pool;
    const char *progname;
    char *const *argv;
    char *const *envp; // for VKR_PROGRAM and VKR_SHELLCMD
    // Indexed by target descriptor: stream_fd[1] is what becomes standard output, or -1 for none.
    // run_child rewrites entries when it has to move them.
    int stream_fd[3];
    // The write end of the error pipe, or -1 when error checking is off.
    int error_fd;
};

// Ends the child after a failed step: the caller's error function runs first, then errno goes to
// the parent, which is blocked reading the pipe in vkr_proc_create.
[[noreturn]] void child_fail(const child_plan &plan, int err, const char *description)
{
    if (plan.attr->errfn)
        plan.attr->errfn(plan.pool, err, description);
    if (plan.error_fd >= 0) {
        ssize_t n;
        do {
            // An int is far smaller than PIPE_BUF, so the write is not split; only an interruption
            // by a signal calls for another try.
            n = write(plan.error_fd, &err, sizeof err);
        } while (n < 0 && errno == EINTR);
    }
    // Uses _exit rather than exit, since the child holds copies of the parent's exit handlers and
    // unflushed stdio buffers; exit would run the handlers and write the buffered output a second
    // time.
    _exit(kExecFailedExit);
}

[[noreturn]] void child_fail_errno(const child_plan &plan, const char *what, const char *arg)
{
    // Read before anything else, because snprintf and strerror may change errno.
    int err = errno;
    char text[512];
    if (arg)
        std::snprintf(text, sizeof text, "%s '%s': %s", what, arg, strerror(err));
    else
        std::snprintf(text, sizeof text, "%s: %s", what, strerror(err));
    child_fail(plan, err, text);
}

// Keep a descriptor clear of 0..2 so that moving the streams cannot
// overwrite it.
int lift_above_std(int fd)
{
    if (fd < 0 || fd > 2)
        return fd;
    // The copy keeps close-on-exec. For the error pipe this matters: the parent takes end of file
    // as a successful exec, and that needs the exec to close the copy too.
    return fcntl(fd, F_DUPFD_CLOEXEC, 3);
}

// Runs between fork and exec and does not return. The steps depend on each other: streams first,
// while the prepared descriptors are open, then signals, directory and session, then the group
// before the user, then limits, then exec.
[[noreturn]] void run_child(child_plan &plan)
{
    vkr_procattr *attr = plan.attr;
    static const char *const stream_names[3] = {"standard input", "standard output",
                                                "standard error"};

    plan.error_fd = lift_above_std(plan.error_fd);
    for (int i = 0; i < 3; ++i) {
        int fd = plan.stream_fd[i];
        // Sources that sit in 0..2 but not in their own place are moved up before any dup2. With
        // stream_fd {-1, 2, 1}, output and error swapped, a direct dup2(2, 1) would overwrite
        // descriptor 1 while stream 2 still needs it; after lifting, both sources lie at 3 or
        // above.
        if (fd >= 0 && fd <= 2 && fd != i) {
            plan.stream_fd[i] = lift_above_std(fd);
            if (plan.stream_fd[i] < 0)
                child_fail_errno(plan, "setting up the", stream_names[i]);
        }
    }

    // Opened when a stream first needs it and then shared by the others. It is close-on-exec, so
    // exec drops it, while the copies dup2 makes on 0..2 stay open.
    int devnull = -1;
    for (int i = 0; i < 3; ++i) {
        int fd = plan.stream_fd[i];
        if (attr->streams[i].close) {
            close(i);
            continue;
        }
        if (fd < 0 && attr->detached) {
            // A detached process keeps no tie to our terminal.
            if (devnull < 0)
                devnull = lift_above_std(vkr_proc_detail::open_cloexec("/dev/null", O_RDWR));
            fd = devnull;
        }
        // With nothing prepared and no detaching, the descriptor inherited from the parent stays
        // in place.
        if (fd < 0)
            continue;
        int rv;
        // dup2 onto the same number does nothing and would leave a close-on-exec flag set, so exec
        // would close the stream. Here the flag is cleared by hand; in the other branch dup2 gives
        // a copy without it.
        if (fd == i)
            rv = fcntl(i, F_SETFD, 0);
        else
            while ((rv = dup2(fd, i)) < 0 && errno == EINTR) {
            }
        if (rv < 0)
            child_fail_errno(plan, "setting up the", stream_names[i]);
    }

    // Descriptors that pools hold for their own process go before exec.
    vkr_pool_cleanup_for_exec();

    // The program starts with a clean signal state, whatever this thread
    // had blocked or ignored.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // Exec puts caught signals back to their default by itself but keeps ignored ones ignored,
    // hence the explicit reset of these two.
    signal(SIGCHLD, SIG_DFL);
    signal(SIGPIPE, SIG_DFL);

    if (attr->currdir && chdir(attr->currdir) < 0)
        child_fail_errno(plan, "changing the directory to", attr->currdir);
    if (attr->detached && setsid() < 0)
        child_fail_errno(plan, "starting a new session", nullptr);
    // The group must change before the user: once setuid has given up root, the process may no
    // longer pick another group.
    if (attr->set_gid && setgid(attr->gid) < 0)
        child_fail_errno(plan, "setting the group", nullptr);
    if (attr->set_uid) {
        // Only root may load supplementary groups, and it has to happen while still root, so
        // before setuid. Without a chosen group, the current one is passed as the base group.
        if (geteuid() == 0 && attr->username &&
            initgroups(attr->username, attr->set_gid ? attr->gid : getgid()) < 0)
            child_fail_errno(plan, "setting the groups of", attr->username);
        if (setuid(attr->uid) < 0)
            child_fail_errno(plan, "setting the user", attr->username);
    }
    for (int i = 0; i < attr->nlimits; ++i)
        if (setrlimit(attr->limits[i].resource, &attr->limits[i].limit) < 0)
            child_fail_errno(plan, "setting a resource limit", nullptr);

    // The exec calls return only on failure, so reaching the code after the switch means an error.
    // The _ENV types and VKR_PROGRAM_PATH keep the environment inherited from the parent; the
    // other two use plan.envp.
    switch (attr->cmdtype) {
    case VKR_SHELLCMD:
        execve(kShell, plan.argv, plan.envp);
        break;
    case VKR_SHELLCMD_ENV:
        execv(kShell, plan.argv);
        break;
    case VKR_PROGRAM:
        execve(plan.progname, plan.argv, plan.envp);
        break;
    case VKR_PROGRAM_ENV:
        execv(plan.progname, plan.argv);
        break;
    case VKR_PROGRAM_PATH:
        execvp(plan.progname, plan.argv);
        break;
    }
    child_fail_errno(plan, "executing", plan.progname);
}

} // namespace

// The attribute lives in the given pool, which also supplies its strings, pipes and duplicated
// files.
vkr_status vkr_procattr_create(vkr_procattr **new_attr, vkr_pool *cont)
{
    if (!new_attr || !cont)
        return EINVAL;
    auto *attr = static_cast<vkr_procattr *>(vkr_pcalloc(cont, sizeof(vkr_procattr)));
    attr->pool = cont;
    attr->cmdtype = VKR_PROGRAM;
    *new_attr = attr;
    return VKR_SUCCESS;
}

// Applies input, output and error in that order and stops at the first failure; streams already
// handled keep their new setting.
vkr_status vkr_procattr_io_set(vkr_procattr *attr, int32_t in, int32_t out, int32_t err)
{
    vkr_status rv = set_stream(attr, 0, in);
    if (rv == VKR_SUCCESS)
        rv = set_stream(attr, 1, out);
    if (rv == VKR_SUCCESS)
        rv = set_stream(attr, 2, err);
    return rv;
}

vkr_status vkr_procattr_child_in_set(vkr_procattr *attr, vkr_file *child_in, vkr_file *parent_in)
{
    return set_files(attr, 0, child_in, parent_in);
}

vkr_status vkr_procattr_child_out_set(vkr_procattr *attr, vkr_file *child_out, vkr_file *parent_out)
{
    return set_files(attr, 1, child_out, parent_out);
}

vkr_status vkr_procattr_child_err_set(vkr_procattr *attr, vkr_file *child_err, vkr_file *parent_err)
{
    return set_files(attr, 2, child_err, parent_err);
}

vkr_status vkr_procattr_dir_set(vkr_procattr *attr, const char *dir)
{
    if (!dir)
        return VKR_STATUS_NO_DIR;
    // Only stored here. The child changes directory, so a path that does not exist shows up as a
    // failed step in run_child, not as an error from this call.
    attr->currdir = vkr_pstrdup(attr->pool, dir);
    return VKR_SUCCESS;
}

vkr_status vkr_procattr_cmdtype_set(vkr_procattr *attr, vkr_cmdtype_e cmd)
{
    // Lists each accepted type, so a value from outside the list is refused with EINVAL and the
    // earlier type stays.
    switch (cmd) {
    case VKR_SHELLCMD:
    case VKR_PROGRAM:
    case VKR_PROGRAM_ENV:
    case VKR_PROGRAM_PATH:
    case VKR_SHELLCMD_ENV:
        attr->cmdtype = cmd;
        return VKR_SUCCESS;
    }
    return EINVAL;
}

vkr_status vkr_procattr_detach_set(vkr_procattr *attr, int32_t detach)
{
    attr->detached = detach != 0;
    return VKR_SUCCESS;
}

// The function is called in the forked child, so what it changes in memory is not seen by the
// parent.
vkr_status vkr_procattr_child_errfn_set(vkr_procattr *attr, vkr_child_errfn *errfn)
{
    attr->errfn = errfn;
    return VKR_SUCCESS;
}

// With checking off, vkr_proc_create reports success as soon as fork works, and a program that
// cannot be executed is seen later as exit code 127. With it on, the call blocks until the child
// has execed or failed.
vkr_status vkr_procattr_error_check_set(vkr_procattr *attr, int32_t chk)
{
    attr->errchk = chk != 0;
    return VKR_SUCCESS;
}

vkr_status vkr_procattr_addrspace_set(vkr_procattr *, int32_t)
{
    // Every child gets an address space of its own here.
    return VKR_SUCCESS;
}

vkr_status vkr_procattr_user_set(vkr_procattr *attr, const char *username, const char *)
{
    if (!username)
        return EINVAL;
    struct passwd pw;
    std::vector<char> buf;
    vkr_status rv = lookup_entry(username, &pw, buf, getpwnam_r);
    // Returns before any field is set, so an unknown user leaves the attribute as it was.
    if (rv != VKR_SUCCESS)
        return rv;
    attr->uid = pw.pw_uid;
    attr->set_uid = true;
    attr->username = vkr_pstrdup(attr->pool, username);
    // A group chosen by name wins whichever of the two setters is called first; otherwise the
    // child gets the user's primary group.
    if (!attr->group_explicit) {
        attr->gid = pw.pw_gid;
        attr->set_gid = true;
    }
    return VKR_SUCCESS;
}

vkr_status vkr_procattr_group_set(vkr_procattr *attr, const char *groupname)
{
    if (!groupname)
        return EINVAL;
    struct group gr;
    std::vector<char> buf;
    vkr_status rv = lookup_entry(groupname, &gr, buf, getgrnam_r);
    if (rv != VKR_SUCCESS)
        return rv;
    attr->gid = gr.gr_gid;
    attr->set_gid = true;
    attr->group_explicit = true;
    return VKR_SUCCESS;
}

vkr_status vkr_procattr_limit_set(vkr_procattr *attr, int32_t what, struct rlimit *limit)
{
    if (!limit || what < 0 || what >= RLIM_NLIMITS)
        return EINVAL;
    // Setting the same resource again replaces its limit instead of taking another slot. ENOSPC
    // therefore comes only with a ninth different resource.
    for (int i = 0; i < attr->nlimits; ++i) {
        if (attr->limits[i].resource == what) {
            attr->limits[i].limit = *limit;
            return VKR_SUCCESS;
        }
    }
    if (attr->nlimits == kMaxLimits)
        return ENOSPC;
    attr->limits[attr->nlimits].resource = what;
    attr->limits[attr->nlimits].limit = *limit;
    ++attr->nlimits;
    return VKR_SUCCESS;
}

// Returns twice, like fork: VKR_STATUS_IN_CHILD in the new process and VKR_STATUS_IN_PARENT in the
// old one. The caller must tell these apart from an errno value, which means no process was made.
vkr_status vkr_proc_fork(vkr_proc *proc, vkr_pool *)
{
    if (!proc)
        return VKR_STATUS_NO_PROC;
    pid_t pid = fork();
    if (pid < 0)
        return errno;
    if (pid == 0) {
        proc->pid = getpid();
        proc->in = proc->out = proc->err = nullptr;
        return VKR_STATUS_IN_CHILD;
    }
    proc->pid = pid;
    return VKR_STATUS_IN_PARENT;
}

vkr_status vkr_proc_create(vkr_proc *new_proc, const char *progname, const char *const *args,
                           const char *const *env, vkr_procattr *attr, vkr_pool *pool)
{
    if (!new_proc)
        return VKR_STATUS_NO_PROC;
    // Set before any step can fail, so that after an error vkr_proc_wait and vkr_proc_kill refuse
    // this vkr_proc instead of acting on a stale pid.
    new_proc->pid = -1;
    new_proc->in = new_proc->out = new_proc->err = nullptr;
    if (!progname || !pool)
        return EINVAL;
    if (!attr) {
        vkr_status rv = vkr_procattr_create(&attr, pool);
        if (rv != VKR_SUCCESS)
            return rv;
    }

    // Argument vector: the given one, or just the program's name.
    size_t nargs = 0;
    if (args)
        while (args[nargs])
            ++nargs;
    const char *const only_name[] = {progname, nullptr};
    // Covers both a null args and an empty list, so argv[0] is present in each case.
    if (nargs == 0) {
        args = only_name;
        nargs = 1;
    }

    char **argv;
    bool shell = attr->cmdtype == VKR_SHELLCMD || attr->cmdtype == VKR_SHELLCMD_ENV;
    if (shell) {
        // "/bin/sh -c" with the words joined by spaces.
        size_t len = 0;
        // Each word counts its length plus one byte, for the space after it or, for the last word,
        // the terminating zero. "echo" and "hi" need 5 + 3 = 8 bytes: "echo hi" and its zero. The
        // words are not quoted, so the shell interprets spaces and special characters in them.
        for (size_t i = 0; i < nargs; ++i)
            len += std::strlen(args[i]) + 1;
        char *command = static_cast<char *>(vkr_palloc(pool, len));
        char *dst = command;
        for (size_t i = 0; i < nargs; ++i) {
            size_t l = std::strlen(args[i]);
            std::memcpy(dst, args[i], l);
            dst += l;
            *dst++ = i + 1 < nargs ? ' ' : '\0';
        }
        argv = static_cast<char **>(vkr_palloc(pool, 4 * sizeof(char *)));
        argv[0] = const_cast<char *>(kShell);
        argv[1] = const_cast<char *>("-c");
        argv[2] = command;
        argv[3] = nullptr;
    } else {
        argv = static_cast<char **>(vkr_palloc(pool, (nargs + 1) * sizeof(char *)));
        for (size_t i = 0; i < nargs; ++i)
            argv[i] = const_cast<char *>(args[i]);
        argv[nargs] = nullptr;
    }
    static char *const empty_env[] = {nullptr};
    // A null env gives the child an empty environment, not the parent's. Only VKR_PROGRAM and
    // VKR_SHELLCMD look at it.
    char *const *envp = env ? const_cast<char *const *>(env) : empty_env;

    child_plan plan{};
    plan.attr = attr;
    plan.pool = pool;
    plan.progname = progname;
    plan.argv = argv;
    plan.envp = envp;
    for (int i = 0; i < 3; ++i)
        plan.stream_fd[i] = os_fd(attr->streams[i].child);
    plan.error_fd = -1;

    int errpipe[2] = {-1, -1};
    if (attr->errchk) {
        // pipe2 sets close-on-exec in the same step as it creates the pipe, so a program started
        // by another thread at that moment cannot keep the write end open and delay the end of
        // file.
        if (pipe2(errpipe, O_CLOEXEC) < 0)
            return errno;
        plan.error_fd = errpipe[1];
    }

    pid_t pid = fork();
    if (pid < 0) {
        vkr_status rv = errno;
        close_quietly(errpipe[0]);
        close_quietly(errpipe[1]);
        return rv;
    }
    if (pid == 0) {
        close_quietly(errpipe[0]);
        run_child(plan);
    }

    vkr_status result = VKR_SUCCESS;
    if (attr->errchk) {
        // The parent must drop its own write end before reading, or the read below would never see
        // end of file.
        close(errpipe[1]);
        int child_err = 0;
        size_t got = 0;
        // Blocks until the child's copy of the write end is gone. After a successful exec, read
        // returns 0 at once and got stays 0; after a failed step, got reaches the size of an int.
        while (got < sizeof child_err) {
            ssize_t n = read(errpipe[0], reinterpret_cast<char *>(&child_err) + got,
                             sizeof child_err - got);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            got += static_cast<size_t>(n);
        }
        close(errpipe[0]);
        if (got == sizeof child_err) {
            // The child exits right after reporting; reap it here so the
            // failure leaves nothing behind.
            int status;
            wait_retrying(pid, &status, 0);
            // A reported 0 must not pass for success, so it becomes a general error.
            result = child_err ? child_err : VKR_STATUS_GENERAL;
        }
    }

    // The child has its own copies by now. A write end kept open here would stop the parent from
    // ever reading end of file on the child's output.
    for (auto &s : attr->streams)
        close_file(&s.child);
    if (result != VKR_SUCCESS) {
        for (auto &s : attr->streams)
            close_file(&s.parent);
        return result;
    }
    new_proc->pid = pid;
    new_proc->in = attr->streams[0].parent;
    new_proc->out = attr->streams[1].parent;
    new_proc->err = attr->streams[2].parent;
    // Ownership has passed to new_proc. Clearing the pointers keeps a later change to this
    // attribute from closing files the caller is using.
    for (auto &s : attr->streams)
        s.parent = nullptr;
    return VKR_SUCCESS;
}

vkr_status vkr_proc_wait(vkr_proc *proc, int *exitcode, vkr_exit_why_e *exitwhy,
                         vkr_wait_how_e waithow)
{
    // A pid of 0 or below would mean "any child" to waitpid: never that.
    if (!proc || proc->pid <= 0)
        return ECHILD;
    int status = 0;
    // With VKR_NOWAIT a result of 0 means the child is still running; exitcode and exitwhy are
    // then left untouched.
    pid_t r = wait_retrying(proc->pid, &status, waithow == VKR_NOWAIT ? WNOHANG : 0);
    if (r < 0)
        return errno;
    if (r == 0)
        return VKR_STATUS_CHILD_NOT_DONE;
    decode_status(status, exitcode, exitwhy);
    return VKR_STATUS_CHILD_DONE;
}

// Waits for whichever child ends first and stores its pid in proc. When none is ready the pid is
// set to 0, and on an error to -1; vkr_proc_wait and vkr_proc_kill refuse both values.
vkr_status vkr_proc_wait_all_procs(vkr_proc *proc, int *exitcode, vkr_exit_why_e *exitwhy,
                                   vkr_wait_how_e waithow, vkr_pool *)
{
    if (!proc)
        return VKR_STATUS_NO_PROC;
    int status = 0;
    pid_t r = wait_retrying(-1, &status, waithow == VKR_NOWAIT ? WNOHANG : 0);
    if (r < 0) {
        proc->pid = -1;
        return errno;
    }
    proc->pid = r;
    if (r == 0)
        return VKR_STATUS_CHILD_NOT_DONE;
    decode_status(status, exitcode, exitwhy);
    return VKR_STATUS_CHILD_DONE;
}

// Moves the calling process itself into the background. With daemonize the original process exits
// and only the forked child returns, as one that leads no process group, which setsid requires.
vkr_status vkr_proc_detach(int daemonize)
{
    if (daemonize) {
        pid_t pid = fork();
        if (pid < 0)
            return errno;
        if (pid > 0)
            _exit(0);
    }
    // Without our own fork the caller may lead its process group, where
    // setsid fails; it then stays in its session, which is all it asked.
    if (setsid() < 0 && daemonize)
        return errno;
    int fd = vkr_proc_detail::open_cloexec("/dev/null", O_RDWR);
    if (fd < 0)
        return errno;
    for (int i = 0; i < 3; ++i) {
        // If a standard descriptor was closed, open may return that very number. With 0 closed, fd
        // is 0: it stays in place, loses its close-on-exec flag, and is copied onto 1 and 2.
        if (fd == i) {
            fcntl(i, F_SETFD, 0);
            continue;
        }
        int rv;
        while ((rv = dup2(fd, i)) < 0 && errno == EINTR) {
        }
        if (rv < 0) {
            vkr_status err = errno;
            close_quietly(fd);
            return err;
        }
    }
    // An fd of 0 to 2 is now one of the standard streams and must stay open; only an extra
    // descriptor is closed.
    if (fd > 2)
        close(fd);
    return VKR_SUCCESS;
}

vkr_status vkr_proc_kill(vkr_proc *proc, int sig)
{
    // 0 and negative pids address process groups; a gone process is ESRCH.
    if (!proc || proc->pid <= 0)
        return ESRCH;
    // Signal 0 sends nothing and only checks that the process exists and may be signalled.
    if (kill(proc->pid, sig) < 0)
        return errno;
    return VKR_SUCCESS;
}
