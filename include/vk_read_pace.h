/* Pacing of what a client sends: how long a request head (or body) may
 * take, and whether the bytes at hand already hold a whole request head.
 *
 * A phase may take `first` plus one second for every `min_rate` bytes
 * received, up to `most`; a client below that pace is answered 408. With
 * no fixed part (`first` 0) and a rate, the phase gets a short grace plus
 * the rate's allowance and no upper bound. */
#ifndef VK_READ_PACE_H
#define VK_READ_PACE_H

#include <stddef.h>
#include <stdint.h>

#include "vkr_time.h"

VKR_BEGIN_DECLS

typedef struct vk_read_pace_rule {
    vkr_interval_time first; /* fixed part; 0: none */
    vkr_interval_time most;  /* upper bound; 0: none */
    int64_t min_rate;        /* bytes per second that extend it; 0: none */
} vk_read_pace_rule;

/* What a phase without a fixed part may take before its first byte. */
#define VK_READ_PACE_GRACE (5 * VKR_USEC_PER_SEC)

/* The rules in force (RequestPace), read by the network input filter and
 * the event module. Defaults: head 20 s, extended at 500 bytes/s up to
 * 40 s; body without a fixed limit at 500 bytes/s. */
extern vk_read_pace_rule vk_read_pace_head;
extern vk_read_pace_rule vk_read_pace_body;
void vk_read_pace_reset(void);

/* When a phase that began at start and has received bytes must have
 * ended; 0 when the rule sets no limit. */
vkr_time vk_read_pace_deadline(const vk_read_pace_rule *rule, vkr_time start, int64_t bytes);

/* Parse the arguments of RequestPace after the phase name: "first[:most]"
 * in seconds and an optional minimum rate in bytes per second. NULL on
 * success, else the error text. */
const char *vk_read_pace_parse(vk_read_pace_rule *rule, const char *times, const char *rate);

/* ---- scanning a request head ----
 * Fed the bytes of a connection in order, the scanner tells when they hold
 * a whole request head (the request line and the header fields up to the
 * empty line, or the line alone for a request without a protocol), or so
 * much that the request reader will refuse it without waiting for more. */

typedef enum vk_head_state {
    VK_HEAD_MORE = 0,   /* incomplete: more bytes are needed */
    VK_HEAD_COMPLETE,   /* a whole head; head_bytes is its length */
    VK_HEAD_OVER_LIMIT, /* over a limit already: the reader refuses it */
} vk_head_state;

typedef struct vk_head_limits {
    int64_t request_line; /* LimitRequestLine */
    int64_t field_size;   /* LimitRequestFieldSize */
    int fields;           /* LimitRequestFields (0: no limit) */
} vk_head_limits;

typedef struct vk_head_scan {
    int64_t scanned;    /* bytes fed so far */
    int64_t line_bytes; /* of the current line */
    int blank_lines;    /* skipped before the request line */
    int lines;          /* complete lines of the head, request line included */
    int words;          /* on the request line */
    int in_word;
    int prev_cr;
    vk_head_state state;
} vk_head_scan;

void vk_head_scan_init(vk_head_scan *scan);
/* Feed the next len bytes; once the state is not VK_HEAD_MORE further
 * bytes are ignored. head_bytes (may be NULL) gets the length of a
 * complete head. */
vk_head_state vk_head_scan_feed(vk_head_scan *scan, const vk_head_limits *limits, const char *data,
                                size_t len, int64_t *head_bytes);

VKR_END_DECLS

#endif
