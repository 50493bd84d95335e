// Where the transport's trace lines go.
//
// One setting for the process: standard output until the owner says
// otherwise, a stream of its choosing, or nowhere. A line that cannot be
// written is reported to the owner's failure callback, if any, with the
// write's errno; the trace itself goes on (the owner decides what a lost
// line means).

#include "transport/totemiba_internal.h"
#include "transport/totemiba_sink.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace
{

totemiba_sink trace;

} // namespace

void totemiba_trace_set(FILE *stream, totemiba_trace_failed_fn failed_fn, void *data)
{
    totemiba_sink_set(&trace, stream, failed_fn, data);
}

void totemiba_trace(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    // stdout is no constant, so the default is taken here, not at start-up.
    totemiba_sink_vwrite(&trace, stdout, false, format, args);
    va_end(args);
}

void mcast_trace_fault(totemiba_instance *instance, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    va_list kept;
    va_copy(kept, args);
    totemiba_sink_vwrite(&trace, stdout, false, format, args);
    (void)std::vsnprintf(instance->fault_step, sizeof(instance->fault_step), format, kept);
    va_end(kept);
    va_end(args);
    instance->fault_step[std::strcspn(instance->fault_step, "\n")] = '\0';
}
