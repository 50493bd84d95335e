// totemiba-check launched by Slurm, from Debian's packages, on four
// Soft-RoCE guests: slurmctld on g1, slurmd on every guest, munge with a
// key made for the run (scenarios/slurm.sh). The host runs srun and sbatch
// on g1 over SSH, as an engineer does on a login node, and faults at one
// node (scenarios/slurm_host.sh, through scripts/guest/run --host --slurm).

#include "tests/guest/check_json.h"
#include "tests/guest/guest_support.h"

#include <gtest/gtest.h>

#include <sched.h>

#include <map>
#include <string>
#include <vector>

namespace
{

using namespace guest;

constexpr int DROPPED = 3; // the guest whose RoCE datagrams tc drops
constexpr int DOWN = 4;    // the guest whose slurmd is killed
// srun hands a task's output on in messages of at most this many bytes.
constexpr std::size_t SRUN_PIECE = 1024;

std::string address_of(int guest)
{
    return "10.77.1." + std::to_string(guest);
}

std::string name_of(int guest)
{
    return "g" + std::to_string(guest);
}

// Four guests of one vCPU each, their daemons and their checks: on fewer
// host cores Slurm's time-outs and the checks' silences would judge the host.
constexpr int HOST_CORES_NEEDED = 2;

class Slurm : public Suite
{
  protected:
    void SetUp() override
    {
        if (host_cores() < HOST_CORES_NEEDED) {
            GTEST_SKIP() << "four Slurm nodes need " << HOST_CORES_NEEDED
                         << " host cores; this host gives " << host_cores();
        }
        use(boot_with_host("slurm", "slurm_host"));
    }

