// guest_check_forger ADDRESS VICTIM SECONDS: a third host that speaks for a
// real totemiba-check node. Brings the transport up on ADDRESS with its
// trace silenced; each probe it hears from VICTIM it sends again at once as
// the victim's next one (its run id, its address, the sequence number one
// ahead), every report block in it saying that none of the reported node's
// probes since the first arrived. So the forged probe comes first and the
// victim's own is the duplicate. Ends after SECONDS; prints how many it
// forged, status 0 when it forged any.

#include "check/check_probe.h"
#include "event/poll.h"
#include "transport/totemiba.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace
{

struct forger {
    hdb_handle_t poll_handle;
    void *iba_handle;
    std::uint32_t victim;
    bool joined;
    long forged;
    poll_timer_handle stop_timer;
    check_datagram d;
    unsigned char bytes[CHECK_MAX_SIZE]; // the last forgery sent
    std::size_t length;
};

void nothing_fn(void * /*data*/) {}

void stop_fn(void *data)
{
    auto *f = static_cast<forger *>(data);
    poll_stop(f->poll_handle);
    (void)poll_timer_add(f->poll_handle, 1, f, nothing_fn, &f->stop_timer);
}

void deliver_fn(void *context, const void *msg, std::uint32_t msg_len)
{
    auto *f = static_cast<forger *>(context);
    // Its own forgery comes back from the group too: not forged again.
    if (!f->joined || (msg_len == f->length && std::memcmp(msg, f->bytes, msg_len) == 0)) {
        return;
    }
    if (check_decode(msg, msg_len, &f->d) != CHECK_DECODE_OK || f->d.sender != f->victim ||
        f->d.seq + 1 >= f->d.planned) {
        return;
    }
    f->d.seq++;
    for (std::uint16_t i = 0; i < f->d.block_count; i++) {
        check_block &b = f->d.blocks[i];
        b.lost = b.lost + b.received - 1;
        b.received = 1;
    }
    const std::size_t length = check_encode(f->d, f->bytes, msg_len);
    f->length = length;
    if (length != 0 && totemiba_mcast_flush_send(f->iba_handle, f->bytes,
                                                 static_cast<std::uint32_t>(length)) == 0) {
        f->forged++;
    }
}

void iface_change_fn(void *context, const totemip_addr * /*address*/)
{
    static_cast<forger *>(context)->joined = true;
}

} // namespace

int main(int argc, char **argv)
{
    in_addr victim;
    const int seconds = argc == 4 ? std::atoi(argv[3]) : 0;
    if (argc != 4 || inet_pton(AF_INET, argv[2], &victim) != 1 || seconds <= 0) {
        std::fprintf(stderr, "usage: %s ADDRESS VICTIM SECONDS\n", argv[0]);
        return 2;
    }
    static forger f{};
    f.victim = victim.s_addr;
    static totem_iface_config iface{};
    static totem_node_config node{};
    if (totemiba_config_default(&node, &iface, argv[1]) != 0) {
        std::fprintf(stderr, "%s: cannot parse %s\n", argv[0], argv[1]);
        return 2;
    }

    totemiba_trace_set(nullptr, nullptr, nullptr);
    f.poll_handle = poll_create();
    if (totemiba_initialize(f.poll_handle, &f.iba_handle, &node, 0, &f, deliver_fn,
                            iface_change_fn) != 0) {
        std::fprintf(stderr, "%s: no transport\n", argv[0]);
        return 1;
    }
    (void)poll_timer_add(f.poll_handle, seconds * 1000, &f, stop_fn, &f.stop_timer);
    (void)poll_run(f.poll_handle);
    std::printf("forged %ld\n", f.forged);
    return f.forged > 0 ? 0 : 1;
}
