/*
 * Runs the guest runner as a child process and turns the files that the guests leave into values
 * and GoogleTest checks. boot() and boot_with_host() both go through boot_run(), which checks the
 * environment, builds the command, waits for the child and judges the run by its exit status and
 * the guests' status files. The GuestRun readers then open files under the run's folder at each
 * call, and a file that cannot be read gives an empty result, not an error. The expect_ functions
 * assert on lines read that way. Only boot_run() keeps state between calls: its map of runs.
 */
#include "tests/guest/guest_support.h"

#include "tests/support/driver_trace.h"

#include <rdma/rdma_cma.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace guest
{

SendTrace parse_send_trace(const std::string &line)
{
    SendTrace t;
    // A result of 4 says only that the four numbers were found: sscanf ignores whatever follows
    // the last one, so this test alone does not prove an exact match.
    if (std::sscanf(line.c_str(), SEND_TRACE, &t.res, &t.msg_len, &t.qp_num, &t.qkey) != 4) {
        return t;
    }
    // Printed back, the values give the line again only if nothing else was
    // on it and every number had its plain form.
    char again[256];
    std::snprintf(again, sizeof again, SEND_TRACE, t.res, t.msg_len, t.qp_num, t.qkey);
    // A line ending in "qkey=1f extra" scans all four values but prints back without " extra", so
    // ok stays false although the other fields are filled in. Callers must look at ok first.
    t.ok = line == again;
    return t;
}

std::string env(const char *name)
{
    // A variable set to the empty string looks the same as one not set, so each empty() test on
    // the result covers both.
    const char *value = std::getenv(name);
    return value != nullptr ? value : "";
}

std::string read_text(const fs::path &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> read_lines(const fs::path &path)
{
    std::vector<std::string> lines;
    std::ifstream in(path, std::ios::binary);
    // A last line without a newline still counts, and a final newline adds no empty line: "a\nb"
    // and "a\nb\n" both give two lines.
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

std::string tail(const fs::path &path, std::size_t count)
{
    const auto lines = read_lines(path);
    std::string text;
    // The sizes are unsigned, so the subtraction is made only when it cannot wrap: 100 lines with
    // a count of 40 start at index 60, 10 lines start at 0.
    for (std::size_t i = lines.size() > count ? lines.size() - count : 0; i < lines.size(); ++i) {
        text += lines[i] + "\n";
    }
    return text;
}

long count_equal(const std::vector<std::string> &lines, const std::string &wanted)
{
    return std::count(lines.begin(), lines.end(), wanted);
}

int host_cores()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    return sched_getaffinity(0, sizeof(set), &set) == 0 ? CPU_COUNT(&set) : 1;
}

std::string trimmed(std::string text)
{
    // Only the end is trimmed; leading spaces and inner newlines stay, so a file of several lines
    // does not pass for a single word.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
        text.pop_back();
    }
    return text;
}

fs::path GuestRun::file(int guest, const std::string &name) const
{
    return dir / ("guest" + std::to_string(guest)) / name;
}

std::vector<std::string> GuestRun::lines(const std::string &name, int guest) const
{
    return read_lines(file(guest, name));
}

std::string GuestRun::text(const std::string &name, int guest) const
{
    return read_text(file(guest, name));
}

std::string GuestRun::word(const std::string &name, int guest) const
{
    // A file that is missing gives "", which equals neither "0" nor "yes", so a guest that left
    // nothing fails the comparison.
    return trimmed(text(name, guest));
}

std::map<std::string, long> GuestRun::counters(const std::string &name, int guest) const
{
    std::map<std::string, long> values;
    for (const auto &line : lines(name + ".counters", guest)) {
        std::istringstream fields(line);
        std::string key;
        long value = 0;
        // A line without a number as its second field is skipped, and a repeated key keeps its
        // last value. A counter that was not recorded is absent from the map, not 0.
        if (fields >> key >> value) {
            values[key] = value;
        }
    }
    return values;
}

std::map<std::string, std::pair<long, long>> GuestRun::snapshots(const std::string &name,
                                                                 int guest) const
{
    std::map<std::string, std::pair<long, long>> values;
    for (const auto &line : lines(name + ".snapshots", guest)) {
        std::istringstream fields(line);
        std::string label;
        long rss = -1;
        long ticks = -1;
        // All three fields must parse for the label to be kept; a fourth, the uptime, is left
        // unread here.
        if (fields >> label >> rss >> ticks) {
            values[label] = {rss, ticks};
        }
    }
    return values;
}

std::map<std::string, long> GuestRun::snapshot_uptimes(const std::string &name, int guest) const
{
    std::map<std::string, long> values;
    for (const auto &line : lines(name + ".snapshots", guest)) {
        std::istringstream fields(line);
        std::string label;
        // The two middle fields are read as plain words just to reach the fourth. A line with only
        // three fields is skipped here but kept by snapshots(), so the two maps can differ in
        // their labels.
        std::string rss;
        std::string ticks;
        long uptime = -1;
        if (fields >> label >> rss >> ticks >> uptime) {
            values[label] = uptime;
        }
    }
    return values;
}

namespace
{

// The suite's payloads from totem_guest_suite's FILES: GUEST_FILE1, 2, ...
// up to the first that is not set.
std::vector<fs::path> suite_files()
{
    std::vector<fs::path> files;
    for (int i = 1;; ++i) {
        const std::string name = "GUEST_FILE" + std::to_string(i);
        const std::string value = env(name.c_str());
        if (value.empty()) {
            return files;
        }
        files.emplace_back(value);
    }
}

// The command as a shell would take it, for a failure message only.
std::string shown(const std::vector<std::string> &args)
{
    std::string text;
    for (const auto &arg : args) {
        text += text.empty() ? "" : " ";
        text += "'";
        for (const char c : arg) {
            // A single quote cannot stand inside single quotes, so it closes them, adds an escaped
            // quote and opens them again: it's becomes 'it'\''s'.
            text += c == '\'' ? std::string("'\\''") : std::string(1, c);
        }
        text += "'";
    }
    return text;
}

// Runs args[0] with args as its argument vector, standard output and error
// to `log`, standard input from /dev/null, and waits for it. The wait status,
// or -1 (and errno) when it could not be started.
int run_logged(const std::vector<std::string> &args, const fs::path &log)
{
    // Everything the child needs is made before the fork: it only redirects
    // and replaces itself.
    std::vector<char *> argv;
    // The pointers refer to the strings in args, which must stay unchanged until the child has
    // called execv.
    for (const auto &arg : args) {
        argv.push_back(const_cast<char *>(arg.c_str()));
    }
    // execv finds the end of the argument vector by this null pointer.
    argv.push_back(nullptr);
    // The log of an earlier run is truncated. With O_CLOEXEC the runner inherits only the copies
    // made by dup2, not this descriptor as well.
    const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) {
        return -1;
    }
    const int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        close(out);
        return -1;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        // dup2 leaves the copies open across execv.
        if (dup2(in, STDIN_FILENO) < 0 || dup2(out, STDOUT_FILENO) < 0 ||
            dup2(out, STDERR_FILENO) < 0) {
            // _exit skips the exit handlers and the flushing of stdio buffers that the child
            // copied from the test process; with exit, output still buffered there could appear
            // twice.
            _exit(126);
        }
        execv(argv[0], argv.data());
        const char failed[] = "execv of the guest runner failed\n";
        (void)!write(STDERR_FILENO, failed, sizeof failed - 1);
        // Reached only when execv fails. The parent then sees an ordinary exit with status 127,
        // not -1, and the reason stands in the log.
        _exit(127);
    }
    // The closes below may change errno, so fork's value is kept for the caller's message.
    const int fork_errno = errno;
    close(in);
    close(out);
    if (pid < 0) {
        errno = fork_errno;
        return -1;
    }
    int status = 0;
    // A signal handled by this process can interrupt the wait while the child still runs; only
    // another error ends it.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    return status;
}

