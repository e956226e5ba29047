// Include and IncludeOptional: a file, a whole directory, or a wildcard
// path matched segment by segment; matches are read in byte order.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "vk_config.h"
#include "vk_util.h"

namespace {

// Turns one include argument into calls to vk_process_resource_config that all add to the same
// tree. A path without wildcard characters goes straight to process_file_or_dir, which descends
// into directories. A pattern is split at its root and handed to process_wildcard, which consumes
// one segment per call and passes the matches of the last one to process_file_or_dir. Listings are
// sorted before use because the order of reading is the order in the tree. The first error string
// ends the run, and null means success.
bool byte_order(const char *a, const char *b) { return strcmp(a, b) < 0; }

// An incomplete status is accepted because the callers use just the name. Their loops end at the
// first call that yields none.
bool read_entry(vkr_finfo *finfo, vkr_dir *dir)
{
    const vkr_status rv = vkr_dir_read(finfo, VKR_FINFO_DIRENT, dir);
    return (rv == VKR_SUCCESS || rv == VKR_STATUS_INCOMPLETE) && finfo->name;
}

const char *process_file_or_dir(vk_server *s, const char *fname, vk_config_node **conftree,
                                vkr_pool *p, vkr_pool *ptemp, unsigned depth)
{
    if (!vk_is_directory(ptemp, fname))
        return vk_process_resource_config(s, fname, conftree, p, ptemp);

    // The count is raised before the test. Callers start at 0, so the named directory is level 1
    // and VK_MAX_INCLUDE_DIR_DEPTH is the last level accepted. This ends a descent through a link
    // that points back to a parent.
    if (++depth > VK_MAX_INCLUDE_DIR_DEPTH)
        return vkr_psprintf(p,
                            "Directory %s exceeds the maximum include directory nesting level "
                            "of %u. You have probably a recursion somewhere.",
                            fname, static_cast<unsigned>(VK_MAX_INCLUDE_DIR_DEPTH));
    vkr_dir *dir = nullptr;
    vkr_status rv = vkr_dir_open(&dir, fname, ptemp);
    if (rv != VKR_SUCCESS) {
        char buf[256];
        return vkr_psprintf(p, "Could not open config directory %s: %s", fname,
                            vkr_strerror(rv, buf, sizeof buf));
    }
    std::vector<const char *> entries;
    vkr_finfo finfo;
    while (read_entry(&finfo, dir)) {
        if (strcmp(finfo.name, ".") == 0 || strcmp(finfo.name, "..") == 0)
            continue;
        entries.push_back(vk_make_full_path(ptemp, fname, finfo.name));
    }
    vkr_dir_close(dir);
    // The entries share the directory prefix, so the names decide: "10.conf" sorts before
    // "9.conf", and "B.conf" before "a.conf".
    std::sort(entries.begin(), entries.end(), byte_order);
    for (const char *entry : entries)
        if (const char *error = process_file_or_dir(s, entry, conftree, p, ptemp, depth))
            return error;
    return nullptr;
}

// path: the part already matched (a directory); rest: the segments left.
const char *process_wildcard(vk_server *s, const char *path, const char *rest,
                             vk_config_node **conftree, vkr_pool *p, vkr_pool *ptemp, bool optional)
{
    const char *slash = strchr(rest, '/');
    const char *segment =
        slash ? vkr_pstrmemdup(ptemp, rest, static_cast<size_t>(slash - rest)) : rest;
    const char *after = nullptr;
    if (slash) {
        after = slash + 1;
        // Repeated slashes count as one and a trailing slash leaves no further segment: "a//b"
        // gives "a" and "b", "a/" just "a".
        while (*after == '/')
            ++after;
        if (!*after)
            after = nullptr;
    }

    // A literal segment is appended without looking at the disk; a wrong one shows when a later
    // step opens the path.
    if (!vkr_fnmatch_test(segment)) {
        const char *next = vk_make_full_path(ptemp, path, segment);
        if (after)
            return process_wildcard(s, next, after, conftree, p, ptemp, optional);
        return process_file_or_dir(s, next, conftree, p, ptemp, 0);
    }

    vkr_dir *dir = nullptr;
    vkr_status rv = vkr_dir_open(&dir, path, ptemp);
    // Under IncludeOptional a directory that is not there matches nothing.
    if (rv != VKR_SUCCESS && optional && (vkr_status_is_enoent(rv) || rv == ENOTDIR))
        return nullptr;
    if (rv != VKR_SUCCESS) {
        char buf[256];
        return vkr_psprintf(p, "Could not open config directory %s: %s", path,
                            vkr_strerror(rv, buf, sizeof buf));
    }
    std::vector<const char *> matches;
    vkr_finfo finfo;
    while (read_entry(&finfo, dir)) {
        if (strcmp(finfo.name, ".") == 0 || strcmp(finfo.name, "..") == 0)
            continue;
        // A leading period must be matched by a period in the pattern, so "*" passes over
        // ".hidden.conf".
        if (vkr_fnmatch(segment, finfo.name, VKR_FNM_PERIOD) != VKR_SUCCESS)
            continue;
        const char *full = vk_make_full_path(ptemp, path, finfo.name);
        if (after && !vk_is_directory(ptemp, full))
            continue;
        matches.push_back(full);
    }
    vkr_dir_close(dir);

    if (matches.empty()) {
        if (optional)
            return nullptr;
        return vkr_psprintf(p,
                            "No matches for the wildcard '%s' in '%s', failing (use "
                            "IncludeOptional if required)",
                            segment, path);
    }
    std::sort(matches.begin(), matches.end(), byte_order);
    // Each match is followed to its end before the next. Without optional, one branch whose later
    // wildcard matches nothing fails the entire include.
    for (const char *match : matches) {
        const char *error = after ? process_wildcard(s, match, after, conftree, p, ptemp, optional)
                                  : process_file_or_dir(s, match, conftree, p, ptemp, 0);
        if (error)
            return error;
    }
    return nullptr;
}

} // namespace

extern "C" const char *vk_process_fnmatch_configs(vk_server *s, const char *fname,
                                                  vk_config_node **conftree, vkr_pool *p,
                                                  vkr_pool *ptemp, int optional)
{
    if (!vkr_fnmatch_test(fname))
        return process_file_or_dir(s, fname, conftree, p, ptemp, 0);

    const char *rest = fname;
    const char *root = nullptr;
    const vkr_status rv = vkr_filepath_root(&root, &rest, VKR_FILEPATH_TRUENAME, ptemp);
    if (rv == VKR_STATUS_NOT_RELATIVE)
        return vkr_pstrcat(p, "Include must have an absolute path, ", fname, nullptr);
    if (rv != VKR_SUCCESS)
        return vkr_pstrcat(p, "Include has a bad path, ", fname, nullptr);
    return process_wildcard(s, root, rest, conftree, p, ptemp, optional != 0);
}
