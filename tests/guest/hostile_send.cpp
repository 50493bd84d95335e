// guest_hostile_send ADDRESS HEX...: a peer on the fabric that sends what it
// likes. Brings the transport up on ADDRESS with its trace silenced, and
// once the group is joined sends each HEX argument (the bytes of one
// message, two hexadecimal digits a byte) to the group; ends a second
// later. Exit status 0 when every message was posted.

#include "event/poll.h"
#include "transport/totemiba.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace
{

constexpr int LINGER_MSEC = 1000;
constexpr int GIVE_UP_MSEC = 30000;

struct sender {
    hdb_handle_t poll_handle;
    void *iba_handle;
    std::vector<std::string> messages;
    int posted;
    poll_timer_handle stop_timer;
};

bool from_hex(const char *text, std::string *out)
{
    const std::size_t length = std::strlen(text);
    if (length % 2 != 0) {
        return false;
    }
    for (std::size_t i = 0; i < length; i += 2) {
        char byte[3] = {text[i], text[i + 1], '\0'};
        char *end = nullptr;
        const long value = std::strtol(byte, &end, 16);
        if (end != byte + 2) {
            return false;
        }
        out->push_back(static_cast<char>(value));
    }
    return true;
}

void nothing_fn(void * /*data*/) {}

void stop_fn(void *data)
{
    auto *s = static_cast<sender *>(data);
    // The stop takes effect once the next wait ends: make that wait short.
    poll_stop(s->poll_handle);
    (void)poll_timer_add(s->poll_handle, 1, s, nothing_fn, &s->stop_timer);
}

void deliver_fn(void * /*context*/, const void * /*msg*/, std::uint32_t /*msg_len*/) {}

void iface_change_fn(void *context, const totemip_addr * /*address*/)
{
    auto *s = static_cast<sender *>(context);
    for (const std::string &message : s->messages) {
        if (totemiba_mcast_flush_send(s->iba_handle, message.data(),
                                      static_cast<std::uint32_t>(message.size())) == 0) {
            s->posted++;
        }
    }
    (void)poll_timer_delete(s->poll_handle, s->stop_timer);
    (void)poll_timer_add(s->poll_handle, LINGER_MSEC, s, stop_fn, &s->stop_timer);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s ADDRESS HEX...\n", argv[0]);
        return 2;
    }
    static sender s{};
    for (int i = 2; i < argc; i++) {
        std::string message;
        if (!from_hex(argv[i], &message)) {
            std::fprintf(stderr, "%s: not hexadecimal bytes: %s\n", argv[0], argv[i]);
            return 2;
        }
        s.messages.push_back(message);
    }
    static totem_iface_config iface{};
    static totem_node_config node{};
    if (totemiba_config_default(&node, &iface, argv[1]) != 0) {
        std::fprintf(stderr, "%s: cannot parse %s\n", argv[0], argv[1]);
        return 2;
    }

    totemiba_trace_set(nullptr, nullptr, nullptr);
    s.poll_handle = poll_create();
    if (totemiba_initialize(s.poll_handle, &s.iba_handle, &node, 0, &s, deliver_fn,
                            iface_change_fn) != 0) {
        std::fprintf(stderr, "%s: no transport\n", argv[0]);
        return 1;
    }
    (void)poll_timer_add(s.poll_handle, GIVE_UP_MSEC, &s, stop_fn, &s.stop_timer);
    (void)poll_run(s.poll_handle);
    std::printf("posted %d of %zu\n", s.posted, s.messages.size());
    return s.posted == static_cast<int>(s.messages.size()) ? 0 : 1;
}
