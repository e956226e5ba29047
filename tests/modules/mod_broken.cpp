// Module records that LoadModule must refuse: one whose signature is wrong
// and one built for another interface number.
#include "vk_module.h"

extern "C" {

vk_module garbled_module = {
    VK_MODULE_MAGIC_NUMBER_MAJOR,
    VK_MODULE_MAGIC_NUMBER_MINOR,
    -1,
    "mod_garbled.c",
    nullptr,
    nullptr,
    UINT64_C(0x12345678),
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

vk_module stale_module = {
    20090101, 3,       -1,      "mod_stale.c", nullptr, nullptr, VK_MODULE_MAGIC_COOKIE,
    nullptr,  nullptr, nullptr, nullptr,       nullptr, nullptr, nullptr,
};

} // extern "C"
