// Writes the seed corpus of the walk fuzzer: the first datagram of a real
// IPv4 and of a real IPv6 address dump, taken in a namespace of its own.
//   netif_dump_capture DIR   (as root) writes DIR/inet.bin and DIR/inet6.bin
#include "tests/net/netns.h"

#include <sys/socket.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <string>

namespace
{

// Takes one IPv4 and one IPv6 address dump in a namespace with two test links and saves the first
// datagram of both as files. The dump is taken inside netns_run, which is given the address and
// size of a Capture, so the struct is flat with fixed arrays: index 0 is IPv4, 1 is IPv6. Back in
// main, the files are written only if both dumps were captured.
struct Capture {
    bool ok;
    std::size_t len[2];
    unsigned char data[2][16384];
};

bool write_file(const std::string &path, const unsigned char *data, std::size_t len)
{
    FILE *f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) {
        return false;
    }
    // A short write does not return early, so the file is still closed. fclose comes first in the
    // result because it flushes the buffer and can itself report a failed write.
    const bool ok = std::fwrite(data, 1, len, f) == len;
    return std::fclose(f) == 0 && ok;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    const std::string setup = netns_link_add("d0") + netns_link_add("d1") +
                              "link set d0 up\n"
                              "addr add 10.1.2.7/24 dev d0\n"
                              "addr add 192.168.1.200/24 dev d0\n"
                              "addr add 10.0.0.1/8 dev d1\n"
                              "addr add fd00::5/64 dev d0 nodad\n";
    static Capture cap;
    std::string why;
    const bool ran = netns_run(
        setup,
        [](void *out) {
            auto *c = static_cast<Capture *>(out);
            c->ok = true;
            const int families[2] = {AF_INET, AF_INET6};
            for (int i = 0; i < 2; i++) {
                const auto datagrams = netns_dump_datagrams(families[i]);
                // A datagram over 16384 bytes is refused rather than cut, so the copy below cannot
                // overrun data[i].
                if (datagrams.empty() || datagrams[0].size() > sizeof(c->data[i])) {
                    c->ok = false;
                    return;
                }
                c->len[i] = datagrams[0].size();
                std::copy(datagrams[0].begin(), datagrams[0].end(), c->data[i]);
            }
        },
        &cap, sizeof(cap), &why);
    if (!ran || !cap.ok) {
        std::fprintf(stderr, "capture failed: %s\n", ran ? "no dump" : why.c_str());
        return 1;
    }
    const std::string dir = argv[1];
    if (!write_file(dir + "/inet.bin", cap.data[0], cap.len[0]) ||
        !write_file(dir + "/inet6.bin", cap.data[1], cap.len[1])) {
        std::perror("write");
        return 1;
    }
    std::printf("inet.bin %zu bytes, inet6.bin %zu bytes (links: %s)\n", cap.len[0], cap.len[1],
                netns_link_kind());
    return 0;
}
