/* Whole lines of any length from a file, embedded NUL bytes kept: a long
 * line is never cut into pieces that would look like lines of their own. */
#ifndef VKR_LINE_READER_H
#define VKR_LINE_READER_H

#include "vkr_file_io.h"

VKR_BEGIN_DECLS

typedef struct vkr_line_reader vkr_line_reader;

/* A reader of file that reads buffer_size bytes at a time (0: a default).
 * Its memory comes from pool. */
vkr_status vkr_line_reader_create(vkr_line_reader **reader, vkr_file *file, size_t buffer_size,
                                  vkr_pool *pool);

/* VKR_SUCCESS with the next line in *line and *len (its newline kept when
 * it had one; not NUL-terminated; valid until the next call), VKR_STATUS_EOF
 * at the end, or the read error. */
vkr_status vkr_line_reader_next(vkr_line_reader *reader, const char **line, size_t *len);

VKR_END_DECLS

#endif
