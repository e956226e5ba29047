// vkrunas: run a CGI program as another user and group.
//
// Installed set-user-id root and started by the server's CGI support as
//   vkrunas USER GROUP PROGRAM [ARG...]
// It accepts only the server's user as caller, checks the target identity,
// then drops to it and checks the program and the directory that holds it
// before exec'ing. Every refusal is final and has its own exit status; any
// doubt in a check is a refusal. Only the C library is used: nothing here
// allocates beyond the environment vector, and nothing runs before the
// environment has been replaced.
//
// The policy is fixed at build time (support/vkrunas.cmake).
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include "tool_options.h"

#if !defined(VK_DOC_ROOT) || !defined(VK_GID_MIN) || !defined(VK_VELKORD_USER) ||                  \
    !defined(VK_LOG_EXEC) || !defined(VK_SAFE_PATH) || !defined(VK_UID_MIN) ||                     \
    !defined(VK_USERDIR_SUFFIX)
#error "vkrunas needs its settings as compile definitions (see support/vkrunas.cmake)"
#endif

extern char **environ;

namespace {

constexpr size_t max_path = 1024;     // working and document root paths
constexpr size_t env_slots = 256;     // PATH, the kept variables, the terminator
constexpr size_t max_name = 256;      // user and group names
constexpr size_t max_home = 4096;     // home directory paths
constexpr size_t max_log_line = 8192; // one formatted message before escaping

// Variables that may reach the program, matched as prefixes in this order.
constexpr const char *safe_env_lst[] = {
    "HTTP_",
    "SSL_",
    "AUTH_TYPE=",
    "CONTENT_LENGTH=",
    "CONTENT_TYPE=",
    "CONTEXT_DOCUMENT_ROOT=",
    "CONTEXT_PREFIX=",
    "DATE_GMT=",
    "DATE_LOCAL=",
    "DOCUMENT_NAME=",
    "DOCUMENT_PATH_INFO=",
    "DOCUMENT_ROOT=",
    "DOCUMENT_URI=",
    "GATEWAY_INTERFACE=",
    "HTTPS=",
    "LAST_MODIFIED=",
    "PATH_INFO=",
    "PATH_TRANSLATED=",
    "QUERY_STRING=",
    "QUERY_STRING_UNESCAPED=",
    "REMOTE_ADDR=",
    "REMOTE_HOST=",
    "REMOTE_IDENT=",
    "REMOTE_PORT=",
    "REMOTE_USER=",
    "REDIRECT_ERROR_NOTES=",
    "REDIRECT_HANDLER=",
    "REDIRECT_QUERY_STRING=",
    "REDIRECT_REMOTE_USER=",
    "REDIRECT_SCRIPT_FILENAME=",
    "REDIRECT_STATUS=",
    "REDIRECT_URL=",
    "REQUEST_METHOD=",
    "REQUEST_URI=",
    "REQUEST_SCHEME=",
    "SCRIPT_FILENAME=",
    "SCRIPT_NAME=",
    "SCRIPT_URI=",
    "SCRIPT_URL=",
    "SERVER_ADMIN=",
    "SERVER_NAME=",
    "SERVER_ADDR=",
    "SERVER_PORT=",
    "SERVER_PROTOCOL=",
    "SERVER_SIGNATURE=",
    "SERVER_SOFTWARE=",
    "UNIQUE_ID=",
    "USER_NAME=",
    "TZ=",
};
static_assert(sizeof safe_env_lst / sizeof safe_env_lst[0] == 49);

FILE *log_file = nullptr;

bool starts_with(const char *s, const char *prefix)
{
    return std::strncmp(s, prefix, std::strlen(prefix)) == 0;
}

[[noreturn]] void log_open_failure(const char *why)
{
    std::fputs("vkrunas failure: could not open log file\n", stderr);
    std::fprintf(stderr, "fopen: %s\n", why);
    std::exit(1);
}

// The log is opened while we are still root, so it must be ours beyond
// doubt: no symbolic link, no FIFO or device, no second name through which
// somebody else could have prepared it, nobody else able to write it.
void open_log()
{
    int fd =
        open(VK_LOG_EXEC,
             O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0600);
    if (fd < 0)
        log_open_failure(std::strerror(errno));
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 || st.st_nlink != 1 ||
        (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        close(fd);
        log_open_failure("not a regular file owned by root, with one link, writable by root only");
    }
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) {
        close(fd);
        log_open_failure(std::strerror(errno));
    }
    log_file = fdopen(fd, "a");
    if (!log_file) {
        close(fd);
        log_open_failure(std::strerror(errno));
    }
}

