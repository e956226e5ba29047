// What the HTTP module's sources share and nobody else needs.
#ifndef VK_HTTP_INTERNAL_H
#define VK_HTTP_INTERNAL_H

#include "vk_module.h"
#include "vk_records.h"

extern "C" vk_module http_module;

// The HTTP module's per-connection record: brigades reused by every
// request of the connection, so that a long keep-alive connection does not
// grow its pool request by request.
struct vk_http_conn_data {
    vkr_brigade *eor;   // carries each end-of-request marker and flush
    vkr_brigade *probe; // the look for pipelined input
};

// The record of the connection, created on first use.
vk_http_conn_data *vk_http_conn(vk_conn *c);

// The request's answer is being finished: a body error found while the
// body is dropped closes the connection instead of answering again.
extern "C" void vk_http_answer_under_way(vk_request *r);

#endif
