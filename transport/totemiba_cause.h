// Causes of the transport's failures, for the operator.
//
// A failing step prints its trace line (standard output, totemiba_trace_set)
// and then its cause: one line on standard error that names the failing
// call, the text of its error number and what to check, as rdma-core's own
// tools report their failures. Cause lines appear only on failures; a good
// run prints none. Single-threaded, like the transport.
#pragma once

#include "transport/totemiba.h"

#include <rdma/rdma_cma.h>

#include <cstddef>
#include <cstdio>

// Where cause lines go: `stream`, or nowhere when it is null; standard error
// until this is called. `failed_fn`, when not null, is called with `data`
// and the errno of each line that cannot be written.
void totemiba_cause_set(FILE *stream, totemiba_trace_failed_fn failed_fn, void *data);

// Where the RDMA device files are looked for: /dev/infiniband, or `dir`
// (null: /dev/infiniband again); for tests that stand in a folder of their
// own for the host's.
void totemiba_cause_device_dir_set(const char *dir);

// The cause line of `call` failing with the error number `error`, newline
// included: "CALL: ERROR TEXT: WHAT TO CHECK" (or "CALL: ERROR TEXT" when
// there is nothing more to say). What to check can depend on the process's
// state at the time (its descriptor limit, its locked-memory limit). Written
// into `buf` as snprintf does; its result.
int totemiba_cause_format(char *buf, std::size_t size, const char *call, int error);

// Write the cause line of `call` failing with `error` where
// totemiba_cause_set says.
void totemiba_cause(const char *call, int error);

// Write the cause line of a connection-manager error event of `type` whose
// status is `status`: "EVENT: ERROR TEXT: WHAT TO CHECK" for a negated error
// number, "EVENT: status N" for another status.
void totemiba_cause_event(rdma_cm_event_type type, int status);

// Locked memory that the transport's registrations need with a receive
// queue of `recv_depth`: its receive buffers, as many idle ones and the first
// send buffer, each rounded up to whole pages, and one buffer's pages more
// for the buffers that straddle a further page (measured on Soft-RoCE: 1616
// kB with 4 kB pages at the default depth of 100).
std::size_t totemiba_memlock_needed(int recv_depth);