// Control characters (and the backslash that introduces the escapes) are
// written as escapes, so no argument can start a line of its own.
void write_escaped(const char *text, size_t len)
{
    for (size_t i = 0; i < len; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\\')
            std::fputs("\\\\", log_file);
        else if (c < 0x20 || c == 0x7f)
            std::fprintf(log_file, "\\x%02x", c);
        else
            std::fputc(c, log_file);
    }
}

void err_output(bool is_error, const char *fmt, va_list ap)
{
    if (!log_file)
        open_log();
    if (is_error)
        std::fputs("vkrunas policy violation: see vkrunas log for more details\n", stderr);

    char message[max_log_line];
    int n = std::vsnprintf(message, sizeof message, fmt, ap);
    size_t len = n < 0 ? 0 : static_cast<size_t>(n);
    if (len >= sizeof message)
        len = sizeof message - 1;
    if (len > 0 && message[len - 1] == '\n')
        --len;

    time_t now = time(nullptr);
    struct tm lt;
    if (!localtime_r(&now, &lt))
        std::memset(&lt, 0, sizeof lt);
    std::fprintf(log_file, "[%d-%.2d-%.2d %.2d:%.2d:%.2d]: ", lt.tm_year + 1900, lt.tm_mon + 1,
                 lt.tm_mday, lt.tm_hour, lt.tm_min, lt.tm_sec);
    write_escaped(message, len);
    std::fputc('\n', log_file);
    std::fflush(log_file);
}

__attribute__((format(printf, 1, 2))) void log_err(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    err_output(true, fmt, ap);
    va_end(ap);
}

__attribute__((format(printf, 1, 2))) void log_no_err(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    err_output(false, fmt, ap);
    va_end(ap);
}

// A client's Proxy header arrives as HTTP_PROXY; it must not become the
// proxy setting of the program. A header value that looks like a shell
// function definition is not passed either.
bool allowed_variable(const char *entry)
{
    const char *eq = std::strchr(entry, '=');
    if (!eq || eq == entry)
        return false;
    if (starts_with(entry, "HTTP_PROXY="))
        return false;
    if (starts_with(entry, "HTTP_") && starts_with(eq + 1, "() "))
        return false;
    for (const char *prefix : safe_env_lst)
        if (starts_with(entry, prefix))
            return true;
    return false;
}

void clean_env()
{
    char **cleanenv = static_cast<char **>(std::calloc(env_slots, sizeof(char *)));
    if (!cleanenv) {
        log_err("failed to malloc memory for environment\n");
        std::exit(120);
    }
    static char path_entry[] = "PATH=" VK_SAFE_PATH;
    size_t kept = 0;
    cleanenv[kept++] = path_entry;
    for (char **ep = environ; ep && *ep && kept < env_slots - 1; ++ep)
        if (allowed_variable(*ep))
            cleanenv[kept++] = *ep;
    cleanenv[kept] = nullptr;
    environ = cleanenv;
}

bool all_digits(const char *text)
{
    return *text && std::strspn(text, "0123456789") == std::strlen(text);
}

// An id written in digits; false when it does not fit the id type.
template <typename Id>
bool parse_id(const char *text, Id *value)
{
    errno = 0;
    char *end = nullptr;
    unsigned long long v = std::strtoull(text, &end, 10);
    if (errno != 0 || *end != '\0' || v != static_cast<Id>(v))
        return false;
    *value = static_cast<Id>(v);
    return true;
}

