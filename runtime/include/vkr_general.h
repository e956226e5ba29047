/* Basic types, declaration helpers, start-up and shutdown of the runtime. */
#ifndef VKR_GENERAL_H
#define VKR_GENERAL_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "vkr_build_config.h"

#ifdef __cplusplus
#define VKR_BEGIN_DECLS extern "C" {
#define VKR_END_DECLS }
#else
#define VKR_BEGIN_DECLS
#define VKR_END_DECLS
#endif

#if defined(__GNUC__)
#define VKR_PRINTF(fmt, first) __attribute__((format(printf, fmt, first)))
#define VKR_SENTINEL __attribute__((sentinel))
#define VKR_NORETURN __attribute__((noreturn))
#else
#define VKR_PRINTF(fmt, first)
#define VKR_SENTINEL
#define VKR_NORETURN
#endif

/* Build facts reported by `velkord -V`. */
#define VKR_HAS_SENDFILE 1
#define VKR_HAS_MMAP 1
#define VKR_HAVE_IPV6 1
#define VKR_HAS_OTHER_CHILD 1
#define VKR_USE_PROC_PTHREAD_SERIALIZE 1
#define VKR_USE_PTHREAD_SERIALIZE 1

#define VKR_PATH_MAX 4096

VKR_BEGIN_DECLS

/* A status: 0 is success, small positive values are system errno values,
 * values from VKR_OS_START_ERROR up are the runtime's own (vkr_errno.h). */
typedef int vkr_status;

typedef int64_t vkr_off;
typedef uint16_t vkr_port;
typedef uint32_t vkr_fileperms;

struct vkr_pool;

/* Initialise the runtime for a program; may be called more than once
 * (each call must be matched by vkr_terminate). */
vkr_status vkr_initialize(void);
vkr_status vkr_app_initialize(int *argc, const char *const **argv, const char *const **env);
void vkr_terminate(void);
/* Same as vkr_terminate, usable with atexit(). */
void vkr_terminate2(void);

/* Fill buf with len bytes from the system's random source. */
vkr_status vkr_generate_random_bytes(unsigned char *buf, size_t len);

/* Version texts of the runtime and its utility companion. */
const char *vkr_version_string(void);
const char *vku_version_string(void);
#define VKR_VERSION_STRING "1.4.2"
#define VKU_VERSION_STRING "1.3.9"

VKR_END_DECLS

#endif
