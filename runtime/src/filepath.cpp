/* Path merging, roots, the working directory and wildcard expansion. */
#include <dirent.h>
#include <string.h>
#include <unistd.h>

#include "file_internal.h"
#include "vkr_strings.h"
#include "vkr_tables.h"

namespace {

/* A path under construction. It is empty or ends in '/', so appending a
 * segment is a copy; the final slash is dropped at the end when the last
 * segment had none. */
struct path_builder {
    char *buf = nullptr;
    size_t len = 0;
    /* What ".." cannot take away: "/" of an absolute path, or the run of
     * leading "../" of a relative one. */
    size_t floor = 0;
    /* How much of the root is still intact; a ".." that cuts into it
     * lowers this. */
    size_t kept = 0;
    /* A ".." went up past the root's own leading "../" run. */
    bool added_up_level = false;
    /* The last segment handled should not end in '/'. */
    bool drop_final_slash = false;
};

bool is_absolute(const char *path) { return path[0] == '/'; }

/* Append the segments of src. With secure set, any climb above the root
 * (into kept, or past "/") fails at once. */
vkr_status append_segments(path_builder &b, const char *src, bool secure)
{
    const char *s = src;
    while (*s) {
        const char *e = strchrnul(s, '/');
        size_t seglen = static_cast<size_t>(e - s);
        bool slash_follows = *e == '/';
        if (seglen == 0 || (seglen == 1 && s[0] == '.')) {
            b.drop_final_slash = false;
        } else if (seglen == 2 && s[0] == '.' && s[1] == '.') {
            if (b.len > b.floor) {
                /* Drop the last segment (and keep the '/' before it). */
                --b.len;
                while (b.len > 0 && b.buf[b.len - 1] != '/')
                    --b.len;
                if (b.len < b.kept) {
                    if (secure)
                        return VKR_STATUS_ABOVE_ROOT;
                    b.kept = b.len;
                }
                b.drop_final_slash = false;
            } else if (b.floor > 0 && b.buf[0] == '/') {
                /* Above "/" is "/". */
                if (secure)
                    return VKR_STATUS_ABOVE_ROOT;
                b.kept = 0;
                b.drop_final_slash = false;
            } else {
                if (secure)
                    return VKR_STATUS_ABOVE_ROOT;
                memcpy(b.buf + b.len, "../", 3);
                b.len += 3;
                b.floor = b.len;
                b.kept = 0;
                b.added_up_level = true;
                b.drop_final_slash = !slash_follows;
            }
        } else {
            memcpy(b.buf + b.len, s, seglen);
            b.len += seglen;
            b.buf[b.len++] = '/';
            b.drop_final_slash = !slash_follows;
        }
        s = slash_follows ? e + 1 : e;
    }
    return VKR_SUCCESS;
}

/* The root in normal form: repeated '/' folded, "." and ".." resolved,
 * ending in '/' unless empty. floor is set for its leading "../" run. */
path_builder normal_root(const char *root, vkr_pool *p)
{
    size_t len = strlen(root);
    path_builder b;
    b.buf = static_cast<char *>(vkr_palloc(p, len + 3));
    if (is_absolute(root)) {
        b.buf[0] = '/';
        b.len = b.floor = 1;
    }
    append_segments(b, root, false);
    b.added_up_level = false;
    b.drop_final_slash = false;
    b.kept = b.len;
    b.buf[b.len] = '\0';
    return b;
}

} // namespace

