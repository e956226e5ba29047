// Shared pieces of the fuzz targets: runtime start-up, a scratch directory
// per process, and a failure that libFuzzer records as a crash.
#ifndef VK_FUZZ_HARNESS_H
#define VK_FUZZ_HARNESS_H

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <dirent.h>
#include <ftw.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "vkr.h"

namespace fuzz {

// A broken invariant: say which and stop the way a crash would, so the
// input lands in the artifacts like any other fault.
[[noreturn]] inline void fail(const char *what, std::string_view detail = {})
{
    fprintf(stderr, "invariant broken: %s", what);
    if (!detail.empty())
        fprintf(stderr, " [%.*s]", static_cast<int>(detail.size()), detail.data());
    fputc('\n', stderr);
    fflush(stderr);
    abort();
}

inline void check(bool ok, const char *what, std::string_view detail = {})
{
    if (!ok)
        fail(what, detail);
}

// The runtime, once per process; the pool lives as long as the process.
inline vkr_pool *process_pool()
{
    static vkr_pool *pool = [] {
        if (vkr_initialize() != VKR_SUCCESS)
            fail("runtime initialization");
        vkr_pool *p = nullptr;
        if (vkr_pool_create(&p, nullptr) != VKR_SUCCESS)
            fail("process pool");
        return p;
    }();
    return pool;
}

// A fresh pool for one input; destroy it when the input is done.
inline vkr_pool *input_pool()
{
    vkr_pool *p = nullptr;
    if (vkr_pool_create(&p, process_pool()) != VKR_SUCCESS)
        fail("input pool");
    return p;
}

namespace detail {
inline int remove_entry(const char *path, const struct stat *, int, struct FTW *)
{
    return ::remove(path);
}
inline void remove_tree(const std::string &path)
{
    nftw(path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}
// libFuzzer ends a fuzzing run without running exit handlers, so each
// process clears what earlier, finished ones left: "vk_fuzz_<pid>_..."
// directories whose process is gone.
inline void remove_stale(const std::string &base)
{
    DIR *dir = opendir(base.c_str());
    if (!dir)
        return;
    while (const dirent *entry = readdir(dir)) {
        long pid = 0;
        if (sscanf(entry->d_name, "vk_fuzz_%ld_", &pid) != 1 || pid <= 0)
            continue;
        if (kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)
            remove_tree(base + "/" + entry->d_name);
    }
    closedir(dir);
}
} // namespace detail

// A private directory under TMPDIR, else /dev/shm, else /tmp. Memory-backed
// by preference: targets rewrite files for every input, and a disk file
// system that flushes truncated files on close slows them tenfold.
inline const std::string &scratch_dir()
{
    static std::string path;
    if (path.empty()) {
        const char *tmp = getenv("TMPDIR");
        const std::string base = tmp && *tmp                            ? tmp
                                 : access("/dev/shm", W_OK | X_OK) == 0 ? "/dev/shm"
                                                                        : "/tmp";
        detail::remove_stale(base);
        std::string tmpl = base + "/vk_fuzz_" + std::to_string(getpid()) + "_XXXXXX";
        if (!mkdtemp(tmpl.data()))
            fail("scratch directory");
        path = tmpl;
    }
    return path;
}

// Write bytes to a file, replacing it.
inline void write_file(const std::string &path, const uint8_t *data, size_t size)
{
    FILE *f = fopen(path.c_str(), "wb");
    if (!f)
        fail("open for writing", path);
    if (size && fwrite(data, 1, size, f) != size)
        fail("write", path);
    if (fclose(f) != 0)
        fail("close", path);
}

inline void write_file(const std::string &path, std::string_view text)
{
    write_file(path, reinterpret_cast<const uint8_t *>(text.data()), text.size());
}

} // namespace fuzz

#endif
