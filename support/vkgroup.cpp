// vkgroup: check that each group given exists and can be made the
// process's group. Run as root it shows the server could switch to it.
// Only the C library is used.
#include <grp.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tool_options.h"

namespace {

// "#<id>": the whole rest must be a decimal id that fits gid_t and is not
// the "no group" value (gid_t)-1, so "#abc" or "#" is no group 0.
// Returns 0, EINVAL (not a number) or ERANGE (too large).
int parse_gid(const char *text, gid_t *gid)
{
    if (*text < '0' || *text > '9')
        return EINVAL;
    errno = 0;
    char *end = nullptr;
    unsigned long long v = std::strtoull(text, &end, 10);
    if (*end != '\0')
        return EINVAL;
    if (errno == ERANGE || v >= static_cast<unsigned long long>(static_cast<gid_t>(-1)))
        return ERANGE;
    *gid = static_cast<gid_t>(v);
    return 0;
}

const char *base_name(const char *path)
{
    if (!path || !*path)
        return "vkgroup";
    const char *slash = std::strrchr(path, '/');
    return slash && slash[1] ? slash + 1 : path;
}

constexpr int status_failed = 255;

// On standard error, or on standard output for -h and --help.
[[noreturn]] void usage(const char *prog, std::FILE *out, int status)
{
    std::fprintf(out,
                 "Usage: %s [-h | --help | --version] [--] group...\n"
                 "Checks that each group exists and can be made the process's group.\n"
                 "A group is a name, or '#' followed by a decimal group id.\n"
                 "  -h, --help  show this usage\n"
                 "  --version   show the version\n"
                 "  --          end the options: a group named like an option follows\n",
                 prog);
    std::exit(status);
}

// The options before the first group; returns the index of that group.
int read_options(int argc, char *argv[], const char *prog)
{
    int i = 1;
    for (; i < argc; ++i) {
        const char *word = argv[i];
        if (std::strcmp(word, "--") == 0)
            return i + 1;
        if (std::strcmp(word, "-h") == 0)
            usage(prog, stdout, 0);
        const vk_tool::long_option option = vk_tool::classify(word);
        switch (option.kind) {
        case vk_tool::long_kind::none:
            return i; // a group, even one that starts with '-'
        case vk_tool::long_kind::help:
            usage(prog, stdout, 0);
        case vk_tool::long_kind::version:
            vk_tool::print_version("vkgroup");
            std::exit(0);
        case vk_tool::long_kind::unknown:
            vk_tool::report_unknown(prog, word);
            usage(prog, stderr, status_failed);
        }
    }
    return i;
}

} // namespace

int main(int argc, char *argv[])
{
    const char *prog = base_name(argc > 0 ? argv[0] : nullptr);
    int status = 0;
    for (int i = read_options(argc, argv, prog); i < argc; ++i) {
        const char *name = argv[i];
        gid_t gid = 0;
        if (name[0] == '#') {
            if (int err = parse_gid(name + 1, &gid)) {
                std::fprintf(stderr, "%s: invalid group '%s'\n", prog, name);
                errno = err;
                std::perror(prog);
                status = -1;
                continue;
            }
        } else {
            errno = 0;
            struct group *gr = getgrnam(name);
            if (!gr) {
                std::fprintf(stderr, "%s: group '%s' not found\n", prog, name);
                status = -1;
                continue;
            }
            gid = gr->gr_gid;
        }
        if (setgid(gid) != 0) {
            int saved = errno;
            std::fprintf(stderr, "%s: invalid group '%s'\n", prog, name);
            errno = saved;
            std::perror(prog);
            status = -1;
        }
    }
    return status == 0 ? 0 : status_failed;
}
