/* Command-line option parsing. */
#ifndef VKR_GETOPT_H
#define VKR_GETOPT_H

#include "vkr_pools.h"

VKR_BEGIN_DECLS

/* Called for errors; the default prints to standard error. */
typedef void(vkr_getopt_err_fn)(void *arg, const char *err, ...);

typedef struct vkr_getopt_state {
    vkr_pool *cont;
    vkr_getopt_err_fn *errfn; /* NULL: stay silent */
    void *errarg;
    int ind; /* index of the next argv element */
    int opt; /* the option character just read */
    int reset;
    int argc;
    const char **argv; /* a copy, so that interleaving can permute it */
    const char *place;
    int interleave; /* 1: options and other arguments may be mixed */
    int skip_start;
    int skip_end;
} vkr_getopt_state;

typedef struct vkr_getopt_option {
    const char *name;
    int optch; /* its character or a value above 255 for long-only */
    int has_arg;
    const char *description;
} vkr_getopt_option;

vkr_status vkr_getopt_init(vkr_getopt_state **os, vkr_pool *cont, int argc,
                           const char *const *argv);
/* opts is like "ab:c" (':' after a letter takes an argument). Returns
 * VKR_SUCCESS with *option_ch (and *option_arg), VKR_STATUS_EOF after the
 * last option (or at "--"), VKR_STATUS_BADCH for an unknown option and
 * VKR_STATUS_BADARG for a missing argument; the errors print
 * "%s: illegal option -- %c" or "%s: option requires an argument -- %c"
 * through errfn with the program's base name. */
vkr_status vkr_getopt(vkr_getopt_state *os, const char *opts, char *option_ch,
                      const char **option_arg);
/* Long options ("--name", "--name=value" or "--name value"), short ones as above. */
vkr_status vkr_getopt_long(vkr_getopt_state *os, const vkr_getopt_option *opts, int *option_ch,
                           const char **option_arg);

VKR_END_DECLS

#endif
