/*
 * Runs a caller's function in a forked child with a network namespace of its own and brings a
 * fixed-size result back over a pipe. netns_run and the probe in netns_link_kind share one path:
 * the child unshares, applies the setup, runs the body and writes the result, in that order, while
 * the parent reads the pipe to its end before it waits. The child's exit status becomes the reason
 * the caller sees. The dump reader stands apart: it records raw netlink datagrams in whatever
 * namespace its caller is in.
 */
#include "tests/net/netns.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace
{

// A child that has not finished by then is stuck; SIGALRM ends it and the
// parent reports the case as failed instead of waiting with it.
constexpr unsigned CHILD_TIME_LIMIT_SEC = 120;

enum child_status {
    CHILD_OK = 0,
    CHILD_UNSHARE_FAILED = 10,
    CHILD_SETUP_FAILED = 11,
    CHILD_WRITE_FAILED = 12,
};

const char *child_failure(int code)
{
    switch (code) {
    case CHILD_UNSHARE_FAILED:
        return "unshare(CLONE_NEWNET) failed";
    case CHILD_SETUP_FAILED:
        return "ip -batch failed on the setup";
    case CHILD_WRITE_FAILED:
        return "could not send the result";
    default:
        return "unexpected exit status";
    }
}

// A write may take only part of the data, so the loop goes on from where it stopped. A return of 0
// counts as failure, which keeps the loop from spinning.
bool write_all(int fd, const unsigned char *p, std::size_t n)
{
    while (n > 0) {
        const ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) {
            continue;
        }
        if (w <= 0) {
            return false;
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

// Returns fewer than n bytes on end of file or error; the caller has to compare the count.
std::size_t read_all(int fd, unsigned char *p, std::size_t n)
{
    std::size_t got = 0;
    while (got < n) {
        const ssize_t r = read(fd, p + got, n - got);
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r <= 0) {
            break;
        }
        got += static_cast<std::size_t>(r);
    }
    return got;
}

[[noreturn]] void child(int wr, const std::string &setup, bool quiet,
                        const std::function<void(void *)> &body, std::size_t size)
{
    // Set in the child because fork does not pass on a pending alarm. It covers both the setup and
    // the body.
    alarm(CHILD_TIME_LIMIT_SEC);
    // Must come before popen, so that ip inherits the new namespace.
    if (unshare(CLONE_NEWNET) != 0) {
        _exit(CHILD_UNSHARE_FAILED);
    }
    if (!setup.empty()) {
        FILE *ip = popen(quiet ? "ip -batch - 2>/dev/null" : "ip -batch -", "w");
        if (ip == nullptr) {
            _exit(CHILD_SETUP_FAILED);
        }
        std::fputs(setup.c_str(), ip);
        // pclose ends ip's input and waits for it, so links and addresses are in place before the
        // body runs.
        if (pclose(ip) != 0) {
            _exit(CHILD_SETUP_FAILED);
        }
    }
    // Starts as zeros, so bytes the body does not write arrive as 0.
    std::vector<unsigned char> result(size);
    body(result.data());
    if (!write_all(wr, result.data(), size)) {
        _exit(CHILD_WRITE_FAILED);
    }
    // _exit skips the exit handlers and stdio buffers copied from the parent. Buffered output of
    // the body is lost unless it flushes.
    _exit(CHILD_OK);
}

bool run(const std::string &setup, bool quiet, const std::function<void(void *)> &body, void *out,
         std::size_t size, std::string *why)
{
    int fds[2];
    if (pipe(fds) != 0) {
        *why = "pipe failed";
        return false;
    }
    // Text still buffered at the fork would exist in both processes and could be printed twice.
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        *why = "fork failed";
        return false;
    }
    if (pid == 0) {
        close(fds[0]);
        child(fds[1], setup, quiet, body, size);
    }
    // While the parent holds a write end, the read below would never see end of file from a child
    // that died early.
    close(fds[1]);
    // Read before waiting: a child whose result exceeds the pipe's capacity blocks in write until
    // someone reads.
    const std::size_t got = read_all(fds[0], static_cast<unsigned char *>(out), size);
    close(fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child stopped by its alarm ends up here, reported as killed by SIGALRM.
    if (WIFSIGNALED(status)) {
        *why = std::string("child killed by signal ") + strsignal(WTERMSIG(status));
        return false;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != CHILD_OK) {
        *why = child_failure(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
        return false;
    }
    if (got != size) {
        *why = "short result from the child";
        return false;
    }
    return true;
}

} // namespace

bool netns_available()
{
    return geteuid() == 0;
}

const char *netns_link_kind()
{
    // The probe runs once per process. Its link lives in the child's namespace and goes away with
    // it.
    static const char *kind = nullptr;
    if (kind == nullptr) {
        std::string why;
        unsigned char unused = 0;
        const bool dummy = run(
            "link add probe0 type dummy\n", true, [](void *) {}, &unused, sizeof(unused), &why);
        kind = dummy ? "dummy" : "veth";
    }
    return kind;
}

// For veth the peer's extra "p" counts toward the kernel's limit of 15 characters, so name may
// have at most 14.
std::string netns_link_add(const std::string &name)
{
    if (std::strcmp(netns_link_kind(), "dummy") == 0) {
        return "link add " + name + " type dummy\n";
    }
    return "link add " + name + " type veth peer name " + name + "p\n";
}

bool netns_run(const std::string &setup, const std::function<void(void *)> &body, void *out,
               std::size_t size, std::string *why)
{
    return run(setup, false, body, out, size, why);
}

std::vector<std::vector<unsigned char>> netns_dump_datagrams(int family)
{
    // The reader's sizes as discovery uses them: the kernel cuts its dump
    // into datagrams that fit the reader's buffer.
    constexpr std::size_t AREA = 16384;
    constexpr int DATAGRAMS_MAX = 100000;
    std::vector<std::vector<unsigned char>> datagrams;

    const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) {
        return datagrams;
    }
    int rcvbuf = static_cast<int>(AREA);
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
    // If the end of the dump never comes, recv fails after 5 seconds instead of blocking for good.
    timeval timeout{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));

    struct {
        nlmsghdr nlh;
        rtgenmsg gen;
        // Pads the request to 16 + 1 + 3 = 20 bytes, a multiple of netlink's 4-byte alignment.
        unsigned char pad[3];
    } req;
    std::memset(&req, 0, sizeof(req));
    req.nlh.nlmsg_len = sizeof(req);
    req.nlh.nlmsg_type = RTM_GETADDR;
    req.nlh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    req.nlh.nlmsg_seq = 1;
    req.gen.rtgen_family = static_cast<unsigned char>(family);
    sockaddr_nl kernel;
    std::memset(&kernel, 0, sizeof(kernel));
    kernel.nl_family = AF_NETLINK;
    if (sendto(fd, &req, sizeof(req), 0, reinterpret_cast<sockaddr *>(&kernel), sizeof(kernel)) <
        0) {
        close(fd);
        return datagrams;
    }

    std::vector<unsigned char> area(AREA);
    for (int n = 0; n < DATAGRAMS_MAX; n++) {
        const ssize_t len = recv(fd, area.data(), area.size(), 0);
        if (len <= 0) {
            // A failed receive drops what was collected, so the caller does not take part of a
            // dump for the whole.
            datagrams.clear();
            break;
        }
        datagrams.emplace_back(area.begin(), area.begin() + len);
        // The messages of the datagram, walked by offset (NLMSG_OK compares
        // the unsigned nlmsg_len with a signed length).
        bool done = false;
        const std::size_t got = static_cast<std::size_t>(len);
        for (std::size_t at = 0; at + sizeof(nlmsghdr) <= got;) {
            nlmsghdr h;
            std::memcpy(&h, area.data() + at, sizeof(h));
            // A length below the header size, 0 included, would keep the offset from moving
            // properly. The subtraction cannot wrap, as the loop condition keeps at below got.
            if (h.nlmsg_len < sizeof(nlmsghdr) || h.nlmsg_len > got - at) {
                break;
            }
            done = done || h.nlmsg_type == NLMSG_DONE;
            // Alignment may carry the offset past got after the last message; the loop condition
            // then ends the walk.
            at += NLMSG_ALIGN(h.nlmsg_len);
        }
        if (done) {
            break;
        }
    }
    close(fd);
    return datagrams;
}
