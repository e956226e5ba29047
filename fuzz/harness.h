// Shared pieces of the fuzz targets: runtime start-up, a scratch directory
// per process, and a failure that libFuzzer records as a crash.
#ifndef VK_FUZZ_HARNESS_H
#define VK_FUZZ_HARNESS_H

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <ftw.h>
#include <unistd.h>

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
inline std::string &scratch_path()
{
    static std::string path;
    return path;
}
inline int remove_entry(const char *path, const struct stat *, int, struct FTW *)
{
    return ::remove(path);
}
inline void remove_scratch()
{
    if (!scratch_path().empty())
        nftw(scratch_path().c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}
} // namespace detail

// A private directory under TMPDIR (or /tmp), removed when the process exits
// normally (a crashing run leaves it for inspection).
inline const std::string &scratch_dir()
{
    std::string &path = detail::scratch_path();
    if (path.empty()) {
        const char *tmp = getenv("TMPDIR");
        std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/vk_fuzz_XXXXXX";
        if (!mkdtemp(tmpl.data()))
            fail("scratch directory");
        path = tmpl;
        atexit(detail::remove_scratch);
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
