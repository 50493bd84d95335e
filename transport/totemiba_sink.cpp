// Writing to the transport's line sinks (trace and cause lines).
//
// A good run writes a few trace lines per message (the send, each delivery),
// so their formatting is on the per-message path: formatted by vfprintf, a
// line cost as much as the send itself on rxe. The conversions the
// transport's lines use (%d, %u, %x, %s, %c and %%, with l, ll or z) are
// formatted here into a line of the stack and written in one fputs (whose
// result, unlike fwrite's, says a failed flush of a line-buffered stream);
// a format with anything else (a flag, a width, a precision, another
// conversion, a NUL character) or a line longer than the stack's goes to
// vfprintf as before. The bytes written are the same either way.

#include "transport/totemiba_sink.h"

#include <cerrno>
#include <cstddef>
#include <cstring>

namespace
{

// Longer than any line of the transport's; a longer one goes to vfprintf.
constexpr std::size_t LINE_MAX_BYTES = 512;

struct line {
    char bytes[LINE_MAX_BYTES + 1]; // and its NUL
    std::size_t length;
    bool overflowed;
};

void line_put(line *l, const char *bytes, std::size_t n)
{
    if (n > LINE_MAX_BYTES - l->length) {
        l->overflowed = true;
        return;
    }
    std::memcpy(l->bytes + l->length, bytes, n);
    l->length += n;
}

// `value` in decimal, after a minus sign when `negative`; in hexadecimal
// (lower-case digits). Each base a constant, so that no digit costs a
// division.
void line_put_decimal(line *l, unsigned long long value, bool negative)
{
    char digits[24];
    char *end = digits + sizeof(digits);
    char *p = end;
    do {
        *--p = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    if (negative) {
        *--p = '-';
    }
    line_put(l, p, static_cast<std::size_t>(end - p));
}

void line_put_hex(line *l, unsigned long long value)
{
    char digits[16];
    char *end = digits + sizeof(digits);
    char *p = end;
    do {
        *--p = "0123456789abcdef"[value & 0xf];
        value >>= 4;
    } while (value != 0);
    line_put(l, p, static_cast<std::size_t>(end - p));
}

// The length modifier of a conversion (none, l, ll or z) and the argument
// it takes.
enum class arg_size { INT, LONG, LONG_LONG, SIZE };

long long signed_arg(va_list *args, arg_size size)
{
    switch (size) {
    case arg_size::LONG:
        return va_arg(*args, long);
    case arg_size::LONG_LONG:
        return va_arg(*args, long long);
    case arg_size::SIZE:
        return static_cast<long long>(va_arg(*args, std::size_t));
    case arg_size::INT:
        break;
    }
    return va_arg(*args, int);
}

unsigned long long unsigned_arg(va_list *args, arg_size size)
{
    switch (size) {
    case arg_size::LONG:
        return va_arg(*args, unsigned long);
    case arg_size::LONG_LONG:
        return va_arg(*args, unsigned long long);
    case arg_size::SIZE:
        return va_arg(*args, std::size_t);
    case arg_size::INT:
        break;
    }
    return va_arg(*args, unsigned int);
}

// `format` with `args` into `l`, as vfprintf would write it; false for a
// format this does not take (and for a line too long), with `l` then
// undefined and `args` consumed in part.
bool line_format(line *l, const char *format, va_list *args)
{
    l->length = 0;
    l->overflowed = false;
    const char *p = format;
    for (;;) {
        const char *percent = std::strchr(p, '%');
        if (percent == nullptr) {
            line_put(l, p, std::strlen(p));
            return !l->overflowed;
        }
        line_put(l, p, static_cast<std::size_t>(percent - p));
        p = percent + 1;
        arg_size size = arg_size::INT;
        if (*p == 'l' && p[1] == 'l') {
            size = arg_size::LONG_LONG;
            p += 2;
        } else if (*p == 'l') {
            size = arg_size::LONG;
            p++;
        } else if (*p == 'z') {
            size = arg_size::SIZE;
            p++;
        }
        const char conversion = *p++;
        switch (conversion) {
        case 'd':
        case 'i': {
            const long long value = signed_arg(args, size);
            // The magnitude in unsigned arithmetic: -LLONG_MIN does not fit.
            const unsigned long long magnitude = value < 0
                                                     ? 0ULL - static_cast<unsigned long long>(value)
                                                     : static_cast<unsigned long long>(value);
            line_put_decimal(l, magnitude, value < 0);
            break;
        }
        case 'u':
            line_put_decimal(l, unsigned_arg(args, size), false);
            break;
        case 'x':
            line_put_hex(l, unsigned_arg(args, size));
            break;
        case 's': {
            if (size != arg_size::INT) {
                return false;
            }
            const char *text = va_arg(*args, const char *);
            if (text == nullptr) {
                return false;
            }
            line_put(l, text, std::strlen(text));
            break;
        }
        case 'c': {
            if (size != arg_size::INT) {
                return false;
            }
            const char c = static_cast<char>(va_arg(*args, int));
            if (c == '\0') {
                return false;
            }
            line_put(l, &c, 1);
            break;
        }
        case '%':
            if (size != arg_size::INT) {
                return false;
            }
            line_put(l, "%", 1);
            break;
        default:
            return false;
        }
    }
}

} // namespace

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
    FILE *stream = sink->set ? sink->stream : default_stream;
    if (stream == nullptr) {
        return;
    }
    errno = 0;
    bool written = false;
    line l;
    va_list fast;
    va_copy(fast, args);
    if (line_format(&l, format, &fast)) {
        l.bytes[l.length] = '\0';
        written = std::fputs(l.bytes, stream) >= 0;
    } else {
        written = std::vfprintf(stream, format, args) >= 0;
    }
    va_end(fast);
    written = written && (!flush || std::fflush(stream) == 0);
    const int write_errno = errno;
    if (!written && sink->set && sink->failed_fn != nullptr) {
        sink->failed_fn(sink->data, write_errno != 0 ? write_errno : EIO);
    }
}
