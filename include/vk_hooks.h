/* Hooks: named extension points that modules register functions on.
 *
 * For every hook X of the catalogue (vk_hook_list.h) there are
 *   vk_HOOK_X_t                  the function type,
 *   vk_hook_X(fn, pre, succ, order)  register fn (pre/succ: NULL-terminated
 *                                lists of module source names, or NULL),
 *   vk_hook_get_X()              the registration array (vkr_hook_entry), or NULL,
 *   vk_run_X(...)                run the hook by its discipline. */
#ifndef VK_HOOKS_H
#define VK_HOOKS_H

#include "vk_log.h"
#include "vk_records.h"

VKR_BEGIN_DECLS

/* Hook and handler results; an HTTP status is also a result. */
#define VK_OK 0
#define VK_DECLINED (-1)
#define VK_DONE (-2)
#define VK_SUSPENDED (-3)

/* The declined value of hooks that return a runtime status. */
#define VK_STATUS_DECLINED 122000

/* Coarse positions; ascending order runs first. */
#define VK_HOOK_VERY_FIRST (-10)
#define VK_HOOK_FIRST 0
#define VK_HOOK_MIDDLE 10
#define VK_HOOK_LAST 20
#define VK_HOOK_VERY_LAST 30

/* Records of other subsystems that hooks pass along. */
typedef struct vk_unix_identity vk_unix_identity;
typedef struct vk_expr_lookup_parms vk_expr_lookup_parms;
typedef void vk_mpm_callback_fn(void *baton);

#define VK_HOOK(kind, ret, name, params, args, declined)                                           \
    typedef ret vk_HOOK_##name##_t params;                                                         \
    void vk_hook_##name(vk_HOOK_##name##_t *pf, const char *const *predecessors,                   \
                        const char *const *successors, int order);                                 \
    vkr_array *vk_hook_get_##name(void);                                                           \
    ret vk_run_##name params;
#include "vk_hook_list.h"
#undef VK_HOOK

/* Registration wrappers of the access and authentication phases. A type
 * whose low four bits are VK_AUTH_INTERNAL_PER_CONF marks a check that is
 * configured per directory; such registrations are counted. */
#define VK_AUTH_INTERNAL_PER_URI 0
#define VK_AUTH_INTERNAL_PER_CONF 1
#define VK_AUTH_INTERNAL_MASK 0x000F

void vk_hook_check_access(vk_HOOK_access_checker_t *pf, const char *const *predecessors,
                          const char *const *successors, int order, int type);
void vk_hook_check_access_ex(vk_HOOK_access_checker_ex_t *pf, const char *const *predecessors,
                             const char *const *successors, int order, int type);
void vk_hook_check_authn(vk_HOOK_check_user_id_t *pf, const char *const *predecessors,
                         const char *const *successors, int order, int type);
void vk_hook_check_authz(vk_HOOK_auth_checker_t *pf, const char *const *predecessors,
                         const char *const *successors, int order, int type);
/* Per-directory access and authentication checks registered this generation. */
int vk_auth_internal_per_conf_hooks(void);
/* Forget what the access phases cached for this generation. */
void vk_clear_auth_internal(void);

VKR_END_DECLS

#endif
