// Four Soft-RoCE guests on one Ethernet segment: the run's QEMU multicast
// network (scripts/guest/run --guests 4), one driver in each, started one
// after the other, and mckey between the first and the last guest. What each
// guest recorded shows that the segment carries every datagram to every
// guest once, and that a driver hears those who joined after it.

#include "tests/guest/guest_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

using namespace guest;

GUEST_SUITE(FourGuests, "four_guests");

constexpr int MCKEY_DATAGRAMS = 20;
// mckey's default payload of 100 bytes behind the header area.
const std::string MCKEY_DELIVERY =
    "IN iba_deliver_fn calling main_deliver_fn with bytes=" + std::to_string(100 + GRH_BYTES);

std::string address_of(int guest)
{
    return "10.77.1." + std::to_string(guest);
}

TEST_F(FourGuests, EachDriverDeliversItsOwnAndEveryLaterGuestsMessage)
{
    for (int guest = 1; guest <= run().guests; ++guest) {
        SCOPED_TRACE("guest " + std::to_string(guest));
        const auto out = run().lines("drv.stdout", guest);
        expect_bring_up(out, address_of(guest));
        // Earlier guests' messages went out before this driver joined.
        EXPECT_EQ(count_equal(out, DELIVERED), run().guests - guest + 1);
        expect_ran_clean(run(), "drv", guest);
    }
}

TEST_F(FourGuests, MckeyInTheFirstGuestReceivesWhatTheLastSends)
{
    const int last = run().guests;
    EXPECT_EQ(run().word("sender.status", last), "0") << run().text("sender.stderr", last);
    EXPECT_EQ(run().word("mckey.status"), "0") << run().text("mckey.stderr");
    const auto received = run().lines("mckey.stdout");
    EXPECT_EQ(count_equal(received, "data transfers complete"), 1) << run().text("mckey.stdout");
}

// The segment neither loses nor repeats a frame: each guest's rxe counts
// exactly the test messages sent after its driver joined and mckey's
// datagrams, and each driver takes every mckey datagram once.
TEST_F(FourGuests, EveryDatagramArrivesOnceInEveryGuest)
{
    for (int guest = 1; guest <= run().guests; ++guest) {
        SCOPED_TRACE("guest " + std::to_string(guest));
        EXPECT_EQ(run().counters("rxe", guest).at("rcvd_pkts"),
                  run().guests - guest + 1 + MCKEY_DATAGRAMS);
        EXPECT_EQ(count_equal(run().lines("drv.stdout", guest), MCKEY_DELIVERY), MCKEY_DATAGRAMS);
    }
}

} // namespace