// Why a boot cannot be made from this process's environment, "" when it can.
std::string not_bootable()
{
    const ::testing::TestInfo *test = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string suite = test != nullptr ? test->test_suite_name() : "";
    // Outside a running test the suite is "", which matches an unset GUEST_SUITE; the checks below
    // then decide.
    if (env("GUEST_SUITE") != suite) {
        const std::string whose =
            env("GUEST_SUITE").empty() ? "no suite's" : "guest." + env("GUEST_SUITE") + "'s";
        return "the suite " + suite + " boots only as its ctest test (ctest -R '^guest\\." + suite +
               "$'), which sets its environment; this environment is " + whose + "\n";
    }
    const std::string count = env("GUEST_COUNT");
    // Digits only, so that std::stoi in boot_run() finds a number; forms that it would take, such
    // as "-1" or " 2", are refused too.
    if (count.empty() || count.find_first_not_of("0123456789") != std::string::npos) {
        return "GUEST_COUNT is not a number of guests: '" + count + "'\n";
    }
    // Without it the run would land in the folder the binary was started in.
    if (env("GUEST_OUT").empty()) {
        return "GUEST_OUT, the folder of the suite's runs, is not set\n";
    }
    return "";
}

// boot() and boot_with_host(): with `host` "", no host file.
const GuestRun &boot_run(const std::string &scenario, const std::string &host)
{
    // The key is the scenario alone: a later call for the same scenario gets the first run,
    // whatever host it names. References to map entries stay valid as others are added, so callers
    // may keep them.
    static std::map<std::string, GuestRun> runs;
    auto found = runs.find(scenario);
    if (found != runs.end()) {
        return found->second;
    }
    // The entry is made before anything can fail, so a failed run is remembered too: later tests
    // get the same diagnostics at once instead of booting again.
    GuestRun &run = runs[scenario];
    run.scenario = scenario;
    run.diagnostics = not_bootable();
    if (!run.diagnostics.empty()) {
        return run;
    }
    run.guests = std::stoi(env("GUEST_COUNT"));
    const int guests = run.guests;
    run.dir = fs::path(env("GUEST_OUT")) / scenario;
    // The folder must exist before run_logged() opens run.log in it.
    fs::create_directories(run.dir);
    const fs::path log = run.dir / "run.log";

    std::vector<std::string> args = {
        env("GUEST_RUN"),
        "--scenario",
        (fs::path(env("GUEST_SCENARIOS")) / (scenario + ".sh")).string(),
        "--out",
        run.dir.string(),
        "--driver",
        env("GUEST_DRIVER"),
        "--guests",
        std::to_string(guests),
        "--timeout",
        std::to_string(BOOT_LIMIT_SECONDS),
    };
    if (!env("GUEST_SMP").empty()) {
        args.push_back("--smp");
        args.push_back(env("GUEST_SMP"));
    }
    if (env("GUEST_SLURM") == "ON") {
        args.push_back("--slurm");
    }
    if (!host.empty()) {
        args.push_back("--host");
        args.push_back((fs::path(env("GUEST_SCENARIOS")) / (host + ".sh")).string());
    }
    for (const auto &f : suite_files()) {
        args.push_back("--file");
        args.push_back(f.string());
    }

    const int status = run_logged(args, log);
    // Saved at once, because the file reads below can overwrite errno before strerror needs it.
    const int start_errno = errno;
    // -1 is ruled out first since it is no wait status for the macros to take apart. A runner
    // killed by a signal does not count as reported either.
    run.reported = status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    for (int guest = 1; guest <= guests && run.reported; ++guest) {
        if (run.word("status", guest) != "0") {
            run.reported = false;
        }
    }
    // The host file ran (whatever its status) only once every guest
    // answered on SSH.
    if (!host.empty() && !fs::exists(run.dir / "host" / "status")) {
        run.reported = false;
    }
    if (!run.reported) {
        run.diagnostics = "guest run failed: " + shown(args) + "\n";
        if (status == -1) {
            run.diagnostics +=
                std::string("could not start it: ") + std::strerror(start_errno) + "\n";
        }
        // Where each guest was: its scenario's status and last step, or,
        // for one that did not report back, the last step its console
        // named (scripts/guest/run writes it beside).
        for (int guest = 1; guest <= guests; ++guest) {
            const std::string reported = run.word("status", guest);
            run.diagnostics += "guest " + std::to_string(guest) + ": " +
                               (reported.empty() ? "did not report back" : "status " + reported) +
                               ", step: " + run.word("step", guest) + "\n";
        }
        run.diagnostics += "--- run.log\n" + tail(log);
        for (int guest = 1; guest <= guests; ++guest) {
            run.diagnostics += "--- console of guest " + std::to_string(guest) + "\n" +
                               tail(run.dir / ("console." + std::to_string(guest)));
        }
        if (!host.empty()) {
            run.diagnostics += "--- host's standard error\n" + tail(run.dir / "host" / "stderr");
        }
    }
    return run;
}

} // namespace