vkr_status vkr_filepath_merge(char **newpath, const char *rootpath, const char *addpath,
                              int32_t flags, vkr_pool *p)
{
    if (!newpath || !p)
        return EINVAL;
    if (!addpath)
        addpath = "";
    const bool add_absolute = is_absolute(addpath);
    const bool not_above_root = flags & VKR_FILEPATH_NOTABOVEROOT;
    const bool secure = flags & VKR_FILEPATH_SECUREROOTTEST;

    if (flags & VKR_FILEPATH_NOTABSOLUTE) {
        if (add_absolute)
            return VKR_STATUS_ABS_PATH;
        if (rootpath && is_absolute(rootpath))
            return VKR_STATUS_NOT_RELATIVE;
        if (!rootpath)
            rootpath = "";
    }

    char *cwd = nullptr;
    if (!rootpath && (!add_absolute || not_above_root)) {
        vkr_status rv = vkr_filepath_get(&cwd, flags, p);
        if (rv != VKR_SUCCESS)
            return rv;
        rootpath = cwd;
    }
    if (!add_absolute && (flags & VKR_FILEPATH_NOTRELATIVE) && !is_absolute(rootpath))
        return VKR_STATUS_BAD_PATH;

    /* An absolute addpath needs the root only to check against it. */
    path_builder root =
        rootpath && (!add_absolute || not_above_root) ? normal_root(rootpath, p) : path_builder{};
    path_builder b;
    b.buf = static_cast<char *>(vkr_palloc(p, root.len + strlen(addpath) + 4));
    if (add_absolute) {
        b.buf[0] = '/';
        b.len = b.floor = 1;
    } else {
        memcpy(b.buf, root.buf, root.len);
        b.len = b.kept = root.len;
        b.floor = root.floor;
    }
    vkr_status rv = append_segments(b, addpath, secure);
    if (rv != VKR_SUCCESS)
        return rv;
    if (b.drop_final_slash)
        --b.len;
    b.buf[b.len] = '\0';

    if (not_above_root) {
        if (b.added_up_level)
            return VKR_STATUS_ABOVE_ROOT;
        if (b.kept < root.len || add_absolute) {
            /* The result must be the root or lie below it. */
            if (is_absolute(b.buf) != is_absolute(root.buf ? root.buf : ""))
                return VKR_STATUS_ABOVE_ROOT;
            bool below = strncmp(b.buf, root.buf, root.len) == 0;
            bool is_root =
                root.len > 1 && b.len + 1 == root.len && strncmp(b.buf, root.buf, b.len) == 0;
            if (!below && !is_root)
                return VKR_STATUS_ABOVE_ROOT;
        }
    }
    if (b.len >= VKR_PATH_MAX)
        return ENAMETOOLONG;
    *newpath = b.buf;
    return VKR_SUCCESS;
}

vkr_status vkr_filepath_root(const char **rootpath, const char **filepath, int32_t, vkr_pool *p)
{
    if (!rootpath || !filepath || !*filepath)
        return EINVAL;
    if (!is_absolute(*filepath))
        return VKR_STATUS_NOT_RELATIVE;
    *rootpath = p ? vkr_pstrdup(p, "/") : "/";
    while (**filepath == '/')
        ++*filepath;
    return VKR_SUCCESS;
}

vkr_status vkr_filepath_get(char **path, int32_t, vkr_pool *p)
{
    if (!path || !p)
        return EINVAL;
    char buf[VKR_PATH_MAX];
    if (!getcwd(buf, sizeof buf))
        return errno;
    *path = vkr_pstrdup(p, buf);
    return VKR_SUCCESS;
}

vkr_status vkr_filepath_set(const char *path, vkr_pool *)
{
    if (!path)
        return EINVAL;
    return chdir(path) == 0 ? VKR_SUCCESS : errno;
}

vkr_status vkr_match_glob(const char *pattern, vkr_array **result, vkr_pool *p)
{
    if (!pattern || !result || !p)
        return EINVAL;
    const char *slash = strrchr(pattern, '/');
    const char *segment = slash ? slash + 1 : pattern;
    const char *dirname = !slash ? "."
                          : slash == pattern
                              ? "/"
                              : vkr_pstrndup(p, pattern, static_cast<size_t>(slash - pattern));
    DIR *dir = opendir(dirname);
    if (!dir)
        return errno;
    vkr_array *names = vkr_array_make(p, 8, sizeof(char *));
    vkr_status rv = VKR_SUCCESS;
    for (;;) {
        errno = 0;
        struct dirent *entry = readdir(dir);
        if (!entry) {
            rv = errno;
            break;
        }
        const char *name = entry->d_name;
        if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
            continue;
        if (name[0] == '.' && segment[0] != '.')
            continue;
        if (vkr_fnmatch(segment, name, 0) == VKR_SUCCESS)
            *static_cast<char **>(vkr_array_push(names)) = vkr_pstrdup(p, name);
    }
    closedir(dir);
    if (rv != VKR_SUCCESS)
        return rv;
    *result = names;
    return VKR_SUCCESS;
}
