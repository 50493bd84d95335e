// The sends of one pass of the poll loop, chained into one post, on the
// simulated fabric and the real poll loop.

#include "tests/support/alloc_hook.h"
#include "tests/support/stdout_capture.h"
#include "tests/transport/transport_fixture.h"

#include <arpa/inet.h>

#include <functional>
#include <string>

namespace
{

// One phase of a run: `in_pass` is called from a timer, so inside a pass of
// the loop, and the phase ends before the first wait at which `done` holds.
struct phase {
    std::function<void()> in_pass;
    std::function<bool()> done;
};

class Chain : public TransportTest
{
  protected:
    // A fresh fabric, poll loop (a stopped one stays stopped) and node.
    test_node &fresh_node()
    {
        fresh_fabric_and_loop();
        return joined_node();
    }

    // Runs the poll loop through `phases`, one after the other, then stops
    // it (or after a second). The fixture's wait hook goes after the
    // transport's, added at bring-up.
    void run(std::vector<phase> phases)
    {
        phases_ = std::move(phases);
        next_ = 0;
        met_ = false;
        pass_allocations.clear();
        ASSERT_EQ(poll_wait_hook_add(poll_handle, watch, this), 0);
        start_next();
        ASSERT_EQ(poll_timer_add(poll_handle, 1000, this, limit_timer, &limit_timer_), 0);
        EXPECT_EQ(poll_run(poll_handle), 0);
        EXPECT_TRUE(met_) << "phase " << next_ << " not done within a second";
        (void)poll_timer_delete(poll_handle, limit_timer_);
        (void)poll_timer_delete(poll_handle, phase_timer_);
        EXPECT_EQ(poll_wait_hook_delete(poll_handle, watch, this), 0);
    }

    // Of each phase: allocations from the start of its in_pass to the end
    // of the transport's wait hook in that pass.
    std::vector<std::uint64_t> pass_allocations;

  private:
    void start_next()
    {
        ASSERT_EQ(poll_timer_add(poll_handle, 0, this, phase_timer, &phase_timer_), 0);
    }
    static void phase_timer(void *data)
    {
        auto *self = static_cast<Chain *>(data);
        self->counting_ = true;
        alloc_hook::reset_count();
        self->phases_[self->next_].in_pass();
    }
    static void limit_timer(void *data)
    {
        (void)poll_stop_wakeup(static_cast<Chain *>(data)->poll_handle);
    }
    static void watch(void *data)
    {
        auto *self = static_cast<Chain *>(data);
        if (self->counting_) {
            self->pass_allocations.push_back(alloc_hook::count());
            self->counting_ = false;
        }
        if (self->met_ || self->phase_timer_ != nullptr || !self->phases_[self->next_].done()) {
            return;
        }
        if (++self->next_ < self->phases_.size()) {
            self->start_next();
            return;
        }
        self->met_ = true;
        (void)poll_stop_wakeup(self->poll_handle);
    }

