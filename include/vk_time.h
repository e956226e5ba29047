/* Recent times: exploded through per-second caches shared by every thread
 * without a lock, and the date texts made from them. */
#ifndef VK_TIME_H
#define VK_TIME_H

#include "vkr.h"

VKR_BEGIN_DECLS

/* Exploded time of t, GMT or local, from the cache of the last 16 seconds
 * when it holds that second; the microseconds always come from t. */
vkr_status vk_explode_recent_gmt(vkr_time_exp *tm, vkr_time t);
vkr_status vk_explode_recent_localtime(vkr_time_exp *tm, vkr_time t);

#define VK_CTIME_OPTION_NONE 0x00
#define VK_CTIME_OPTION_USEC 0x01    /* ".uuuuuu" after the seconds */
#define VK_CTIME_OPTION_COMPACT 0x02 /* "yyyy-mm-dd hh:mm:ss" */
/* Bytes the texts need, the NUL included. */
#define VK_CTIME_LEN 25
#define VK_CTIME_USEC_LEN 32
#define VK_CTIME_COMPACT_LEN 20
#define VK_CTIME_COMPACT_USEC_LEN 27

/* Local time as "Www Mmm dd hh:mm:ss yyyy" into 25 bytes. */
vkr_status vk_recent_ctime(char *date_str, vkr_time t);
/* The same with options; *len holds the buffer size and gets the size
 * needed. ENOMEM (and *len 0) when the buffer is too small or len is NULL. */
vkr_status vk_recent_ctime_ex(char *date_str, vkr_time t, int option, size_t *len);
/* "Www, dd Mmm yyyy hh:mm:ss GMT" into VKR_RFC822_DATE_LEN (30) bytes. */
vkr_status vk_recent_rfc822_date(char *date_str, vkr_time t);

VKR_END_DECLS

#endif
