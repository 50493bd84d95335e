// Hand-built netlink datagrams for the walk tests: messages and route
// attributes laid out as the kernel lays them out, with helpers to break
// their lengths afterwards.
//
// Each message is sized once and copied into: g++ 12 at -O3 warns falsely
// (array-bounds, stringop-overflow) when these small vectors grow by insert.
#pragma once

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <vector>

using bytes = std::vector<unsigned char>;

inline void pad4(bytes *b)
{
    while (b->size() % 4 != 0) {
        b->push_back(0);
    }
}

inline void put_u16(bytes *b, std::size_t at, std::uint16_t v)
{
    std::memcpy(b->data() + at, &v, sizeof(v));
}

inline void put_u32(bytes *b, std::size_t at, std::uint32_t v)
{
    std::memcpy(b->data() + at, &v, sizeof(v));
}

inline bytes v4(unsigned a, unsigned b, unsigned c, unsigned d)
{
    return bytes{static_cast<unsigned char>(a), static_cast<unsigned char>(b),
                 static_cast<unsigned char>(c), static_cast<unsigned char>(d)};
}

inline bytes v6(const char *text)
{
    bytes b(16);
    inet_pton(AF_INET6, text, b.data());
    return b;
}

// One route attribute, header and payload, padded to 4 bytes.
inline bytes rta(std::uint16_t type, const bytes &payload)
{
    bytes b(sizeof(rtattr) + payload.size());
    put_u16(&b, 0, static_cast<std::uint16_t>(sizeof(rtattr) + payload.size()));
    put_u16(&b, 2, type);
    if (!payload.empty()) {
        std::memcpy(b.data() + sizeof(rtattr), payload.data(), payload.size());
    }
    pad4(&b);
    return b;
}

// One netlink message of `type` around `body`; nlmsg_len counts the header
// and the body, the padding after it is not counted.
inline bytes nlmsg(std::uint16_t type, const bytes &body)
{
    bytes b(sizeof(nlmsghdr) + body.size());
    put_u32(&b, 0, static_cast<std::uint32_t>(sizeof(nlmsghdr) + body.size()));
    put_u16(&b, 4, type);
    put_u16(&b, 6, NLM_F_MULTI);
    if (!body.empty()) {
        std::memcpy(b.data() + sizeof(nlmsghdr), body.data(), body.size());
    }
    pad4(&b);
    return b;
}

// An RTM_NEWADDR message: ifaddrmsg, then the attributes given.
inline bytes newaddr(unsigned char family, unsigned char prefixlen, std::uint32_t index,
                     std::initializer_list<bytes> attrs)
{
    ifaddrmsg ifa;
    std::memset(&ifa, 0, sizeof(ifa));
    ifa.ifa_family = family;
    ifa.ifa_prefixlen = prefixlen;
    ifa.ifa_index = index;
    std::size_t len = sizeof(ifa);
    for (const bytes &a : attrs) {
        len += a.size();
    }
    bytes body(len);
    std::memcpy(body.data(), &ifa, sizeof(ifa));
    std::size_t at = sizeof(ifa);
    for (const bytes &a : attrs) {
        std::memcpy(body.data() + at, a.data(), a.size());
        at += a.size();
    }
    return nlmsg(RTM_NEWADDR, body);
}

// An IPv4 address as the kernel reports it: IFA_ADDRESS and IFA_LOCAL equal.
inline bytes inet_addr_msg(const bytes &addr, unsigned char prefixlen, std::uint32_t index)
{
    return newaddr(AF_INET, prefixlen, index, {rta(IFA_ADDRESS, addr), rta(IFA_LOCAL, addr)});
}

// An IPv6 address as the kernel reports it: IFA_ADDRESS only.
inline bytes inet6_addr_msg(const bytes &addr, unsigned char prefixlen, std::uint32_t index)
{
    return newaddr(AF_INET6, prefixlen, index, {rta(IFA_ADDRESS, addr)});
}

inline bytes done_msg()
{
    return nlmsg(NLMSG_DONE, bytes(4, 0));
}

inline bytes error_msg()
{
    bytes body(sizeof(nlmsgerr), 0);
    const int err = -EINVAL;
    std::memcpy(body.data(), &err, sizeof(err));
    return nlmsg(NLMSG_ERROR, body);
}

inline bytes cat(std::initializer_list<bytes> parts)
{
    bytes b;
    for (const bytes &p : parts) {
        b.insert(b.end(), p.begin(), p.end());
    }
    return b;
}

// `b` with its first `n` bytes only.
inline bytes cut(bytes b, std::size_t n)
{
    b.resize(n);
    return b;
}

// `b` with the 32-bit nlmsg_len of the message at `at` replaced.
inline bytes with_nlmsg_len(bytes b, std::size_t at, std::uint32_t len)
{
    put_u32(&b, at, len);
    return b;
}

// `b` with the 16-bit rta_len of the attribute at `at` replaced.
inline bytes with_rta_len(bytes b, std::size_t at, std::uint16_t len)
{
    put_u16(&b, at, len);
    return b;
}