    fs::path phase(const std::string &name) const { return run().dir / "host" / name; }
    std::string status(const std::string &name) const
    {
        return trimmed(read_text(phase(name) / "status"));
    }
    std::string stderr_of(const std::string &name) const
    {
        return read_text(phase(name) / "stderr");
    }
    // The report in the node's --output=out/%N file.
    CheckReport report(const std::string &name, int guest) const
    {
        return check_report(trimmed(read_text(phase(name) / "out" / name_of(guest))));
    }
};

// The node's report says it heard every other guest both ways, without
// loss.
void expect_ok(const CheckReport &r, int guest, int guests)
{
    ASSERT_TRUE(r.parsed) << r.text;
    EXPECT_EQ(json_value(r.own, "node"), address_of(guest));
    EXPECT_EQ(json_value(r.own, "verdict"), "ok");
    EXPECT_EQ(json_number(r.own, "peers_heard"), guests - 1);
    EXPECT_EQ(json_number(r.own, "peers_hearing_us"), guests - 1);
    EXPECT_EQ(json_number(r.own, "lost"), 0);
    EXPECT_EQ(r.peers.size(), static_cast<std::size_t>(guests - 1));
}

bool has_line(const std::string &text, const std::string &line)
{
    return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

TEST_F(Slurm, EveryNodeRegistersWithTheKeyMadeForTheRun)
{
    for (int guest = 1; guest <= run().guests; ++guest) {
        EXPECT_EQ(run().word("munge-key-at-boot", guest), "none") << "guest " << guest;
    }
    const std::string ready = read_text(run().dir / "host" / "ready");
    for (int guest = 1; guest <= run().guests; ++guest) {
        EXPECT_TRUE(has_line(ready, name_of(guest) + " idle")) << ready;
    }
}

// With --label, srun passes each task's output on in pieces of at most 1024
// bytes, each piece on a line of its own behind the task's number; a
// check's JSON is longer, so a task's object comes in several pieces, which
// joined in order are the whole object, and so the matrix reads them.
TEST_F(Slurm, SrunLabelsEachPieceOfATasksOutputWithItsNumber)
{
    EXPECT_EQ(status("label"), "0") << stderr_of("label");
    EXPECT_EQ(stderr_of("label"), "");
    std::map<int, std::string> joined;
    std::size_t longest = 0;
    for (const auto &line : read_lines(phase("label") / "stdout")) {
        const auto colon = line.find(": ");
        ASSERT_NE(colon, std::string::npos) << line;
        const std::string piece = line.substr(colon + 2);
        longest = std::max(longest, piece.size());
        joined[std::stoi(line.substr(0, colon))] += piece;
    }
    EXPECT_EQ(longest, SRUN_PIECE);
    ASSERT_EQ(joined.size(), static_cast<std::size_t>(run().guests));
    for (const auto &[task, text] : joined) {
        SCOPED_TRACE("task " + std::to_string(task));
        EXPECT_GT(text.size(), SRUN_PIECE);
        expect_ok(check_report(text), task + 1, run().guests);
    }
    EXPECT_EQ(trimmed(read_text(phase("label") / "matrix.status")), "0")
        << read_text(phase("label") / "matrix.txt") << read_text(phase("label") / "matrix.err");
    const auto matrix = read_text(phase("label") / "matrix.txt");
    for (int guest = 1; guest <= run().guests; ++guest) {
        EXPECT_TRUE(has_line(matrix, address_of(guest) + ": verdict ok")) << matrix;
    }
}

// --output=out/%N: one file a node, named after it, which the matrix reads
// as it reads clush's --outdir.
TEST_F(Slurm, SrunWithAFilePerNodeGivesTheMatrixEveryHostByName)
{
    EXPECT_EQ(status("files"), "0") << stderr_of("files");
    EXPECT_EQ(stderr_of("files"), "");
    for (int guest = 1; guest <= run().guests; ++guest) {
        SCOPED_TRACE("guest " + std::to_string(guest));
        expect_ok(report("files", guest), guest, run().guests);
        EXPECT_EQ(read_text(phase("files") / "err" / name_of(guest)), "");
    }
    EXPECT_EQ(trimmed(read_text(phase("files") / "matrix.status")), "0")
        << read_text(phase("files") / "matrix.txt") << read_text(phase("files") / "matrix.err");
    const auto matrix = read_text(phase("files") / "matrix.txt");
    for (int guest = 1; guest <= run().guests; ++guest) {
        EXPECT_TRUE(has_line(matrix, name_of(guest) + " (" + address_of(guest) + "): verdict ok"))
            << matrix;
    }
}

// The job script that docs/check.md shows, as it stands there.
TEST_F(Slurm, JobScriptOfTheDocsRunsUnderSbatch)
{
    const std::string script = read_text(phase("sbatch") / "script");
    EXPECT_EQ(script.rfind("#!/bin/sh\n#SBATCH ", 0), 0U) << script;
    EXPECT_EQ(status("sbatch"), "0") << stderr_of("sbatch");
    EXPECT_EQ(read_text(phase("sbatch") / "stdout").rfind("Submitted batch job ", 0), 0U);
    EXPECT_EQ(read_text(phase("sbatch") / "log"), "");
    for (int guest = 1; guest <= run().guests; ++guest) {
        SCOPED_TRACE("guest " + std::to_string(guest));
        expect_ok(report("sbatch", guest), guest, run().guests);
    }
    EXPECT_EQ(trimmed(read_text(phase("sbatch") / "matrix.status")), "0")
        << read_text(phase("sbatch") / "matrix.txt");
}

// Every check exits 1 (g3 is missing at the others, and heard by none):
// srun names each failed task by node and number, and exits 1.
TEST_F(Slurm, FailedChecksAreNamedByNodeAndTaskAndSrunExitsOne)
{
    EXPECT_EQ(status("failing"), "1");
    const std::string err = stderr_of("failing");
    for (int guest = 1; guest <= run().guests; ++guest) {
        SCOPED_TRACE("guest " + std::to_string(guest));
        EXPECT_TRUE(has_line(err, "srun: error: " + name_of(guest) + ": task " +
                                      std::to_string(guest - 1) + ": Exited with exit code 1"))
            << err;
        const auto r = report("failing", guest);
        ASSERT_TRUE(r.parsed) << r.text;
        EXPECT_EQ(json_value(r.own, "verdict"), "missing");
    }
    EXPECT_EQ(json_number(report("failing", DROPPED).own, "peers_hearing_us"), 0);
    EXPECT_EQ(trimmed(read_text(phase("failing") / "matrix.status")), "1");
    const auto matrix = read_text(phase("failing") / "matrix.txt");
    EXPECT_NE(matrix.find(name_of(DROPPED) + " (" + address_of(DROPPED) +
                          "): verdict missing; heard by 0 of 3 reporting nodes"),
              std::string::npos)
        << matrix;
}

// The same with srun --label and its standard error on its output: the
// matrix rejoins each task's pieces and names each task's node from srun's
// line about it.
TEST_F(Slurm, FailedChecksUnderSrunLabelAreNamedInTheMatrix)
{
    EXPECT_EQ(status("failing-label"), "1");
    const std::string out = read_text(phase("failing-label") / "stdout");
    for (int guest = 1; guest <= run().guests; ++guest) {
        EXPECT_TRUE(has_line(out, "srun: error: " + name_of(guest) + ": task " +
                                      std::to_string(guest - 1) + ": Exited with exit code 1"))
            << out;
    }
    EXPECT_EQ(trimmed(read_text(phase("failing-label") / "matrix.status")), "1")
        << read_text(phase("failing-label") / "matrix.err");
    const auto matrix = read_text(phase("failing-label") / "matrix.txt");
    EXPECT_TRUE(has_line(matrix, name_of(DROPPED) + " (" + address_of(DROPPED) +
                                     "): verdict missing; heard by 0 of 3 reporting nodes"))
        << matrix;
    for (int guest = 1; guest <= run().guests; ++guest) {
        EXPECT_NE(matrix.find("\n" + name_of(guest) + " (" + address_of(guest) + "): verdict "),
                  std::string::npos)
            << matrix;
    }
}

// A node whose slurmd is down, before slurmctld notices: srun cannot launch
// there and says so, the other nodes' checks run to their end without it
// (each finds it missing), and srun exits neither 0 nor 1.
TEST_F(Slurm, NodeWhoseSlurmdIsDownFailsItsLaunchAndTheOthersRunWithoutIt)
{
    const std::string st = status("slurmd-down");
    EXPECT_NE(st, "0");
    EXPECT_NE(st, "1");
    const std::string err = stderr_of("slurmd-down");
    EXPECT_NE(err.find(" failed on node " + name_of(DOWN) + ": Communication connection failure\n"),
              std::string::npos)
        << err;
    EXPECT_TRUE(has_line(err, "srun: error: Application launch failed: Communication connection "
                              "failure"))
        << err;
    for (int guest = 1; guest < DOWN; ++guest) {
        SCOPED_TRACE("guest " + std::to_string(guest));
        const auto r = report("slurmd-down", guest);
        ASSERT_TRUE(r.parsed) << r.text;
        EXPECT_EQ(json_value(r.own, "verdict"), "missing");
        EXPECT_EQ(json_number(r.own, "peers_heard"), run().guests - 2);
        EXPECT_TRUE(has_line(err, "srun: error: " + name_of(guest) + ": task " +
                                      std::to_string(guest - 1) + ": Exited with exit code 1"))
            << err;
    }
    EXPECT_FALSE(fs::exists(phase("slurmd-down") / "out" / name_of(DOWN)));
    EXPECT_EQ(trimmed(read_text(phase("slurmd-down") / "matrix.status")), "1");
    const auto matrix = read_text(phase("slurmd-down") / "matrix.txt");
    EXPECT_TRUE(has_line(matrix, name_of(DOWN) + " (no report): no output")) << matrix;
}

// Once slurmctld has marked the node down, srun -N4 gets no allocation;
// with --immediate it says so at once and exits 1.
TEST_F(Slurm, NodeMarkedDownLeavesSrunWithoutAnAllocation)
{
    const std::string sinfo = read_text(phase("node-down") / "sinfo");
    EXPECT_TRUE(has_line(sinfo, name_of(DOWN) + " down*")) << sinfo;
    EXPECT_EQ(status("node-down"), "1");
    const std::string err = stderr_of("node-down");
    EXPECT_TRUE(has_line(err, "srun: Required node not available (down, drained or reserved)"))
        << err;
    EXPECT_TRUE(
        has_line(err, "srun: error: Unable to allocate resources: Requested nodes are busy"))
        << err;
    EXPECT_EQ(read_text(phase("node-down") / "stdout"), "");
}

} // namespace
