// A place the transport writes lines to: a stream, or nowhere, chosen by
// the transport's owner, with the owner's callback for a line that could
// not be written. Until the owner chooses, the writer's default stream is
// used. Writing allocates nothing (the trace is written on the send,
// completion and poll paths).
#pragma once

#include "transport/totemiba.h"

#include <cstdarg>
#include <cstdio>

struct totemiba_sink {
    bool set;     // false: the default stream, no callback
    FILE *stream; // null: nowhere
    totemiba_trace_failed_fn failed_fn;
    void *data;
};

void totemiba_sink_set(totemiba_sink *sink, FILE *stream, totemiba_trace_failed_fn failed_fn,
                       void *data);

// Write `format` with `args` to the sink, or to `default_stream` while the
// owner has chosen none; with `flush`, flush the stream as well. A failed
// write (or flush) calls the owner's callback with its errno (EIO when the
// library set none).
void totemiba_sink_vwrite(const totemiba_sink *sink, FILE *default_stream, bool flush,
                          const char *format, va_list args) __attribute__((format(printf, 4, 0)));
