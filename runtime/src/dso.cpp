// Loading shared objects with the system's dynamic loader.

#include <cstdio>
#include <cstring>
#include <dlfcn.h>

#include "vkr_dso.h"

// Loads shared objects, looks up their symbols and keeps the loader's error text per handle. The
// handle lives in the caller's pool, and a successful load registers dso_cleanup there, so the
// object is closed by vkr_dso_unload or by the pool's cleanup. A null inner handle means not
// loaded or already closed.
struct vkr_dso_handle {
    vkr_pool *pool;
    void *handle;
    bool has_error;
    char error[512]; // the loader's text of the last failure on this handle
};

namespace {

void keep_error(vkr_dso_handle *h, const char *text, const char *fallback)
{
    std::snprintf(h->error, sizeof h->error, "%s", text ? text : fallback);
    h->has_error = true;
}

vkr_status dso_cleanup(void *data)
{
    auto *h = static_cast<vkr_dso_handle *>(data);
    if (!h->handle)
        return VKR_SUCCESS;
    void *handle = h->handle;
    // Cleared before dlclose, so a second run does nothing, even after a failed close.
    h->handle = nullptr;
    if (dlclose(handle) != 0) {
        keep_error(h, dlerror(), "dlclose failed");
        return VKR_STATUS_DSO_OPEN;
    }
    return VKR_SUCCESS;
}

} // namespace

vkr_status vkr_dso_load(vkr_dso_handle **res_handle, const char *path, vkr_pool *ctx)
{
    if (!res_handle || !ctx)
        return EINVAL;
    // Zeroed memory starts the handle as not loaded and without an error. It is handed out before
    // dlopen so that the caller can read the reason of a failed load through vkr_dso_error.
    auto *h = static_cast<vkr_dso_handle *>(vkr_pcalloc(ctx, sizeof(vkr_dso_handle)));
    h->pool = ctx;
    *res_handle = h;
    void *handle = dlopen(path, RTLD_NOW | RTLD_GLOBAL);
    if (!handle) {
        keep_error(h, dlerror(), "dlopen failed");
        return VKR_STATUS_DSO_OPEN;
    }
    h->handle = handle;
    vkr_pool_cleanup_register(ctx, h, dso_cleanup, vkr_pool_cleanup_null);
    return VKR_SUCCESS;
}

vkr_status vkr_dso_unload(vkr_dso_handle *handle)
{
    if (!handle)
        return EINVAL;
    if (!handle->handle)
        return VKR_SUCCESS;
    return vkr_pool_cleanup_run(handle->pool, handle, dso_cleanup);
}

vkr_status vkr_dso_sym(vkr_dso_handle_sym *ressym, vkr_dso_handle *handle, const char *symname)
{
    if (!ressym || !handle || !symname)
        return EINVAL;
    *ressym = nullptr;
    if (!handle->handle) {
        keep_error(handle, nullptr, "the shared object is not loaded");
        return EINVAL;
    }
    dlerror(); // forget any earlier failure
    void *sym = dlsym(handle->handle, symname);
    if (!sym) {
        // dlerror returns null when the symbol exists but its address is null; the fallback text
        // covers that case.
        keep_error(handle, dlerror(), "symbol has a null address");
        return VKR_STATUS_NOT_FOUND;
    }
    *ressym = sym;
    return VKR_SUCCESS;
}

const char *vkr_dso_error(vkr_dso_handle *dso, char *buf, size_t bufsize)
{
    const char *text = dso && dso->has_error ? dso->error : "no error";
    // Without a buffer the caller gets the handle's own text, which a later failure overwrites.
    if (!buf || bufsize == 0)
        return text;
    std::snprintf(buf, bufsize, "%s", text);
    return buf;
}
