/* DBM files of several formats behind one interface.
 *
 * Types: "SDBM" (our own page/directory hash files name.dir + name.pag),
 * "GDBM", "NDBM" (name.dir + name.pag through the GDBM compatibility
 * layer), "DB" (Berkeley DB hash), and "default" (SDBM). Names are
 * case-sensitive. A type this build lacks answers
 * VKR_STATUS_NOT_IMPLEMENTED; an unknown name EINVAL.
 *
 * An open database is locked for the handle's life: shared when read-only,
 * exclusive otherwise (SDBM, NDBM and DB wait for the lock; GDBM fails
 * with EAGAIN while another handle holds it). Writes through a read-only
 * handle answer EACCES; a file that is not a sound database of its type
 * answers EUCLEAN. */
#ifndef VKR_DBM_H
#define VKR_DBM_H

#include "vkr_file_io.h"
#include "vkr_pools.h"

VKR_BEGIN_DECLS

typedef struct vkr_dbm vkr_dbm;

typedef struct vkr_datum {
    char *dptr;
    size_t dsize;
} vkr_datum;

#define VKR_DBM_READONLY 1  /* open for reading only */
#define VKR_DBM_READWRITE 2 /* open for reading and writing */
#define VKR_DBM_RWCREATE 3  /* read/write, created when missing */
#define VKR_DBM_RWTRUNC 4   /* read/write, created or emptied */

/* Nonzero when this build offers the type ("default" is always offered). */
int vkr_dbm_type_available(const char *type);

vkr_status vkr_dbm_open_ex(vkr_dbm **dbm, const char *type, const char *name, int32_t mode,
                           vkr_fileperms perm, vkr_pool *cntxt);
vkr_status vkr_dbm_open(vkr_dbm **dbm, const char *name, int32_t mode, vkr_fileperms perm,
                        vkr_pool *cntxt);
void vkr_dbm_close(vkr_dbm *dbm);
/* A missing key gives VKR_SUCCESS with pvalue->dptr NULL. */
vkr_status vkr_dbm_fetch(vkr_dbm *dbm, vkr_datum key, vkr_datum *pvalue);
/* Replaces the value of an existing key. SDBM refuses (EINVAL) a key and
 * value of more than 1008 bytes together, which no page can hold. */
vkr_status vkr_dbm_store(vkr_dbm *dbm, vkr_datum key, vkr_datum value);
/* A missing key gives VKR_STATUS_NOT_FOUND, for every type. */
vkr_status vkr_dbm_delete(vkr_dbm *dbm, vkr_datum key);
int vkr_dbm_exists(vkr_dbm *dbm, vkr_datum key);
/* Iteration: pkey->dptr NULL when there are no more keys. */
vkr_status vkr_dbm_firstkey(vkr_dbm *dbm, vkr_datum *pkey);
vkr_status vkr_dbm_nextkey(vkr_dbm *dbm, vkr_datum *pkey);
/* Data returned by fetch and the key calls live in the dbm's pool until
 * freed here or the dbm closes. */
void vkr_dbm_freedatum(vkr_dbm *dbm, vkr_datum data);
/* The last error of this handle: its code (the status the failing call
 * returned; 0 and "no error" before any) and text. */
char *vkr_dbm_geterror(vkr_dbm *dbm, int *errcode, char *errbuf, size_t errbufsize);
/* The file names a database of this type and name uses (used2 NULL when
 * there is only one). */
vkr_status vkr_dbm_get_usednames_ex(vkr_pool *pool, const char *type, const char *pathname,
                                    const char **used1, const char **used2);
/* The type's canonical name ("SDBM", ...) of an opened database. */
const char *vkr_dbm_type_name(vkr_dbm *dbm);

VKR_END_DECLS

#endif