const GuestRun &boot(const std::string &scenario)
{
    return boot_run(scenario, "");
}

const GuestRun &boot_with_host(const std::string &scenario, const std::string &host)
{
    return boot_run(scenario, host);
}

void expect_bring_up(const std::vector<std::string> &out, const std::string &address)
{
    const std::vector<std::string> first_nine = driver_bring_up_trace(address);
    // Guards the indexing below, up to out[9] for the send trace. A failed ASSERT leaves only this
    // function; the calling test goes on.
    ASSERT_GE(out.size(), static_cast<std::size_t>(BRING_UP_LINES));
    for (std::size_t i = 0; i < first_nine.size(); ++i) {
        EXPECT_EQ(out[i], first_nine[i]) << "line " << i + 1;
    }
    const SendTrace send = parse_send_trace(out[BRING_UP_LINES - 1]);
    ASSERT_TRUE(send.ok) << out[BRING_UP_LINES - 1];
    EXPECT_EQ(send.res, 0);
    EXPECT_EQ(send.msg_len, 9);
    EXPECT_EQ(send.qkey, static_cast<unsigned>(RDMA_UDP_QKEY))
        << "the Q_Key of a group joined in the UDP port space";
}

void expect_own_message_completed(const std::vector<std::string> &out)
{
    ASSERT_EQ(out.size(), static_cast<std::size_t>(BRING_UP_LINES + 5));
    // The 49 bytes are the message's 9 plus GRH_BYTES, 40.
    const std::vector<std::string> receive = {
        "in mcast_cq_recv_event_fn res=1",
        "in mcast_cq_recv_event_fn calling iba_deliver_fn, wc[0].byte_len=49",
        "IN iba_deliver_fn calling main_deliver_fn with bytes=49",
        DELIVERED,
    };
    const auto first = out.begin() + BRING_UP_LINES;
    // With the send completion first, the receive's four lines are out[11] to out[14]; otherwise
    // they are out[10] to out[13] and the send completion is the last line, out[14].
    const bool send_first = *first == SEND_COMPLETED;
    const std::vector<std::string> got_receive(first + (send_first ? 1 : 0),
                                               first + (send_first ? 5 : 4));
    EXPECT_EQ(got_receive, receive);
    EXPECT_EQ(send_first ? *first : out.back(), SEND_COMPLETED);
}

