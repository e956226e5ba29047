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

} // namespace

int main(int argc, char *argv[])
{
    const char *prog = base_name(argc > 0 ? argv[0] : nullptr);
    int status = 0;
    for (int i = 1; i < argc; ++i) {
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
    return status == 0 ? 0 : 255;
}
