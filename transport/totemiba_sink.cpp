// Writing to the transport's line sinks (trace and cause lines).

#include "transport/totemiba_sink.h"

#include <cerrno>

// Stores the owner's stream and callback, which each later write consults to pick its target and
// to report a failure.
void totemiba_sink_set(totemiba_sink *sink, FILE *stream, totemiba_trace_failed_fn failed_fn,
                       void *data)
{
    sink->set = true;
    sink->stream = stream;
    sink->failed_fn = failed_fn;
    sink->data = data;
}

void totemiba_sink_vwrite(const totemiba_sink *sink, FILE *default_stream, bool flush,
                          const char *format, va_list args)
{
    // Once set, a null stream drops the line instead of falling back to the default.
    FILE *stream = sink->set ? sink->stream : default_stream;
    if (stream == nullptr) {
        return;
    }
    // Cleared so that a failure that sets no errno reports EIO, not a stale earlier error.
    errno = 0;
    const bool written =
        std::vfprintf(stream, format, args) >= 0 && (!flush || std::fflush(stream) == 0);
    const int write_errno = errno;
    if (!written && sink->set && sink->failed_fn != nullptr) {
        sink->failed_fn(sink->data, write_errno != 0 ? write_errno : EIO);
    }
}
