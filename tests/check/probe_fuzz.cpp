// libFuzzer target over a probe as it arrives. Each input is decoded as it
// stands and with a MAC checked over it, as a check with --key does first;
// a probe that decodes is written again at its own length and must decode
// to the same fields, and every field taken must be within the bounds that
// the rest of the check relies on.
#include "check/check_probe.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace
{

void expect(bool holds)
{
    if (!holds) {
        __builtin_trap();
    }
}

bool same(const check_datagram &a, const check_datagram &b)
{
    if (std::memcmp(&a, &b, offsetof(check_datagram, blocks)) != 0) {
        return false;
    }
    return std::memcmp(a.blocks, b.blocks, a.block_count * sizeof(check_block)) == 0;
}

// The fields a check takes from a probe or a close, within their bounds.
void expect_bounded(const check_datagram &d, std::size_t length)
{
    const bool close = d.kind == CHECK_KIND_CLOSE;
    expect((d.kind == CHECK_KIND_PROBE || close) && d.run_id != 0);
    expect(check_address_can_send(d.sender));
    expect(d.size_count >= 1 && d.size_count <= CHECK_SIZES_MAX && d.size_index < d.size_count);
    const std::size_t fixed = close ? CHECK_CLOSE_FIXED_SIZE : CHECK_PROBE_FIXED_SIZE;
    expect(d.block_count <= CHECK_BLOCKS_MAX && fixed + d.block_count * CHECK_BLOCK_SIZE <= length);
    expect(d.interval_us > 0 && d.interval_us <= CHECK_INTERVAL_US_MAX);
    expect(close ? d.parts >= 1 && d.parts <= CHECK_CLOSE_PARTS_MAX && d.seq < d.parts &&
                       d.planned > 0 && d.planned != CHECK_PLANNED_OPEN
                 : d.seq < d.planned && d.parts == 0);
    expect(d.mtu == 0 || check_mtu_valid(d.mtu));
    for (std::size_t i = 0; i < d.block_count; i++) {
        expect(d.blocks[i].received > 0 &&
               (d.blocks[i].sizes_passed & ~d.blocks[i].sizes_heard) == 0);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static const unsigned char key[CHECK_KEY_SIZE] = {7};
    // Zeroed once: the fields' memcmp below compares padding too.
    static check_datagram d{};
    static check_datagram again{};
    static unsigned char bytes[CHECK_MAX_SIZE];
    (void)check_mac_verify(data, size, key);
    std::memset(&d, 0, sizeof(d));
    if (check_decode(data, size, &d) != CHECK_DECODE_OK) {
        return 0;
    }
    expect_bounded(d, size);
    expect(check_encode(d, bytes, size) == size);
    std::memset(&again, 0, sizeof(again));
    expect(check_decode(bytes, size, &again) == CHECK_DECODE_OK && same(d, again));
    // Signed, it verifies; one bit off, it does not.
    if (size > CHECK_MAC_SIZE) {
        expect(check_mac_sign(bytes, size, key) && check_mac_verify(bytes, size, key));
        bytes[size / 2] ^= 1;
        expect(!check_mac_verify(bytes, size, key));
    }
    return 0;
}
