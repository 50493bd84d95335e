// Booting Soft-RoCE guests for the guest suites, and reading what they
// recorded. A suite is one GoogleTest binary run with --gtest_filter=SUITE.*
// (one ctest test per suite, see totem_guest_suite in CMakeLists.txt); its
// fixture (GUEST_SUITE) names the suite's scenario and boots it once per
// process, and its tests assert on the files the guests left in their /out.
// scripts/guest/README.md follows one test through every step.
//
// Environment (set by totem_guest_suite): GUEST_SUITE (the suite's name),
// GUEST_COUNT (its guests), GUEST_RUN (scripts/guest/run), GUEST_SCENARIOS
// (the scenarios folder), GUEST_DRIVER (the driver the guests run),
// GUEST_OUT (this suite's output folder), GUEST_SANITIZED (ON in the
// sanitizer tree), GUEST_SMP (the vCPUs of each guest, when the suite sets
// them) and GUEST_FILE1, GUEST_FILE2, ... (the suite's FILES).
//
// Single-threaded, like GoogleTest's test bodies.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace guest
{

namespace fs = std::filesystem;

// A guest boots in seconds under TCG; the slowest scenario (the flood) runs
// for about half a minute on an idle machine. The bound leaves room for a
// loaded two-core machine.
constexpr int BOOT_LIMIT_SECONDS = 600;
constexpr int BRING_UP_LINES = 10;
constexpr int GRH_BYTES = 40;
constexpr int RECEIVE_BUFFERS = 100;
// Registered beside them, to keep the receive queue fed while the owner
// sends.
constexpr int SPARE_RECEIVE_BUFFERS = 100;
constexpr int RECEIVE_POLL_BATCH = 64; // completions the driver takes per poll

constexpr char DELIVERED[] = "deliver_fn: Received message asdfasdf";
constexpr char SEND_COMPLETED[] = "mcast_cq_send_event_fn, res of ibv_poll_cq=1";
constexpr char DEVICE_REMOVAL[] = "mcast_rdma_event_fn DEVICE REMOVAL";
constexpr char SEND_TRACE[] =
    "in totemiba_mcast_flush_send: called ibv_post_send with res=%d, msg_len=%d;, qp_num=%d, "
    "qkey=%x";

// The send trace's four values; ok only when the line is exactly such a
// trace.
struct SendTrace {
    bool ok = false;
    int res = 0;
    int msg_len = 0;
    int qp_num = 0;
    unsigned qkey = 0;
};

SendTrace parse_send_trace(const std::string &line);

// The variable's value, "" when it is not set.
std::string env(const char *name);
// A whole file, "" when it cannot be read.
std::string read_text(const fs::path &path);
// A file's lines without their newlines; none when it cannot be read.
std::vector<std::string> read_lines(const fs::path &path);
// The last `count` lines of a file, for a failure message.
std::string tail(const fs::path &path, std::size_t count = 40);
// How many of the lines are exactly `wanted`.
long count_equal(const std::vector<std::string> &lines, const std::string &wanted);
// The text without trailing newlines, carriage returns and spaces.
std::string trimmed(std::string text);
// The host cores this process may run on (1 when they cannot be read).
int host_cores();

// One boot: the scenario's name, how many guests, and where their /out
// went. Guests are numbered from 1.
struct GuestRun {
    std::string scenario;
    int guests = 0;
    fs::path dir;
    // Every guest reported back and its scenario ended with status 0.
    bool reported = false;
    // When not: the command, the end of the run's log and of each console.
    std::string diagnostics;

    // DIR/guestN/NAME: the file NAME of the guest's /out.
    fs::path file(int guest, const std::string &name) const;
    fs::path file(const std::string &name) const { return file(1, name); }
    std::vector<std::string> lines(const std::string &name, int guest = 1) const;
    std::string text(const std::string &name, int guest = 1) const;
    // The file's text, trimmed: a status, "yes" or "no".
    std::string word(const std::string &name, int guest = 1) const;
    // rxe's port counters as recorded by the scenario's `counters NAME`.
    std::map<std::string, long> counters(const std::string &name, int guest = 1) const;
    // Snapshots "LABEL VmRSS-kB CPU-ticks uptime-ticks" of the scenario's
    // `snapshot NAME`: LABEL -> (VmRSS, ticks).
    std::map<std::string, std::pair<long, long>> snapshots(const std::string &name,
                                                           int guest = 1) const;
    // The same snapshots' guest clock: LABEL -> uptime, in the hundredths of
    // a second that the CPU ticks count.
    std::map<std::string, long> snapshot_uptimes(const std::string &name, int guest = 1) const;
};

// Boots scenarios/SCENARIO.sh through scripts/guest/run in the suite's
// GUEST_COUNT guests (1 to 4, the counts that run accepts; totem_guest_suite
// refuses others), with this tree's driver and the suite's GUEST_FILEn as
// /payload/BASENAME, and waits for the run to end. Once per process and
// scenario: later calls return the same run. The run's own output goes to
// GUEST_OUT/SCENARIO/run.log. Outside the suite's ctest test (GUEST_SUITE
// is not the running test's suite, GUEST_COUNT or GUEST_OUT is not set)
// nothing is booted and the run has not reported, saying why.
const GuestRun &boot(const std::string &scenario);

// As boot(), and with scenarios/HOST.sh as the run's host file (run --host):
// it runs on the host once every guest answers on SSH, and what it keeps is
// in GuestRun::dir / "host" (its status in host/status). The run counts as
// reported only when the host file ran.
const GuestRun &boot_with_host(const std::string &scenario, const std::string &host);

#define ASSERT_BOOTED(run) ASSERT_TRUE((run).reported) << (run).diagnostics

// The fixture of a suite: every test reads the one boot of the suite's
// scenario, which SetUp makes (the process's first test boots, the others
// find the run) and which stops the test when the run did not report.
// GUEST_SUITE(OneHost, "one_host") declares one. A fixture that boots
// otherwise (boot_with_host) or may skip first derives from Suite and
// overrides SetUp, which hands its run to use() (or calls Suite::SetUp).
class Suite : public ::testing::Test
{
  protected:
    explicit Suite(std::string scenario = "") : scenario_(std::move(scenario)) {}
    void SetUp() override { use(boot(scenario_)); }
    void use(const GuestRun &booted)
    {
        run_ = &booted;
        ASSERT_BOOTED(booted);
    }
    const GuestRun &run() const { return *run_; }

  private:
    std::string scenario_;
    const GuestRun *run_ = nullptr;
};

#define GUEST_SUITE(NAME, SCENARIO)                                                                \
    class NAME : public ::guest::Suite                                                             \
    {                                                                                              \
      protected:                                                                                   \
        NAME() : ::guest::Suite(SCENARIO) {}                                                       \
    }

// The ten lines that a run whose interface joins the group begins with; the
// tenth, the send trace, is checked by pattern.
void expect_bring_up(const std::vector<std::string> &out, const std::string &address);

// What follows the bring-up when the driver's own message comes back: the
// send completion and the receive completion with its delivery, in either
// order, the receive's four lines together.
void expect_own_message_completed(const std::vector<std::string> &out);

// Lines "KEY VALUE" (a report of a guest program) as KEY -> VALUE; a line
// without a space is a KEY with the value "".
std::map<std::string, std::string> key_values(const std::vector<std::string> &lines);

// The queue pair number of the bring-up's send trace, -1 without one.
int qp_num_of(const std::vector<std::string> &out);

// The driver's UD queue pairs in a listing of `rdma res show qp`, by number.
std::vector<int> ud_qps(const std::vector<std::string> &listing);

// A process that ran until the scenario stopped it, with nothing on its
// standard error (no sanitizer report, no diagnostic).
void expect_ran_clean(const GuestRun &run, const std::string &name, int guest = 1);

// A driver whose bring-up stopped at its failing step: its process in the
// scenario, its -i address, its last line on standard output and its one
// line on standard error.
struct StoppedBringUp {
    const char *name;
    std::string address;
    std::string last_line;
    std::string cause;
};

// For each: the driver's four lines, "mcast_bind" and `last_line` on
// standard output, `cause` alone on standard error, and the process still
// running when it was stopped.
void expect_stopped_bring_ups(const GuestRun &run, const std::vector<StoppedBringUp> &cases);

} // namespace guest
