/* Descriptor flags shared by the file, pipe and socket sources. */
#ifndef VKR_DESCRIPTOR_INTERNAL_H
#define VKR_DESCRIPTOR_INTERNAL_H

#include "vkr_errno.h"

namespace vkr_descriptor {

/* Set or clear O_NONBLOCK; no fcntl to set it when it is already so. */
vkr_status set_nonblocking(int fd, bool on);

} // namespace vkr_descriptor

#endif
