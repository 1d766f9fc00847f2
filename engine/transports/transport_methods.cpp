/*
 * Gives constant answers for unsupported transport slots, without looking at the handle or
 * arguments.
 */
#include "engine/transports/transport_methods.h"

int32_t transport_no_send_capacity(void*) { return -1; }
int32_t transport_no_feign_outgoing(void*) { return -1; }
int32_t transport_ignore_cntrl(void*, int32_t) { return 0; }
int32_t transport_no_stats(void*, void*) { return 0; }
