/* Loading shared objects. */
#ifndef VKR_DSO_H
#define VKR_DSO_H

#include "vkr_pools.h"

VKR_BEGIN_DECLS

typedef struct vkr_dso_handle vkr_dso_handle;
typedef void *vkr_dso_handle_sym;

/* Loads with global symbol visibility; the object is unloaded when the pool
 * is cleared. On failure *res still holds a handle whose error text
 * vkr_dso_error gives (VKR_STATUS_DSO_OPEN). */
vkr_status vkr_dso_load(vkr_dso_handle **res_handle, const char *path, vkr_pool *ctx);
vkr_status vkr_dso_unload(vkr_dso_handle *handle);
/* VKR_STATUS_NOT_FOUND when the symbol is absent. */
vkr_status vkr_dso_sym(vkr_dso_handle_sym *ressym, vkr_dso_handle *handle, const char *symname);
/* The loader's last error text for this handle. */
const char *vkr_dso_error(vkr_dso_handle *dso, char *buf, size_t bufsize);

VKR_END_DECLS

#endif
