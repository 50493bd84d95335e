// Where the transport's trace lines go.
//
// One setting for the process: standard output until the owner says
// otherwise, a stream of its choosing, or nowhere. A line that cannot be
// written is reported to the owner's failure callback, if any, with the
// write's errno; the trace itself goes on (the owner decides what a lost
// line means).

#include "transport/totemiba_internal.h"

#include <cerrno>
#include <cstdarg>

namespace
{

struct trace_setting {
    bool set;
    FILE *stream;
    totemiba_trace_failed_fn failed_fn;
    void *data;
};

trace_setting trace;

} // namespace

void totemiba_trace_set(FILE *stream, totemiba_trace_failed_fn failed_fn, void *data)
{
    trace.set = true;
    trace.stream = stream;
    trace.failed_fn = failed_fn;
    trace.data = data;
}

void totemiba_trace(const char *format, ...)
{
    // stdout is no constant, so the default is taken here, not at start-up.
    FILE *stream = trace.set ? trace.stream : stdout;
    if (stream == nullptr) {
        return;
    }
    va_list args;
    va_start(args, format);
    errno = 0;
    const int res = std::vfprintf(stream, format, args);
    const int write_errno = errno;
    va_end(args);
    if (res < 0 && trace.set && trace.failed_fn != nullptr) {
        trace.failed_fn(trace.data, write_errno != 0 ? write_errno : EIO);
    }
}