bool copy_text(char *dst, size_t size, const char *src)
{
    size_t len = std::strlen(src);
    if (len >= size)
        return false;
    std::memcpy(dst, src, len + 1);
    return true;
}

// Inside the root as a path, component by component: the root itself or
// below "root/"; ".../htdocs2" is not inside ".../htdocs".
bool path_inside(const char *path, const char *root)
{
    size_t len = std::strlen(root);
    while (len > 1 && root[len - 1] == '/')
        --len;
    if (len == 1 && root[0] == '/')
        return path[0] == '/';
    if (std::strncmp(path, root, len) != 0)
        return false;
    return path[len] == '\0' || path[len] == '/';
}

bool traversing_command(const char *cmd)
{
    size_t len = std::strlen(cmd);
    if (cmd[0] == '/' || starts_with(cmd, "../") || std::strstr(cmd, "/../"))
        return true;
    return std::strcmp(cmd, "..") == 0 || (len >= 3 && std::strcmp(cmd + len - 3, "/..") == 0);
}

void print_settings()
{
    std::fprintf(stderr, " -D VK_DOC_ROOT=\"%s\"\n", VK_DOC_ROOT);
    std::fprintf(stderr, " -D VK_GID_MIN=%d\n", VK_GID_MIN);
    std::fprintf(stderr, " -D VK_VELKORD_USER=\"%s\"\n", VK_VELKORD_USER);
    std::fprintf(stderr, " -D VK_LOG_EXEC=\"%s\"\n", VK_LOG_EXEC);
    std::fprintf(stderr, " -D VK_SAFE_PATH=\"%s\"\n", VK_SAFE_PATH);
    std::fprintf(stderr, " -D VK_UID_MIN=%d\n", VK_UID_MIN);
#ifdef VK_UMASK
    std::fprintf(stderr, " -D VK_UMASK=%03o\n", static_cast<unsigned>(VK_UMASK));
#endif
    std::fprintf(stderr, " -D VK_USERDIR_SUFFIX=\"%s\"\n", VK_USERDIR_SUFFIX);
}

// What the command line and the caller ask for.
struct invocation {
    uid_t caller_uid;
    char caller_name[max_name];
    bool caller_is_server;
    const char *target_user; // without the "~" of a user directory
    const char *target_group;
    const char *cmd;
    bool userdir;
};

// Who the program runs as.
struct target_identity {
    uid_t uid;
    gid_t gid;
    char uname[max_name];
    char gname[max_name];
    char home[max_home];
};

// Where the program is, as the checks found it.
struct program_place {
    char cwd[max_path];
    char dwd[max_path]; // the tree programs may come from
    char real_dir[max_path];
    const char *base; // the program's name within its directory
    int dir_fd;       // its directory, held open from the checks to the exec
    struct stat dir_info;
    struct stat prg_info;
};

// Steps 2 to 4: who is calling, -V, and the arguments.
[[noreturn]] void usage(std::FILE *out, int status)
{
    std::fputs("Usage: vkrunas USER GROUP PROGRAM [ARG...]\n"
               "       vkrunas -V\n"
               "       vkrunas --help | --version\n"
               "Runs PROGRAM, relative to the current directory, as USER and GROUP\n"
               "(names or numeric ids; ~USER: a program in USER's own directory).\n"
               "Only the server's user may call it. -V (root and the server's user\n"
               "only) prints the compiled-in settings.\n",
               out);
    std::exit(status);
}

