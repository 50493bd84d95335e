// The test driver of the multicast transport: `totemiba-test -i ADDRESS`.
//
// It builds the configuration of one interface and of the node, creates the
// poll loop, brings the transport up and runs the loop, which returns only
// when poll fails. The configuration records, their heap copy and the
// transport live until the process ends. Single-threaded.
#pragma once

#include "net/totemip.h"

#include <cstdint>

// The transport's callbacks: print what it reports on standard output. A
// message is shown up to its first NUL (or its length), printable ASCII as
// it is and every other byte escaped: \n, \t, \r, \\ and \xHH (two
// lower-case hex digits), so that no byte from the fabric can end, forge or
// recolour a line. Nothing is allocated.
void deliver_fn(void *context, const void *msg, std::uint32_t msg_len);
void iface_change_fn(void *context, const totemip_addr *iface_address);

// The driver's whole run. 0 when the poll loop returns; 2 without a usable
// -i (usage line on standard error, nothing started); 1 when the interface
// configuration cannot be allocated.
int totemiba_test_main(int argc, char **argv);
