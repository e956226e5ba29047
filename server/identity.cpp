// The server's names for itself: version, banner, description, signature.
#include <cstring>

#include "vk_identity.h"
#include "vk_util.h"

extern "C" {
// Keeps two strings that grow as components are added: a banner, which can be locked, and a
// description, which cannot. vk_set_banner starts both from the configured token level, and later
// components are appended with a space. The strings live in the configuration pool, whose cleanup
// resets all of this state. The signature is built from the banner.
int vk_server_tokens = VK_TOKENS_FULL;
}

namespace {

const char *server_banner = nullptr;
const char *server_description = nullptr;
// Once set, new components reach the description only.
bool banner_locked = false;

// Each configuration generation builds the banner anew.
vkr_status reset_identity(void *)
{
    banner_locked = false;
    vk_server_tokens = VK_TOKENS_FULL;
    server_banner = nullptr;
    server_description = nullptr;
    return VKR_SUCCESS;
}

} // namespace

extern "C" {

const char *vk_get_server_banner(void)
{
    return server_banner ? server_banner : VK_SERVER_PRODUCT_MINIMAL;
}

const char *vk_get_server_description(void)
{
    return server_description ? server_description : VK_SERVER_PRODUCT_OS;
}

// Components should come after vk_set_banner, which overwrites the description.
void vk_add_version_component(vkr_pool *pconf, const char *component)
{
    if (!banner_locked) {
        if (!server_banner) {
            // A null banner marks the first component of a generation, so the cleanup is
            // registered once. It clears the pointers so that they do not outlast the pool's
            // strings.
            vkr_pool_cleanup_register(pconf, nullptr, reset_identity, vkr_pool_cleanup_null);
            server_banner = vkr_pstrdup(pconf, component);
        } else {
            server_banner = vkr_pstrcat(pconf, server_banner, " ", component, nullptr);
        }
    }
    server_description = server_description
                             ? vkr_pstrcat(pconf, server_description, " ", component, nullptr)
                             : vkr_pstrdup(pconf, component);
}

void vk_set_banner(vkr_pool *pconf)
{
    const char *first;
    switch (vk_server_tokens) {
    case VK_TOKENS_PRODUCT_ONLY:
        first = VK_SERVER_BASEPRODUCT;
        break;
    case VK_TOKENS_MINIMAL:
        first = VK_SERVER_PRODUCT_MINIMAL;
        break;
    case VK_TOKENS_MINOR:
        first = VK_SERVER_PRODUCT_MINOR;
        break;
    case VK_TOKENS_MAJOR:
        first = VK_SERVER_PRODUCT_MAJOR;
        break;
    default:
        first = VK_SERVER_PRODUCT_OS;
        break;
    }
    vk_add_version_component(pconf, first);
    // At any level but full, the banner stays at its first component. With VK_TOKENS_MINIMAL, a
    // later "x/1" shows up in the description but not in the banner.
    if (vk_server_tokens != VK_TOKENS_FULL)
        banner_locked = true;
    // Replaces what the call above put into the description, so it starts from the OS form
    // whatever the token level.
    server_description = vkr_pstrdup(pconf, VK_SERVER_PRODUCT_OS);
}

const char *vk_get_server_built(void) { return __DATE__ " " __TIME__; }

void vk_get_server_revision(vk_version *version)
{
    version->major = VK_SERVER_MAJORVERSION_NUMBER;
    version->minor = VK_SERVER_MINORVERSION_NUMBER;
    version->patch = VK_SERVER_PATCHLEVEL_NUMBER;
    version->add_string = VK_SERVER_ADD_STRING;
}

const char *vk_format_signature(vkr_pool *p, const char *prefix, int mode, const char *admin,
                                const char *server_name, unsigned port)
{
    if (mode != VK_SIGNATURE_ON && mode != VK_SIGNATURE_EMAIL)
        return "";
    const char *port_text = vkr_psprintf(p, "%u", port);
    const char *name = vk_escape_html2(p, server_name ? server_name : "", 0);
    if (mode == VK_SIGNATURE_EMAIL) {
        const char *address = admin ? admin : "";
        return vkr_pstrcat(p, prefix, "<address>", vk_get_server_banner(), " Server at <a href=\"",
                           vk_is_url(address) ? "" : "mailto:", vk_escape_html2(p, address, 0),
                           "\">", name, "</a> Port ", port_text, "</address>\n", nullptr);
    }
    return vkr_pstrcat(p, prefix, "<address>", vk_get_server_banner(), " Server at ", name,
                       " Port ", port_text, "</address>\n", nullptr);
}

} // extern "C"