void parse_invocation(int argc, char *argv[], invocation &in)
{
    // Answered for anybody and before any check: they reveal nothing.
    switch (vk_tool::classify(argc > 1 ? argv[1] : nullptr).kind) {
    case vk_tool::long_kind::none:
        break;
    case vk_tool::long_kind::help:
        usage(stdout, 0);
    case vk_tool::long_kind::version:
        vk_tool::print_version("vkrunas");
        std::exit(0);
    case vk_tool::long_kind::unknown:
        vk_tool::report_unknown("vkrunas", argv[1]);
        usage(stderr, 101);
    }
    in.caller_uid = getuid();
    struct passwd *pw = getpwuid(in.caller_uid);
    if (!pw) {
        log_err("crit: invalid uid: (%lu)\n", static_cast<unsigned long>(in.caller_uid));
        std::exit(102);
    }
    if (!copy_text(in.caller_name, sizeof in.caller_name, pw->pw_name)) {
        log_err("crit: invalid uid: (%lu)\n", static_cast<unsigned long>(in.caller_uid));
        std::exit(102);
    }
    in.caller_is_server = std::strcmp(in.caller_name, VK_VELKORD_USER) == 0;

    // The settings, for root and the server user only.
    if (argc > 1 && std::strcmp(argv[1], "-V") == 0 &&
        (in.caller_uid == 0 || in.caller_is_server)) {
        print_settings();
        std::exit(0);
    }

    if (argc < 4) {
        log_err("too few arguments\n");
        std::exit(101);
    }
    in.target_user = argv[1];
    in.target_group = argv[2];
    in.cmd = argv[3];
    // "~" selects the user's own directory tree.
    in.userdir = in.target_user[0] == '~';
    if (in.userdir)
        ++in.target_user;
}

// Steps 5 and 6: only the server may call, and with no absolute program
// and no way up out of the directory.
void check_invocation(const invocation &in)
{
    if (!in.caller_is_server) {
        log_err("user mismatch (%s instead of %s)\n", in.caller_name, VK_VELKORD_USER);
        std::exit(103);
    }
    if (traversing_command(in.cmd)) {
        log_err("invalid command (%s)\n", in.cmd);
        std::exit(104);
    }
}

// Steps 7 to 9: the target user and group.
void resolve_target(const invocation &in, target_identity &who)
{
    const char *target_user = in.target_user;
    struct passwd *tpw = nullptr;
    if (all_digits(target_user)) {
        uid_t numeric_uid;
        if (parse_id(target_user, &numeric_uid))
            tpw = getpwuid(numeric_uid);
        if (!tpw) {
            log_err("invalid target user id: (%s)\n", target_user);
            std::exit(121);
        }
    } else {
        tpw = getpwnam(target_user);
        if (!tpw) {
            log_err("invalid target user name: (%s)\n", target_user);
            std::exit(105);
        }
    }
    if (!copy_text(who.uname, sizeof who.uname, tpw->pw_name) ||
        !copy_text(who.home, sizeof who.home, tpw->pw_dir)) {
        log_err("invalid target user name: (%s)\n", target_user);
        std::exit(105);
    }
    who.uid = tpw->pw_uid;

    const char *target_group = in.target_group;
    struct group *gr = nullptr;
    if (all_digits(target_group)) {
        gid_t numeric_gid;
        if (parse_id(target_group, &numeric_gid))
            gr = getgrgid(numeric_gid);
        if (!gr) {
            log_err("invalid target group id: (%s)\n", target_group);
            std::exit(106);
        }
    } else {
        gr = getgrnam(target_group);
        if (!gr) {
            log_err("invalid target group name: (%s)\n", target_group);
            std::exit(106);
        }
    }
    if (!copy_text(who.gname, sizeof who.gname, gr->gr_name)) {
        log_err("invalid target group name: (%s)\n", target_group);
        std::exit(106);
    }
    who.gid = gr->gr_gid;

    log_no_err("uid: (%s/%s) gid: (%s/%s) cmd: %s\n", target_user, who.uname, target_group,
               who.gname, in.cmd);
}

