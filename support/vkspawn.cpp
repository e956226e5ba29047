// vkspawn: bind a listening TCP socket, detach, and start copies of a
// FastCGI application that accept on it as their standard input.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "tool_options.h"
#include "vkr.h"

namespace {

constexpr int listen_backlog = 1024;

constexpr const char *option_letters = "c:p:i:N:";

// On standard error, or on `out` for --help.
[[noreturn]] void usage(std::FILE *out = stderr, int status = 1)
{
    std::fputs("usage: vkspawn -c <command> -p <port> [-i <interface> -N <num>]\n\n"
               "If an interface is not specified, any available will be used.\n",
               out);
    std::exit(status);
}

[[noreturn]] void exit_error(const char *step, vkr_status status)
{
    char buf[256];
    std::fprintf(stderr, "%s: %s\n", step, vkr_strerror(status, buf, sizeof(buf)));
    std::exit(1);
}

// A whole decimal number in [low, high]; anything else (empty text, signs,
// trailing characters, overflow) is refused.
bool parse_number(const char *text, long low, long high, long *value)
{
    if (!text || *text < '0' || *text > '9')
        return false;
    errno = 0;
    char *end = nullptr;
    long v = std::strtol(text, &end, 10);
    if (errno != 0 || *end != '\0' || v < low || v > high)
        return false;
    *value = v;
    return true;
}

// Whether exec of path can succeed as far as we can tell before detaching:
// after that no one would hear about it.
vkr_status check_executable(const char *path)
{
    struct stat st {};
    if (stat(path, &st) != 0)
        return errno;
    if (!S_ISREG(st.st_mode))
        return EACCES;
    if (faccessat(AT_FDCWD, path, X_OK, AT_EACCESS) != 0)
        return errno;
    return VKR_SUCCESS;
}

// In a child: the listening socket becomes descriptor 0, then the
// application replaces us. Any failure ends the child with status 1.
[[noreturn]] void run_child(vkr_socket *listener, const char *command, char *const *args,
                            vkr_pool *pool)
{
    vkr_os_file zero = 0;
    vkr_os_sock sockfd = -1;
    vkr_file *stdin_file = nullptr, *sock_file = nullptr;
    if (vkr_os_sock_get(&sockfd, listener) != VKR_SUCCESS ||
        vkr_os_file_put(&stdin_file, &zero, VKR_FOPEN_READ | VKR_FOPEN_WRITE, pool) !=
            VKR_SUCCESS ||
        vkr_os_file_put(&sock_file, &sockfd, VKR_FOPEN_READ | VKR_FOPEN_WRITE, pool) !=
            VKR_SUCCESS ||
        vkr_file_dup2(stdin_file, sock_file, pool) != VKR_SUCCESS)
        _exit(1);
    execv(command, args);
    _exit(1);
}

// Started with descriptor 0, 1 or 2 closed, the socket would take one of
// them and detaching would put /dev/null over it: fill the gaps first.
bool open_standard_descriptors()
{
    // open() takes the lowest free descriptor: the gap being filled.
    for (int fd = 0; fd < 3; ++fd)
        if (fcntl(fd, F_GETFD) < 0 && errno == EBADF && open("/dev/null", O_RDWR) < 0)
            return false;
    return true;
}

} // namespace

int main(int argc, const char *const argv[])
{
    if (!open_standard_descriptors())
        return 1;
    if (vkr_app_initialize(&argc, &argv, nullptr) != VKR_SUCCESS) {
        std::fputs("vkspawn: cannot initialise the runtime\n", stderr);
        return 1;
    }
    std::atexit(vkr_terminate);
    vkr_pool *pool = nullptr;
    vkr_status rv = vkr_pool_create(&pool, nullptr);
    if (rv != VKR_SUCCESS)
        exit_error("vkr_pool_create", rv);

    const vk_tool::long_option option = vk_tool::find_long_option(argc, argv, option_letters);
    switch (option.kind) {
    case vk_tool::long_kind::none:
        break;
    case vk_tool::long_kind::help:
        usage(stdout, 0);
    case vk_tool::long_kind::version:
        vk_tool::print_version("vkspawn");
        return 0;
    case vk_tool::long_kind::unknown:
        vk_tool::report_unknown("vkspawn", option.word);
        usage();
    }
    vkr_getopt_state *opt = nullptr;
    if (vkr_getopt_init(&opt, pool, argc, argv) != VKR_SUCCESS)
        usage();
    const char *command = nullptr;
    const char *interface = nullptr;
    long port = 0;
    long num = 1;
    char ch;
    const char *arg;
    while ((rv = vkr_getopt(opt, option_letters, &ch, &arg)) == VKR_SUCCESS) {
        switch (ch) {
        case 'c':
            command = arg;
            break;
        case 'p':
            if (!parse_number(arg, 1, 65535, &port))
                usage();
            break;
        case 'i':
            interface = arg;
            break;
        case 'N':
            if (!parse_number(arg, 1, INT_MAX, &num))
                usage();
            break;
        }
    }
    if (rv != VKR_STATUS_EOF)
        usage();

    // The application: "-c command" runs it with itself as its only
    // argument; without -c the words after the options ("-- app args")
    // are the command and its arguments.
    std::vector<char *> args;
    if (command) {
        if (opt->ind < argc)
            usage();
        args.push_back(const_cast<char *>(command));
    } else {
        for (int i = opt->ind; i < argc; ++i)
            args.push_back(const_cast<char *>(opt->argv[i]));
        if (args.empty())
            usage();
        command = args[0];
    }
    args.push_back(nullptr);
    if (port == 0)
        usage();

    rv = check_executable(command);
    if (rv != VKR_SUCCESS)
        exit_error(command, rv);

    vkr_sockaddr *sa = nullptr;
    rv = vkr_sockaddr_info_get(&sa, interface, VKR_UNSPEC, static_cast<vkr_port>(port), 0, pool);
    if (rv != VKR_SUCCESS)
        exit_error("vkr_sockaddr_info_get", rv);
    vkr_socket *listener = nullptr;
    rv = vkr_socket_create(&listener, sa->family, SOCK_STREAM, VKR_PROTO_TCP, pool);
    if (rv != VKR_SUCCESS)
        exit_error("vkr_socket_create", rv);
    // A restart must not wait for old connections in TIME_WAIT; a port
    // that another socket listens on still refuses the bind.
    rv = vkr_socket_opt_set(listener, VKR_SO_REUSEADDR, 1);
    if (rv != VKR_SUCCESS)
        exit_error("vkr_socket_opt_set", rv);
    rv = vkr_socket_bind(listener, sa);
    if (rv != VKR_SUCCESS)
        exit_error("vkr_socket_bind", rv);
    rv = vkr_socket_listen(listener, listen_backlog);
    if (rv != VKR_SUCCESS)
        exit_error("vkr_socket_listen", rv);

    rv = vkr_proc_detach(VKR_PROC_DETACH_DAEMONIZE);
    if (rv != VKR_SUCCESS)
        exit_error("vkr_proc_detach", rv);

    for (long i = 0; i < num; ++i) {
        vkr_proc proc{};
        rv = vkr_proc_fork(&proc, pool);
        if (rv == VKR_STATUS_IN_CHILD)
            run_child(listener, command, args.data(), pool);
        if (rv != VKR_STATUS_IN_PARENT)
            exit_error("vkr_proc_fork", rv);
    }
    vkr_socket_close(listener);
    return 0;
}