    std::vector<phase> phases_;
    std::size_t next_ = 0;
    poll_timer_handle phase_timer_ = nullptr;
    poll_timer_handle limit_timer_ = nullptr;
    bool counting_ = false;
    bool met_ = false;
};

std::string send_line(int res, int msg_len, const test_node &node)
{
    char line[160];
    std::snprintf(line, sizeof(line),
                  "in totemiba_mcast_flush_send: called ibv_post_send with res=%d, msg_len=%d;, "
                  "qp_num=%d, qkey=%x",
                  res, msg_len, static_cast<int>(node.qp()->qp_num), RDMA_UDP_QKEY);
    return line;
}

totemiba_send_queue send_queue_of(const test_node &node)
{
    totemiba_send_queue queue{};
    EXPECT_EQ(totemiba_send_queue_get(node.handle, &queue), 0);
    return queue;
}

// Every buffer is idle once nothing is in flight: none lost, none twice.
void expect_every_buffer_idle(const test_node &node)
{
    const totemiba_instance *instance = node.instance();
    EXPECT_EQ(instance->sends_in_flight, 0);
    EXPECT_EQ(instance->send_chain_count, 0);
    EXPECT_EQ(free_list_of(instance).size(), all_list_size(instance));
}

std::string numbered(const char *prefix, int i)
{
    std::string text = prefix;
    text += std::to_string(i);
    return text;
}

// The sends a pass makes go out together before the loop waits; the one that
// brings the sends to the window posts them at once, and the window refuses
// the rest; a send that must go now (the test message) takes those before it
// along. Every message's lines stay, in its order, and a pass allocates
// nothing once the pool is made.
TEST_F(Chain, ThePassSendsGoOutAsOneChainInOnePost)
{
    struct Case {
        const char *name;
        int sends;         // calls made in the pass
        bool test_message; // then send_fn, which posts at once
        int accepted;
        int posts_during; // posts made by the calls themselves
    };
    const int limit = 50; // rxe's sizes
    const Case cases[] = {
        {"one", 1, false, 1, 0},
        {"a few", 5, false, 5, 0},
        {"the window", limit, false, limit, 1},
        {"past the window", limit + 3, false, limit, 1},
        {"then the test message", 3, true, 3, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        test_node &node = fresh_node();
        ASSERT_EQ(node.instance()->send_limit, limit);
        node.messages.clear();
        // Twice: the first pass makes the pool. Room made beforehand: the
        // second pass's allocations are the transport's.
        std::vector<std::string> sent[2];
        sent[0].reserve(static_cast<std::size_t>(c.sends) + 1);
        sent[1].reserve(static_cast<std::size_t>(c.sends) + 1);
        int accepted[2] = {};
        int posts_during[2] = {};
        int posts[2] = {};
        int posts_before = 0;
        std::vector<phase> phases;
        for (int round = 0; round < 2; round++) {
            phases.push_back(phase{
                [&, round] {
                    posts_before = fabric_calls(FABRIC_IBV_POST_SEND);
                    for (int i = 0; i < c.sends; i++) {
                        const std::string text = numbered("m", i);
                        if (totemiba_mcast_flush_send(node.handle, text.data(),
                                                      static_cast<std::uint32_t>(text.size())) ==
                            0) {
                            accepted[round]++;
                            sent[round].push_back(text);
                        }
                    }
                    if (c.test_message) {
                        send_fn(node.instance());
                        sent[round].emplace_back("asdfasdf", 9);
                    }
                    posts_during[round] = fabric_calls(FABRIC_IBV_POST_SEND) - posts_before;
                },
                [&, round] {
                    posts[round] = fabric_calls(FABRIC_IBV_POST_SEND) - posts_before;
                    return node.messages.size() ==
                               sent[0].size() +
                                   sent[round].size() * static_cast<std::size_t>(round) &&
                           node.instance()->sends_in_flight == 0;
                }});
        }
        stdout_capture out;
        run(phases);
        const std::vector<std::string> lines = out.lines();
        for (int round = 0; round < 2; round++) {
            SCOPED_TRACE(round);
            EXPECT_EQ(accepted[round], c.accepted);
            EXPECT_EQ(posts_during[round], c.posts_during);
            EXPECT_EQ(posts[round], 1);
        }
        ASSERT_EQ(pass_allocations.size(), 2u);
        EXPECT_EQ(pass_allocations[1], 0u);
        std::vector<std::string> all = sent[0];
        all.insert(all.end(), sent[1].begin(), sent[1].end());
        EXPECT_EQ(node.messages, all);
        expect_every_buffer_idle(node);

        // The chain's lines, each with its own length, then what came back,
        // in the order sent; once for each pass.
        std::vector<std::string> expected;
        for (const std::vector<std::string> &pass : sent) {
            if (c.test_message) {
                expected.emplace_back("calling in send_fn");
            }
            for (const std::string &text : pass) {
                expected.push_back(send_line(0, static_cast<int>(text.size()), node));
            }
            expected.push_back("in mcast_cq_recv_event_fn res=" + std::to_string(pass.size()));
            for (std::size_t i = 0; i < pass.size(); i++) {
                const std::string bytes = std::to_string(TOTEMIBA_GRH_SIZE + pass[i].size());
                expected.push_back("in mcast_cq_recv_event_fn calling iba_deliver_fn, wc[" +
                                   std::to_string(i) + "].byte_len=" + bytes);
                expected.push_back("IN iba_deliver_fn calling main_deliver_fn with bytes=" + bytes);
            }
            // A full batch is followed by another poll.
            std::size_t left = pass.size();
            for (;;) {
                const std::size_t polled = std::min<std::size_t>(left, TOTEMIBA_SEND_POLL_BATCH);
                expected.push_back("mcast_cq_send_event_fn, res of ibv_poll_cq=" +
                                   std::to_string(polled));
                left -= polled;
                if (polled < static_cast<std::size_t>(TOTEMIBA_SEND_POLL_BATCH)) {
                    break;
                }
            }
        }
        EXPECT_EQ(lines, expected);
    }
}

// A chained post that the device refuses at one of its requests: those
// before it went, it and those after it did not. Each message is said once,
// by its line with its own result; each that did not go gives its buffer
// back and is counted for its owner, as unposted when its call had
// returned 0, or by the call's own result when that call posted the chain.
// Nothing is left over: the next pass sends as the first did.
TEST_F(Chain, ARefusedRequestAccountsForEveryMessageOfTheChain)
{
    struct Case {
        const char *name;
        int sends;
        int refused_at;
        int last_result; // of the last call
        std::uint64_t unposted;
    };
    const int limit = 50;
    const Case cases[] = {
        {"the first, by the hook", 5, 0, 0, 5},
        {"one inside, by the hook", 5, 2, 0, 3},
        {"the last, by the hook", 5, 4, 0, 1},
        {"inside, by the send that fills the window", limit, 10, ENOMEM, limit - 10 - 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        test_node &node = fresh_node();
        node.messages.clear();
        std::vector<std::string> sent;
        int last_result = -100;
        fabric_fail_request(FABRIC_IBV_POST_SEND, c.refused_at, ENOMEM);
        stdout_capture out;
        stderr_capture err;
        std::vector<std::string> delivered_first;
        totemiba_send_queue after_first{};
        run({phase{[&] {
                       for (int i = 0; i < c.sends; i++) {
                           const std::string text = numbered("m", i);
                           last_result = totemiba_mcast_flush_send(
                               node.handle, text.data(), static_cast<std::uint32_t>(text.size()));
                           sent.push_back(text);
                       }
                   },
                   [&] {
                       if (node.messages.size() != static_cast<std::size_t>(c.refused_at) ||
                           node.instance()->sends_in_flight != 0) {
                           return false;
                       }
                       delivered_first = node.messages;
                       after_first = send_queue_of(node);
                       expect_every_buffer_idle(node);
                       return true;
                   }},
             phase{[&] { EXPECT_EQ(totemiba_mcast_flush_send(node.handle, "again", 5), 0); },
                   [&] {
                       return node.messages.size() == delivered_first.size() + 1 &&
                              node.instance()->sends_in_flight == 0;
                   }}});
        std::vector<std::string> lines = out.lines();
        // The refusal's cause, on standard error once, whichever request it was.
        const std::vector<std::string> causes = err.lines();
        ASSERT_EQ(causes.size(), 1u);
        EXPECT_EQ(causes[0].rfind("ibv_post_send: Cannot allocate memory", 0), 0u) << causes[0];
        EXPECT_EQ(last_result, c.last_result);
        EXPECT_EQ(after_first.unposted_count, c.unposted);
        EXPECT_EQ(delivered_first,
                  std::vector<std::string>(sent.begin(), sent.begin() + c.refused_at));
        EXPECT_EQ(node.messages.back(), "again");
        EXPECT_EQ(send_queue_of(node).unposted_count, c.unposted);
        expect_every_buffer_idle(node);
        lines.resize(std::min(lines.size(), sent.size()));
        std::vector<std::string> expected;
        for (int i = 0; i < c.sends; i++) {
            expected.push_back(
                send_line(i < c.refused_at ? 0 : ENOMEM, static_cast<int>(sent[i].size()), node));
        }
        EXPECT_EQ(lines, expected);
    }
}

// What an owner's descriptor, dispatched after the transport's in each
// pass, sees: the deliveries made and the posts of sends by then.
struct later_in_pass {
    const test_node *node = nullptr;
    std::vector<std::pair<int, int>> seen; // deliveries, posts
};

int record_later(hdb_handle_t /*handle*/, int /*fd*/, int /*revents*/, void *data)
{
    auto *later = static_cast<later_in_pass *>(data);
    later->seen.emplace_back(later->node->deliveries, fabric_calls(FABRIC_IBV_POST_SEND));
    return 0;
}

// An owner that answers from its deliveries: each answer goes out as soon
// as the delivery that made it returns, before the pass's other callbacks
// (an answer waits for nothing else). Under a budget its copy, back from
// the group, is delivered in the same handler call, and so are the answers
// to it, none waiting for the budget to pass.
TEST_F(Chain, AnswersGoOutWhenTheDeliveryThatMadeThemReturns)
{
    for (const int budget : {0, TOTEMIBA_POLL_BUDGET_MAX_USEC}) {
        SCOPED_TRACE(budget);
        test_node &node = fresh_node();
        ASSERT_EQ(totemiba_poll_budget_set(node.handle, budget), 0);
        // Always readable: called in every pass, after the transport's.
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        ASSERT_EQ(write(fds[1], "x", 1), 1);
        later_in_pass later;
        later.node = &node;
        ASSERT_EQ(poll_dispatch_add(poll_handle, fds[0], POLLIN, &later, record_later), 0);
        constexpr int ANSWERS = 3;
        node.echoes_left = ANSWERS;
        const int start = node.deliveries;
        const int posts_before = fabric_calls(FABRIC_IBV_POST_SEND);
        std::vector<int> at_each_wait;
        stdout_capture quiet;
        run({phase{[&] {
                       ASSERT_EQ(fabric_inject_recv(node.qp(), IBV_WC_SUCCESS,
                                                    TOTEMIBA_GRH_SIZE + 2, "p", 2),
                                 0);
                   },
                   [&] {
                       at_each_wait.push_back(node.deliveries - start);
                       return node.deliveries - start == 1 + ANSWERS;
                   }}});
        close(fds[0]);
        close(fds[1]);
        EXPECT_EQ(node.echoes_sent.size(), static_cast<std::size_t>(ANSWERS));
        // In the pass of each delivery, its answer was posted by the time
        // the owner's later callback ran.
        int answered = 0;
        for (const auto &[deliveries, posts] : later.seen) {
            if (deliveries > start) {
                EXPECT_EQ(posts - posts_before, std::min(deliveries - start, ANSWERS));
                answered++;
            }
        }
        EXPECT_GT(answered, 0);
        if (budget > 0) {
            // Before the handler's pass nothing was delivered; after it,
            // everything.
            EXPECT_EQ(at_each_wait, (std::vector<int>{0, 1 + ANSWERS}));
        }
    }
}

// A device that goes in the same pass as an owner's sends, made from the
// owner's own descriptor (registered first, so dispatched before the
// transport's): the chain has no queue pair to go to. Its message is said
// and counted, its buffer is idle, and nothing is posted on the old queue
// pair.
struct owner_pipe {
    test_node *node = nullptr;
    int sent = 0;
};

int owner_sends(hdb_handle_t /*handle*/, int fd, int /*revents*/, void *data)
{
    auto *owner = static_cast<owner_pipe *>(data);
    char byte;
    EXPECT_EQ(read(fd, &byte, 1), 1);
    if (owner->node != nullptr && totemiba_mcast_flush_send(owner->node->handle, "last", 4) == 0) {
        owner->sent++;
    }
    return 0;
}

TEST_F(Chain, AChainWhoseDeviceGoesInItsPassIsCountedAndNotPosted)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    owner_pipe owner;
    ASSERT_EQ(poll_dispatch_add(poll_handle, fds[0], POLLIN, &owner, owner_sends), 0);
    test_node &node = joined_node();
    owner.node = &node;
    ASSERT_EQ(write(fds[1], "x", 1), 1);
    in_addr address;
    address.s_addr = inet_addr("127.0.0.1");
    ASSERT_NE(fabric_device_remove(address), nullptr);
    const int posts_before = fabric_calls(FABRIC_IBV_POST_SEND);
    stdout_capture out;
    run({phase{[] {}, [&] { return totemiba_state_get(node.handle) == TOTEMIBA_STATE_DOWN; }}});
    const std::vector<std::string> lines = out.lines();
    close(fds[0]);
    close(fds[1]);
    EXPECT_EQ(owner.sent, 1);
    EXPECT_EQ(fabric_calls(FABRIC_IBV_POST_SEND), posts_before);
    const totemiba_send_queue queue = send_queue_of(node);
    EXPECT_EQ(queue.unposted_count, 1u);
    EXPECT_EQ(queue.chained, 0);
    EXPECT_EQ(queue.in_flight, 0);
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "mcast_release: 1 sends not posted; their device is gone"),
              lines.end());
    for (const std::string &line : lines) {
        EXPECT_EQ(line.rfind("in totemiba_mcast_flush_send", 0), std::string::npos) << line;
    }
}

} // namespace