// Steps 10 to 13: never root, never a system account; group first, then
// user; and none of the old identity left to take back.
void become_target(const target_identity &who, const char *cmd)
{
    const uid_t uid = who.uid;
    const gid_t gid = who.gid;
    if (uid == 0 || uid < static_cast<uid_t>(VK_UID_MIN)) {
        log_err("cannot run as forbidden uid (%lu/%s)\n", static_cast<unsigned long>(uid), cmd);
        std::exit(107);
    }
    if (gid == 0 || gid < static_cast<gid_t>(VK_GID_MIN)) {
        log_err("cannot run as forbidden gid (%lu/%s)\n", static_cast<unsigned long>(gid), cmd);
        std::exit(108);
    }
    if (setgid(gid) != 0 || initgroups(who.uname, gid) != 0) {
        log_err("failed to setgid (%lu: %s)\n", static_cast<unsigned long>(gid), cmd);
        std::exit(109);
    }
    gid_t rg, eg, sg;
    if (getresgid(&rg, &eg, &sg) != 0 || rg != gid || eg != gid || sg != gid) {
        log_err("failed to setgid (%lu: %s)\n", static_cast<unsigned long>(gid), cmd);
        std::exit(109);
    }
    if (setuid(uid) != 0) {
        log_err("failed to setuid (%lu: %s)\n", static_cast<unsigned long>(uid), cmd);
        std::exit(110);
    }
    uid_t ru, eu, su;
    if (getresuid(&ru, &eu, &su) != 0 || ru != uid || eu != uid || su != uid || setuid(0) == 0) {
        log_err("failed to setuid (%lu: %s)\n", static_cast<unsigned long>(uid), cmd);
        std::exit(110);
    }
}

