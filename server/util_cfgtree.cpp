// Building the directive tree one node at a time.
#include "vk_config.h"

extern "C" vk_config_node *vk_add_node(vk_config_node **parent, vk_config_node *current,
                                       vk_config_node *toadd, int child)
{
    if (current) {
        current->next = toadd;
        toadd->parent = *parent;
    } else if (*parent) {
        // The first node inside the open section.
        (*parent)->first_child = toadd;
        toadd->parent = *parent;
    }
    if (child) {
        // A section: the next nodes go inside it.
        *parent = toadd;
        return nullptr;
    }
    return toadd;
}
