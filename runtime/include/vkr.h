/* The whole runtime and its utility companion. */
#ifndef VKR_H
#define VKR_H

#include "vkr_atomic.h"
#include "vkr_buckets.h"
#include "vkr_crypto.h"
#include "vkr_dbm.h"
#include "vkr_dso.h"
#include "vkr_errno.h"
#include "vkr_file_io.h"
#include "vkr_general.h"
#include "vkr_getopt.h"
#include "vkr_hash.h"
#include "vkr_hooks.h"
#include "vkr_line_reader.h"
#include "vkr_network_io.h"
#include "vkr_poll.h"
#include "vkr_pools.h"
#include "vkr_random.h"
#include "vkr_shm.h"
#include "vkr_strings.h"
#include "vkr_tables.h"
#include "vkr_thread_mutex.h"
#include "vkr_thread_proc.h"
#include "vkr_time.h"
#include "vkr_uri.h"
#include "vkr_xml.h"

#endif