// Steps 14 to 17. The directory that really holds the program is opened
// once; it is checked, entered and executed from through that descriptor,
// so no path component can be swapped between the checks and the exec.
void locate_program(const invocation &in, const target_identity &who, program_place &at)
{
    const char *cmd = in.cmd;
    int cwd_fd = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (!getcwd(at.cwd, sizeof at.cwd) || cwd_fd < 0) {
        log_err("cannot get current working directory\n");
        std::exit(111);
    }

    // The tree programs may come from, as the target sees it.
    if (in.userdir) {
        if (chdir(who.home) != 0 || chdir(VK_USERDIR_SUFFIX) != 0 ||
            !getcwd(at.dwd, sizeof at.dwd) || fchdir(cwd_fd) != 0) {
            log_err("cannot get docroot information (%s)\n", who.home);
            std::exit(112);
        }
    } else {
        if (chdir(VK_DOC_ROOT) != 0 || !getcwd(at.dwd, sizeof at.dwd) || fchdir(cwd_fd) != 0) {
            log_err("cannot get docroot information (%s)\n", VK_DOC_ROOT);
            std::exit(113);
        }
    }
    close(cwd_fd);

    const char *slash = std::strrchr(cmd, '/');
    at.base = slash ? slash + 1 : cmd;
    char dir_text[max_path];
    if (slash) {
        size_t dir_len = static_cast<size_t>(slash - cmd);
        if (dir_len >= sizeof dir_text) {
            log_err("cannot stat directory: (%s/%s)\n", at.cwd, cmd);
            std::exit(115);
        }
        std::memcpy(dir_text, cmd, dir_len);
        dir_text[dir_len] = '\0';
    } else {
        std::strcpy(dir_text, ".");
    }

    // Step 16 for the current directory.
    if (!path_inside(at.cwd, at.dwd)) {
        log_err("command not in docroot (%s/%s)\n", at.cwd, cmd);
        std::exit(114);
    }

    // Step 17: the program's directory, not followed if it is a link.
    at.dir_fd = open(dir_text, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (at.dir_fd < 0 || fchdir(at.dir_fd) != 0 || !getcwd(at.real_dir, sizeof at.real_dir)) {
        log_err("cannot stat directory: (%s/%s)\n", at.cwd, dir_text);
        std::exit(115);
    }
    // Step 16 for the directory the program is really in.
    if (!path_inside(at.real_dir, at.dwd)) {
        log_err("command not in docroot (%s/%s)\n", at.cwd, cmd);
        std::exit(114);
    }
    if (fstat(at.dir_fd, &at.dir_info) != 0 || !S_ISDIR(at.dir_info.st_mode)) {
        log_err("cannot stat directory: (%s)\n", at.real_dir);
        std::exit(115);
    }
}

// Steps 18 to 23: the directory and the program as the target must have them.
void check_program(const target_identity &who, const char *cmd, program_place &at)
{
    const char *cwd = at.cwd;
    if ((at.dir_info.st_mode & (S_IWOTH | S_IWGRP)) != 0) {
        log_err("directory is writable by others: (%s)\n", at.real_dir);
        std::exit(116);
    }

    // A regular file, examined without following a link.
    struct stat &prg_info = at.prg_info;
    if (*at.base == '\0' || fstatat(at.dir_fd, at.base, &prg_info, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(prg_info.st_mode)) {
        log_err("cannot stat program: (%s)\n", cmd);
        std::exit(117);
    }

    if ((prg_info.st_mode & (S_IWOTH | S_IWGRP)) != 0) {
        log_err("file is writable by others: (%s/%s)\n", cwd, cmd);
        std::exit(118);
    }

    if ((prg_info.st_mode & (S_ISUID | S_ISGID)) != 0) {
        log_err("file is either setuid or setgid: (%s/%s)\n", cwd, cmd);
        std::exit(119);
    }

    if (who.uid != at.dir_info.st_uid || who.gid != at.dir_info.st_gid ||
        who.uid != prg_info.st_uid || who.gid != prg_info.st_gid) {
        log_err("target uid/gid (%lu/%lu) mismatch with directory (%lu/%lu) or program "
                "(%lu/%lu)\n",
                static_cast<unsigned long>(who.uid), static_cast<unsigned long>(who.gid),
                static_cast<unsigned long>(at.dir_info.st_uid),
                static_cast<unsigned long>(at.dir_info.st_gid),
                static_cast<unsigned long>(prg_info.st_uid),
                static_cast<unsigned long>(prg_info.st_gid));
        std::exit(120);
    }

    if ((prg_info.st_mode & S_IXUSR) == 0) {
        log_err("file has no execute permission: (%s/%s)\n", cwd, cmd);
        std::exit(121);
    }
}

// Steps 24 and 25: the log stays behind; run what was checked, from the
// directory that was checked.
[[noreturn]] void run_program(char *argv[], const program_place &at, mode_t caller_umask)
{
    int log_fd = fileno(log_file);
    int fd_flags = log_fd < 0 ? -1 : fcntl(log_fd, F_GETFD);
    if (std::setvbuf(log_file, nullptr, _IONBF, 0) != 0 || fd_flags < 0 ||
        fcntl(log_fd, F_SETFD, fd_flags | FD_CLOEXEC) != 0) {
        log_err("error: can't set close-on-exec flag\n");
        std::exit(122);
    }

#ifdef VK_UMASK
    (void)caller_umask;
    umask(static_cast<mode_t>(VK_UMASK));
#else
    umask(caller_umask);
#endif

    char exec_path[max_path + 2];
    if (std::snprintf(exec_path, sizeof exec_path, "./%s", at.base) >=
        static_cast<int>(sizeof exec_path)) {
        errno = ENAMETOOLONG;
    } else {
        execv(exec_path, &argv[3]);
    }
    int exec_errno = errno;
    log_err("(%d)%s: exec failed (%s)\n", exec_errno, std::strerror(exec_errno), argv[3]);
    std::exit(255);
}

} // namespace

int main(int argc, char *argv[])
{
    // Whatever we create as root (the log) is ours alone.
    mode_t caller_umask = umask(077);

    // Step 1: nothing below may see the caller's environment.
    clean_env();

    invocation in;
    parse_invocation(argc, argv, in);
    check_invocation(in);
    target_identity who;
    resolve_target(in, who);
    become_target(who, in.cmd);
    program_place at;
    locate_program(in, who, at);
    check_program(who, in.cmd, at);
    run_program(argv, at, caller_umask);
}
