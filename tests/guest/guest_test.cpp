// The driver on a real kernel RDMA stack: Soft-RoCE (rdma_rxe) guests under
// QEMU, booted by scripts/guest/run with a scenario from scenarios/. Each test
// suite is one boot (ctest runs one suite per process); its tests assert on
// what the guest recorded: each process's standard output and error, whether
// it still ran when it was stopped, rxe's port counters, snapshots of
// resident memory and CPU time. The booting and reading is guest_support's.

#include "tests/guest/guest_support.h"
#include "tests/support/driver_trace.h"

#include <gtest/gtest.h>

#include <infiniband/verbs.h>
#include <rdma/rdma_cma.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace
{

using namespace guest;

GUEST_SUITE(OneHost, "one_host");
GUEST_SUITE(Interop, "interop");
GUEST_SUITE(Faults, "faults");
GUEST_SUITE(Flood, "flood");
GUEST_SUITE(TwoGuests, "two_guests");
GUEST_SUITE(RealStack, "real_stack");

// ---------------------------------------------------------------- one host

TEST_F(OneHost, OwnAddressBringsUpJoinsAndSends)
{
    const auto out = run().lines("own.stdout");
    expect_bring_up(out, "10.77.1.1");
    // The trace names the queue pair that the kernel lists for the process.
    const auto qps = ud_qps(run().lines("own.qp"));
    ASSERT_EQ(qps.size(), 1U) << run().text("own.qp");
    EXPECT_EQ(qp_num_of(out), qps[0]);
}

// The interface's own address, the network's and another of the network
// all find the interface, and the message comes back.
TEST_F(OneHost, EachAddressOfTheNetworkFindsTheInterfaceAndItsOwnMessageComesBack)
{
    struct Case {
        const char *name; // the process in scenarios/one_host.sh
        const char *address;
    };
    for (const Case c :
         {Case{"own", "10.77.1.1"}, Case{"network", "10.77.1.0"}, Case{"other", "10.77.1.200"}}) {
        SCOPED_TRACE(c.name);
        const auto out = run().lines(std::string(c.name) + ".stdout");
        expect_bring_up(out, c.address);
        expect_own_message_completed(out);
        expect_ran_clean(run(), c.name);
    }
}

TEST_F(OneHost, MckeyReceivesTheTestMessage)
{
    // mckey -C 1 ends only once it has received one datagram, and only the
    // driver sent one.
    EXPECT_EQ(run().word("mckey.status"), "0") << run().text("mckey.stderr");
    EXPECT_EQ(count_equal(run().lines("mckey.stdout"), "data transfers complete"), 1)
        << run().text("mckey.stdout");
}

TEST_F(OneHost, FirstDriverDeliversTheSecondDriversMessage)
{
    const auto first = run().lines("first.stdout");
    const auto second = run().lines("second.stdout");
    expect_bring_up(first, "10.77.1.1");
    expect_bring_up(second, "10.77.1.1");
    EXPECT_EQ(count_equal(first, DELIVERED), 2);
    EXPECT_EQ(count_equal(second, DELIVERED), 1);
    const auto qps = ud_qps(run().lines("two.qp"));
    EXPECT_EQ(qps.size(), 2U) << run().text("two.qp");
    EXPECT_NE(qp_num_of(first), qp_num_of(second));
    expect_ran_clean(run(), "first");
    expect_ran_clean(run(), "second");
}

TEST_F(OneHost, DriverIsTheBuildsOwn)
{
    // In the sanitizer build the guest runs the instrumented driver, whose
    // reports would land on the standard error checked above.
    const bool sanitized = run().text("driver.libs").find("libasan") != std::string::npos;
    EXPECT_EQ(sanitized, env("GUEST_SANITIZED") == "ON") << run().text("driver.libs");
}

// ---------------------------------------------------------------- interop

TEST_F(Interop, EveryMckeyDatagramIsDeliveredWithItsHeaderArea)
{
    const auto out = run().lines("drv.stdout");
    expect_bring_up(out, "10.77.1.1");
    // mckey message size -> messages sent (scenarios/interop.sh).
    const std::map<int, long> sent = {{1, 7}, {100, 20}, {1024, 5}};
    long total = 0;
    for (const auto &[size, count] : sent) {
        EXPECT_EQ(run().word("mckey-" + std::to_string(size) + ".status"), "0")
            << run().text("mckey-" + std::to_string(size) + ".stdout");
        const int bytes = size + GRH_BYTES;
        EXPECT_EQ(count_equal(out, "IN iba_deliver_fn calling main_deliver_fn with bytes=" +
                                       std::to_string(bytes)),
                  count)
            << "size " << size;
        total += count;
    }
    // Plus the driver's own message; nothing else arrived.
    long deliveries = 0;
    for (const auto &line : out) {
        deliveries += line.rfind("IN iba_deliver_fn calling main_deliver_fn with bytes=", 0) == 0;
    }
    EXPECT_EQ(deliveries, total + 1);
    const auto before = run().counters("before");
    const auto after = run().counters("after");
    EXPECT_EQ(after.at("rcvd_pkts") - before.at("rcvd_pkts"), total);
    expect_ran_clean(run(), "drv");
}

TEST_F(Interop, PortMtuBoundsTheDatagram)
{
    // rxe on a 1500-byte Ethernet MTU: the port's active MTU is 1024, and a
    // peer refuses a larger UD message; nothing of that size reaches the
    // driver.
    EXPECT_NE(run().text("devinfo").find("active_mtu:\t\t1024 (3)"), std::string::npos)
        << run().text("devinfo");
    EXPECT_NE(run().text("mckey-2000.stdout").find("larger than active mtu 1024"),
              std::string::npos);
    EXPECT_EQ(count_equal(run().lines("drv.stdout"),
                          "IN iba_deliver_fn calling main_deliver_fn with bytes=2040"),
              0);
}

// ---------------------------------------------------------------- faults

TEST_F(Faults, BringUpStopsAtTheFirstStepThatCannotBeDone)
{
    // The processes of scenarios/faults.sh.
    expect_stopped_bring_ups(
        run(),
        {
            // An address on no local network.
            {"nowhere", "192.0.2.1", "error doing rdma_bind_addr for mcast",
             "rdma_bind_addr: Cannot assign requested address: the address is on no local "
             "interface: check `ip -4 addr`"},
            // The address of an interface without an RDMA device.
            {"bare", "10.77.9.1", "error doing rdma_bind_addr for mcast",
             "rdma_bind_addr: No such device: the interface with this address has no RDMA "
             "device: check `rdma link` for a link on it"},
            // The interface under the device is down: the resolution fails at
            // once with ENETUNREACH, not later as an event.
            {"down", "10.77.1.1",
             "error resolving multicast address -1 " + std::to_string(ENETUNREACH),
             "rdma_resolve_addr: Network is unreachable: no route to the group: check that the "
             "interface is up (`ip link`) and routes 224.0.0.0/4 (`ip route`)"},
        });
}

// ---------------------------------------------------------------- flood

TEST_F(Flood, EveryDatagramIsDeliveredOrCountedAsDropped)
{
    std::istringstream params(run().text("flood.params"));
    long count = 0;
    int size = 0;
    params >> count >> size;
    ASSERT_GE(count, 10000);
    EXPECT_EQ(run().word("flood.status"), "0") << run().text("flood.stderr");
    const auto out = run().lines("drv.stdout");
    const long delivered =
        count_equal(out, "IN iba_deliver_fn calling main_deliver_fn with bytes=" +
                             std::to_string(size + GRH_BYTES));
    const auto before = run().counters("before");
    const auto after = run().counters("after");
    // A datagram is lost either in the kernel's receive backlog, before rxe
    // sees it, or by rxe for want of a posted receive buffer.
    const long backlog_dropped = after.at("softnet_dropped") - before.at("softnet_dropped");
    const long arrived = after.at("rcvd_pkts") - before.at("rcvd_pkts");
    const long received = after.at("rdma_recvs") - before.at("rdma_recvs");
    EXPECT_EQ(arrived + backlog_dropped, count)
        << "every datagram reaches the device or is counted";
    EXPECT_EQ(delivered, received) << "every receive completion is delivered";
    EXPECT_EQ(delivered + (arrived - received) + backlog_dropped, count);
    ::testing::Test::RecordProperty("dropped",
                                    std::to_string(arrived - received + backlog_dropped));
    std::printf("flood: %ld of %ld delivered, %ld dropped for want of a receive buffer, %ld in "
                "the receive backlog\n",
                delivered, count, arrived - received, backlog_dropped);
}

TEST_F(Flood, ResidentMemoryStaysFlat)
{
    const auto snaps = run().snapshots("drv");
    ASSERT_TRUE(snaps.count("before") && snaps.count("after")) << run().text("drv.snapshots");
    constexpr long SLACK_KB = 64;
    EXPECT_LE(snaps.at("after").first, snaps.at("before").first + SLACK_KB)
        << "VmRSS before " << snaps.at("before").first << " kB, after " << snaps.at("after").first
        << " kB";
    expect_ran_clean(run(), "drv");
}

TEST_F(Flood, StalledReceiverKeepsWhatItsReceiveQueueHolds)
{
    long stalled = 0;
    std::istringstream(run().text("stall.params")) >> stalled;
    const auto before = run().counters("stall-before");
    const auto held = run().counters("stall-after");
    const auto end = run().counters("stall-end");
    // While the driver is stopped, rxe completes as many receives as it has
    // buffers posted and drops the rest of the burst.
    EXPECT_EQ(held.at("rdma_recvs") - before.at("rdma_recvs"), RECEIVE_BUFFERS);
    EXPECT_EQ(held.at("rcvd_pkts") - before.at("rcvd_pkts") +
                  (held.at("softnet_dropped") - before.at("softnet_dropped")),
              stalled);
    // Once it runs again, with no datagram after the burst to wake it, one
    // completion event brings out every receive the queue held: a full
    // batch, then the rest.
    const auto out = run().lines("slow.stdout");
    long delivered = 0;
    std::vector<int> polls;
    for (const auto &line : out) {
        delivered += line.rfind("IN iba_deliver_fn calling main_deliver_fn with bytes=140", 0) == 0;
        int res = 0;
        char rest = 0;
        if (std::sscanf(line.c_str(), "in mcast_cq_recv_event_fn res=%d%c", &res, &rest) == 1) {
            polls.push_back(res);
        }
    }
    EXPECT_EQ(delivered, end.at("rdma_recvs") - before.at("rdma_recvs"));
    EXPECT_EQ(delivered, RECEIVE_BUFFERS);
    // The own message's batch, then the held ones.
    const std::vector<int> expected_polls = {1, RECEIVE_POLL_BATCH,
                                             RECEIVE_BUFFERS - RECEIVE_POLL_BATCH};
    EXPECT_EQ(polls, expected_polls);
    EXPECT_EQ(end.at("rcvd_pkts"), held.at("rcvd_pkts")) << "nothing arrived after the burst";
    expect_ran_clean(run(), "slow");
}

// ---------------------------------------------------------------- two guests

TEST_F(TwoGuests, EachDriverDeliversThePeersMessage)
{
    for (int guest = 1; guest <= run().guests; ++guest) {
        SCOPED_TRACE("guest " + std::to_string(guest));
        const auto out = run().lines("drv.stdout", guest);
        expect_bring_up(out, "10.77.2." + std::to_string(guest));
        // Its own message and the peer's, which the peer held back until
        // this driver had joined.
        EXPECT_EQ(count_equal(out, DELIVERED), 2);
        const int peer = run().guests + 1 - guest;
        const std::string held = run().text("held", peer);
        const auto plug = held.find("qdisc plug 30: parent 1:3 \n Sent 0 bytes 0 pkt");
        ASSERT_NE(plug, std::string::npos) << held;
        EXPECT_NE(held.find("b 1p requeues", plug), std::string::npos) << held;
        EXPECT_EQ(run().counters("rxe", guest).at("rcvd_pkts"), 2);
        expect_ran_clean(run(), "drv", guest);
    }
}

// ---------------------------------------------------------------- real stack

// The probe's report: key -> the rest of its line.
std::map<std::string, std::string> probe_report(const GuestRun &run)
{
    return key_values(run.lines("probe.stdout"));
}

TEST_F(RealStack, JoinGivesTheGroupsQueuePairAndQKey)
{
    auto report = probe_report(run());
    ASSERT_EQ(report["done"], "") << run().text("probe.stdout") << run().text("probe.stderr");
    EXPECT_EQ(report["join.qp_num"], "0xffffff");
    char qkey[16];
    std::snprintf(qkey, sizeof qkey, "0x%x", static_cast<unsigned>(RDMA_UDP_QKEY));
    EXPECT_EQ(report["join.qkey"], qkey);
}

TEST_F(RealStack, ReceiveCompletionCarriesHeaderAreaImmediateAndSource)
{
    auto report = probe_report(run());
    const std::string qpn = report["qp.qp_num"];
    ASSERT_FALSE(qpn.empty()) << run().text("probe.stdout");
    // The own datagram comes back: one send and one receive completion, in
    // an order that is not fixed.
    const int recv = report["test.wc0.queue"] == "recv" ? 0 : 1;
    const std::string wc = "test.wc" + std::to_string(recv) + ".";
    EXPECT_EQ(report[wc + "queue"], "recv");
    EXPECT_EQ(report[wc + "status"], "0 (success)");
    EXPECT_EQ(report[wc + "opcode"], std::to_string(IBV_WC_RECV));
    EXPECT_EQ(report[wc + "byte_len"], "49");
    EXPECT_EQ(report[wc + "wc_flags"], "0x3 grh=1 with_imm=1");
    EXPECT_EQ(report[wc + "imm_data_host_order"], qpn) << "immediate data: the sender's QPN";
    EXPECT_EQ(report[wc + "src_qp"], qpn);
    EXPECT_EQ(report[wc + "payload_matches"], "1");
    // Without immediate data the flag is clear.
    const int plain = report["plain.wc0.queue"] == "recv" ? 0 : 1;
    EXPECT_EQ(report["plain.wc" + std::to_string(plain) + ".wc_flags"], "0x1 grh=1 with_imm=0");
    // A datagram of the full active MTU arrives whole.
    const int mtu = report["mtu.wc0.queue"] == "recv" ? 0 : 1;
    EXPECT_EQ(report["mtu.wc" + std::to_string(mtu) + ".byte_len"],
              std::to_string(std::stoi(report["port.active_mtu"]) + GRH_BYTES));
}

TEST_F(RealStack, SendAboveThePathMtuCompletesButNothingArrives)
{
    auto report = probe_report(run());
    EXPECT_EQ(report["big.post_send"], "0 length 2048");
    EXPECT_EQ(report["big.wc0.queue"], "send");
    EXPECT_EQ(report["big.wc0.status"], "0 (success)") << "rxe reports the oversized send as done";
    EXPECT_EQ(report["big.order"], "send") << "and delivers nothing";
    const auto before = run().counters("before");
    const auto after = run().counters("after");
    EXPECT_EQ(after.at("rdma_sends") - before.at("rdma_sends"), 4);
    EXPECT_EQ(after.at("sent_pkts") - before.at("sent_pkts"), 3);
}

} // namespace
