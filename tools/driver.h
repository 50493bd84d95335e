// The test driver of the multicast transport: `totemiba-test -i ADDRESS`.
//
// It builds the configuration of one interface and of the node, creates the
// poll loop, brings the transport up and runs the loop. A good run never
// ends by itself: it lasts until the process is killed. The configuration
// records, their heap copy and the transport live until the process ends.
// Standard output carries the trace; the driver's own failures are one line
// each on standard error. Single-threaded; one run per process.
#pragma once

#include "net/totemip.h"
#include "tools/program.h"

#include <cstdint>

// The transport's callbacks: print what it reports on standard output. A
// message is shown up to its first NUL (or its length), printable ASCII as
// it is and every other byte escaped: \n, \t, \r, \\ and \xHH (two
// lower-case hex digits), so that no byte from the fabric can end, forge or
// recolour a line. Nothing is allocated.
void deliver_fn(void *context, const void *msg, std::uint32_t msg_len);
void iface_change_fn(void *context, const totemip_addr *iface_address);

// The driver's exit statuses.
enum totemiba_test_exit {
    EXIT_OK = 0,          // -h, --help or --version done (or the loop stopped)
    EXIT_NO_MEMORY = 1,   // no memory for the interface configuration
    EXIT_USAGE = 2,       // no usable -i: usage line on standard error, nothing started
    EXIT_POLL_CREATE = 3, // the poll loop cannot be created
    EXIT_TRANSPORT = 4,   // the transport cannot be initialised (no memory, timer not armed)
    EXIT_POLL_RUN = 5,    // the poll loop failed
    EXIT_TRACE = PROGRAM_EXIT_OUTPUT, // standard output is closed or cannot be written
};

// The driver's whole run: -h, --help, --version, or the bring-up and the
// loop; returns one of the statuses above.
int totemiba_test_main(int argc, char **argv);
