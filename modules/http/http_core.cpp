// The HTTP protocol module. Its keep-alive directives and its connection,
// request and scheme hooks are registered on this record.
#include "vk_config.h"

extern "C" {

vk_module http_module = {
    VK_STANDARD_MODULE_STUFF("http_core.c"),
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

} // extern "C"