std::map<std::string, std::string> key_values(const std::vector<std::string> &lines)
{
    std::map<std::string, std::string> values;
    for (const auto &line : lines) {
        const auto space = line.find(' ');
        // Only the first space splits, so "big.post_send 0 length 2048" gives the value "0 length
        // 2048". Of lines with the same key the last one wins.
        values[line.substr(0, space)] = space == std::string::npos ? "" : line.substr(space + 1);
    }
    return values;
}

int qp_num_of(const std::vector<std::string> &out)
{
    if (out.size() < static_cast<std::size_t>(BRING_UP_LINES)) {
        return -1;
    }
    const SendTrace send = parse_send_trace(out[BRING_UP_LINES - 1]);
    return send.ok ? send.qp_num : -1;
}

std::vector<int> ud_qps(const std::vector<std::string> &listing)
{
    std::vector<int> qpns;
    for (const auto &line : listing) {
        int qpn = 0;
        // The link name matched by %*s is not counted by sscanf, so a result of 1 means that the
        // number was read: "link rxe0/1 lqpn 17 type UD" gives 17.
        if (line.find(" type UD ") != std::string::npos &&
            line.find(" comm totemiba-test") != std::string::npos &&
            std::sscanf(line.c_str(), "link %*s lqpn %d", &qpn) == 1) {
            qpns.push_back(qpn);
        }
    }
    return qpns;
}

void expect_ran_clean(const GuestRun &run, const std::string &name, int guest)
{
    EXPECT_EQ(run.word(name + ".alive", guest), "yes")
        << name << " had ended before it was stopped";
    // 143 is 128 + 15, the way a shell reports a process ended by signal 15, SIGTERM.
    EXPECT_EQ(run.word(name + ".status", guest), "143")
        << name << " ended otherwise than by SIGTERM";
    EXPECT_EQ(run.text(name + ".stderr", guest), "") << name << " wrote to standard error";
}

void expect_stopped_bring_ups(const GuestRun &run, const std::vector<StoppedBringUp> &cases)
{
    for (const StoppedBringUp &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = c.name;
        std::vector<std::string> expected = driver_bring_up_trace(c.address, DRIVER_TRACE_TO_BIND);
        expected.push_back(c.last_line);
        // Whole vectors are compared, so a line printed after last_line fails the case as much as
        // a missing one.
        EXPECT_EQ(run.lines(name + ".stdout"), expected);
        EXPECT_EQ(run.lines(name + ".stderr"), std::vector<std::string>{c.cause});
        // A failed bring-up leaves the driver running.
        EXPECT_EQ(run.word(name + ".alive"), "yes") << name << " had ended before it was stopped";
        EXPECT_EQ(run.word(name + ".status"), "143") << name << " ended otherwise than by SIGTERM";
    }
}

} // namespace guest
