/* How the server names itself: the version, the banner of the "Server"
 * response header, the description of start-up messages and `-v`, and the
 * signature at the foot of generated pages. */
#ifndef VK_IDENTITY_H
#define VK_IDENTITY_H

#include "vkr.h"

VKR_BEGIN_DECLS

#define VK_SERVER_MAJORVERSION_NUMBER 2
#define VK_SERVER_MINORVERSION_NUMBER 4
#define VK_SERVER_PATCHLEVEL_NUMBER 4
#define VK_SERVER_ADD_STRING ""

#define VK_SERVER_BASEPRODUCT "Velkor"
#define VK_SERVER_PRODUCT_MAJOR "Velkor/2"
#define VK_SERVER_PRODUCT_MINOR "Velkor/2.4"
#define VK_SERVER_PRODUCT_MINIMAL "Velkor/2.4.4"
#define VK_SERVER_PRODUCT_OS "Velkor/2.4.4 (Unix)"

/* ServerTokens settings. */
#define VK_TOKENS_MAJOR 0
#define VK_TOKENS_MINOR 1
#define VK_TOKENS_MINIMAL 2
#define VK_TOKENS_OS 3
#define VK_TOKENS_FULL 4
#define VK_TOKENS_PRODUCT_ONLY 5

/* ServerSignature settings. */
#define VK_SIGNATURE_UNSET 0
#define VK_SIGNATURE_OFF 1
#define VK_SIGNATURE_ON 2
#define VK_SIGNATURE_EMAIL 3

typedef struct vk_version {
    int major;
    int minor;
    int patch;
    const char *add_string;
} vk_version;

/* The ServerTokens setting of this generation (VK_TOKENS_FULL after reset). */
extern int vk_server_tokens;

const char *vk_get_server_banner(void);
const char *vk_get_server_description(void);
/* Append a product component ("name/version"); modules call it from post_config. */
void vk_add_version_component(vkr_pool *pconf, const char *component);
/* Build the banner by vk_server_tokens (the core's post_config). */
void vk_set_banner(vkr_pool *pconf);
/* Build date and time, "Mmm dd yyyy hh:mm:ss". */
const char *vk_get_server_built(void);
void vk_get_server_revision(vk_version *version);
/* The signature text for a mode (VK_SIGNATURE_*): "" when off or unset.
 * admin and server_name are escaped here. */
const char *vk_format_signature(vkr_pool *p, const char *prefix, int mode, const char *admin,
                                const char *server_name, unsigned port);

VKR_END_DECLS

#endif
