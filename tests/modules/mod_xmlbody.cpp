// A handler the end-to-end tests load with LoadModule: POST /xml parses the
// request body as XML and answers with what it found, or with the status
// the parser gave.
#include <cstring>

#include "vk_config.h"
#include "vk_hooks.h"
#include "vk_protocol.h"
#include "vk_xml.h"

extern "C" vk_module xmlbody_module;

namespace {

int handler(vk_request *r)
{
    if (!r->uri || strcmp(r->uri, "/xml") != 0)
        return VK_DECLINED;
    vkr_xml_doc *doc = nullptr;
    if (const int status = vk_xml_parse_input(r, &doc))
        return status;
    vk_set_content_type(r, "text/plain");
    if (!doc || !doc->root) {
        vk_rputs("no document\n", r);
        return VK_OK;
    }
    int children = 0;
    for (const vkr_xml_elem *e = doc->root->first_child; e; e = e->next)
        ++children;
    vk_rprintf(r, "root %s, %d children\n", doc->root->name, children);
    return VK_OK;
}

void register_hooks(vkr_pool *) { vk_hook_handler(handler, nullptr, nullptr, VK_HOOK_FIRST); }

} // namespace

extern "C" {

vk_module xmlbody_module = {
    VK_STANDARD_MODULE_STUFF("mod_xmlbody.c"),
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    register_hooks,
};

} // extern "C"
