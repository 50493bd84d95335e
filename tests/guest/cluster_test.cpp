// totemiba-check across a cluster of four Soft-RoCE guests on one Ethernet
// segment, launched the way a cluster's engineers launch it: ClusterShell's
// clush on the host starts it on every guest over SSH and collects what each
// printed (scenarios/cluster_host.sh, through scripts/guest/run --host).
// The phases of that one boot: checks started at staggered times, the same
// with one guest's outgoing RoCE traffic dropped by tc, mckey sending on the
// group meanwhile, a size above the active MTU, and five hosts expected of
// which one cannot be reached, by clush and then by pdsh.

#include "tests/guest/check_json.h"
#include "tests/guest/guest_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <initializer_list>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace
{

using namespace guest;

// The guests that cluster_host.sh's phases single out. (All of them are
// run().guests; the host one beyond them has an SSH port that refuses
// connections.)
constexpr int DROPPED = 3; // the guest whose RoCE datagrams tc drops
constexpr int STOPPED = 4; // the guest whose check is killed, then frozen
constexpr int MCKEY_DATAGRAMS = 20;
constexpr long ACTIVE_MTU = 1024; // rxe's on an Ethernet MTU of 1500

std::string address_of(int guest)
{
    return "10.77.1." + std::to_string(guest);
}

// The addresses of the guests, but those left out.
std::set<std::string> addresses_but(int guests, std::initializer_list<int> left_out)
{
    std::set<std::string> addresses;
    for (int guest = 1; guest <= guests; ++guest) {
        if (std::find(left_out.begin(), left_out.end(), guest) == left_out.end()) {
            addresses.insert(address_of(guest));
        }
    }
    return addresses;
}

// ------------------------------------------------------- the check's JSON

struct CheckPeer {
    std::string address;
    long sent = -1;
    long received = -1;
    long lost = -1;
    long duplicates = -1;
    long reordered = -1;
    bool rtt = false;
    bool hears_us = false;
};

struct CheckSummary {
    bool parsed = false;
    std::string text;
    CheckReport report;
    std::string node;
    std::string verdict;
    long active_mtu = -1;
    long expected_nodes = -1;
    long peers_heard = -1;
    long peers_hearing_us = -1;
    long lost = -1;
    long non_probe = -1;
    long invalid = -1;
    std::vector<CheckPeer> peers;

    std::set<std::string> addresses() const
    {
        std::set<std::string> all;
        for (const auto &peer : peers) {
            all.insert(peer.address);
        }
        return all;
    }
};

CheckSummary parse_summary(const std::string &text)
{
    CheckSummary s;
    s.text = text;
    s.report = check_report(text);
    if (!s.report.parsed) {
        return s;
    }
    const std::string &own = s.report.own;
    s.node = json_value(own, "node");
    s.verdict = json_value(own, "verdict");
    s.active_mtu = json_number(own, "active_mtu");
    s.expected_nodes = json_number(own, "expected_nodes");
    s.peers_heard = json_number(own, "peers_heard");
    s.peers_hearing_us = json_number(own, "peers_hearing_us");
    s.lost = json_number(own, "lost");
    s.non_probe = json_number(own, "non_probe");
    s.invalid = json_number(own, "invalid");
    for (const auto &[address, record] : s.report.peers) {
        CheckPeer peer;
        peer.address = address;
        peer.sent = json_number(record, "sent");
        peer.received = json_number(record, "received");
        peer.lost = json_number(record, "lost");
        peer.duplicates = json_number(record, "duplicates");
        peer.reordered = json_number(record, "reordered");
        peer.rtt = json_value(record, "rtt_ms").rfind("{\"samples\":", 0) == 0;
        peer.hears_us = json_value(record, "hears_us") == "true";
        s.peers.push_back(peer);
    }
    s.parsed = true;
    return s;
}

// ------------------------------------------------------- the host's files

class Cluster : public Suite
{
  protected:
    void SetUp() override { use(boot_with_host("cluster", "cluster_host")); }
};

fs::path host_file(const GuestRun &run, const std::string &phase, const std::string &what,
                   int guest)
{
    return run.dir / "host" / phase / what / ("g" + std::to_string(guest));
}

// The guest's exit status in a phase, as clush reports it ("clush: gK:
// exited with exit code N" for each one but 0).
int exit_status(const GuestRun &run, const std::string &phase, int guest)
{
    const std::string prefix = "clush: g" + std::to_string(guest) + ": exited with exit code ";
    for (const auto &line : read_lines(run.dir / "host" / phase / "clush")) {
        if (line.rfind(prefix, 0) == 0) {
            return std::atoi(line.c_str() + prefix.size());
        }
    }
    return 0;
}

CheckSummary summary(const GuestRun &run, const std::string &phase, int guest)
{
    return parse_summary(trimmed(read_text(host_file(run, phase, "out", guest))));
}

// Every peer of the `guests` heard, hearing us, without loss, with round
// trips.
void expect_all_heard(const CheckSummary &s, int guest, int guests)
{
    ASSERT_TRUE(s.parsed) << s.text;
    EXPECT_EQ(s.node, address_of(guest));
    EXPECT_EQ(s.verdict, "ok");
    EXPECT_EQ(s.active_mtu, ACTIVE_MTU);
    EXPECT_EQ(s.expected_nodes, guests);
    EXPECT_EQ(s.addresses(), addresses_but(guests, {guest}));
    EXPECT_EQ(s.peers_heard, guests - 1);
    EXPECT_EQ(s.peers_hearing_us, guests - 1);
    EXPECT_EQ(s.lost, 0);
    EXPECT_EQ(s.invalid, 0);
    for (const auto &peer : s.peers) {
        SCOPED_TRACE("peer " + peer.address);
        EXPECT_GT(peer.received, 0);
        EXPECT_EQ(peer.sent, peer.received);
        EXPECT_EQ(peer.lost, 0);
        EXPECT_EQ(peer.duplicates, 0);
        EXPECT_EQ(peer.reordered, 0);
        EXPECT_TRUE(peer.rtt);
        EXPECT_TRUE(peer.hears_us);
    }
}

// The matrix of scripts/fabric-matrix's text: each row's label and cells,
// in the order printed (rows are receivers, columns senders), and the
// summary and findings lines before it.
struct Matrix {
    std::vector<std::string> findings;
    std::vector<std::string> labels;
    std::vector<std::vector<std::string>> cells;
};

Matrix parse_matrix(const std::vector<std::string> &lines)
{
    const std::string corner = "receiver \\ sender";
    Matrix m;
    const auto header = std::find_if(lines.begin(), lines.end(), [&](const std::string &line) {
        return line.rfind(corner, 0) == 0;
    });
    if (header == lines.end()) {
        return m;
    }
    std::size_t columns = 0;
    {
        std::istringstream words(header->substr(corner.size()));
        for (std::string word; words >> word;) {
            ++columns;
        }
    }
    for (auto line = lines.begin(); line != header && !line->empty(); ++line) {
        m.findings.push_back(*line);
    }
    for (auto i = static_cast<std::size_t>(header - lines.begin()) + 1;
         i < lines.size() && !lines[i].empty(); ++i) {
        std::istringstream row(lines[i]);
        std::vector<std::string> words;
        for (std::string word; row >> word;) {
            words.push_back(word);
        }
        if (words.size() <= columns) {
            return {};
        }
        std::string label;
        for (std::size_t w = 0; w + columns < words.size(); ++w) {
            label += (label.empty() ? "" : " ") + words[w];
        }
        m.labels.push_back(label);
        m.cells.emplace_back(words.end() - static_cast<long>(columns), words.end());
    }
    return m;
}

std::string label_of(int guest)
{
    return "g" + std::to_string(guest) + " (" + address_of(guest) + ")";
}

TEST(ClusterJson, SummaryFieldsAndPeerRecordsAreReadApart)
{
    const auto s = parse_summary(
        "{\"program\":\"totemiba-check\",\"node\":\"10.77.1.1\",\"active_mtu\":1024,"
        "\"expected_nodes\":4,\"non_probe\":22,\"invalid\":0,\"peers\":[{\"address\":\"10.77.1.4\","
        "\"sent\":99,\"received\":98,\"lost\":1,\"duplicates\":2,\"reordered\":3,"
        "\"rtt_ms\":{\"samples\":98,\"min\":1.7},\"hears_us\":true},{\"address\":\"10.77.1.3\","
        "\"sent\":100,\"received\":100,\"lost\":0,\"duplicates\":0,\"reordered\":0,"
        "\"rtt_ms\":null,\"hears_us\":false}],\"peers_heard\":2,\"peers_hearing_us\":1,"
        "\"lost\":1,\"verdict\":\"loss\"}");
    ASSERT_TRUE(s.parsed);
    EXPECT_EQ(s.node, "10.77.1.1");
    EXPECT_EQ(s.verdict, "loss");
    EXPECT_EQ(s.lost, 1) << "the node's own figure, not a peer's";
    EXPECT_EQ(s.non_probe, 22);
    ASSERT_EQ(s.peers.size(), 2U);
    EXPECT_EQ(s.peers[0].address, "10.77.1.4");
    EXPECT_EQ(s.peers[0].received, 98);
    EXPECT_EQ(s.peers[0].reordered, 3);
    EXPECT_TRUE(s.peers[0].rtt);
    EXPECT_TRUE(s.peers[0].hears_us);
    EXPECT_FALSE(s.peers[1].rtt);
    EXPECT_FALSE(s.peers[1].hears_us);
    // A peer's record by address, whole: its nested object too.
    const std::string record = s.report.peer("10.77.1.4");
    EXPECT_EQ(json_value(record, "rtt_ms"), "{\"samples\":98,\"min\":1.7}");
    EXPECT_EQ(json_real(json_value(record, "rtt_ms"), "min"), 1.7);
    EXPECT_EQ(json_number(s.report.peer("10.77.1.3"), "sent"), 100);
    EXPECT_EQ(s.report.peer("10.77.1.2"), "");
    EXPECT_EQ(s.report.own.find("address"), std::string::npos) << s.report.own;
    EXPECT_FALSE(parse_summary("").parsed);
    EXPECT_FALSE(parse_summary("totemiba-check: cannot use address").parsed);
}

TEST(ClusterJson, MatrixRowsKeepTheirLabelsApartFromTheirCells)
{
    const auto m = parse_matrix({
        "summary: 2 hosts, all with a report; 1 finding, at fault: 2: fail",
        "at fault: 2, its run: stopped at 4.1 s, as 1 of 1 peers saw",
        "",
        "receiver \\ sender      1      2",
        "g1 (10.77.1.1)      self      -",
        "g2 (10.77.1.2)     0.5%*   self",
        "",
        "  1  g1 (10.77.1.1)",
    });
    ASSERT_EQ(m.labels, (std::vector<std::string>{"g1 (10.77.1.1)", "g2 (10.77.1.2)"}));
    EXPECT_EQ(m.cells[0], (std::vector<std::string>{"self", "-"}));
    EXPECT_EQ(m.cells[1], (std::vector<std::string>{"0.5%*", "self"}));
    EXPECT_EQ(m.findings.size(), 2U);
    EXPECT_TRUE(parse_matrix({"fabric-matrix: no summaries"}).labels.empty());
}

// ------------------------------------------------------- the cluster

TEST_F(Cluster, ChecksStartedAtStaggeredTimesEachHearEveryPeerBothWays)
{
    for (int guest = 1; guest <= run().guests; ++guest) {
        SCOPED_TRACE("guest " + std::to_string(guest));
        EXPECT_EQ(exit_status(run(), "staggered", guest), 0);
        expect_all_heard(summary(run(), "staggered", guest), guest, run().guests);
        EXPECT_EQ(read_text(host_file(run(), "staggered", "err", guest)), "");
    }
}

// Nothing of the dropped guest reaches the others: they do not know it, and
// find one of the expected peers missing; it hears them all, but none of
// them hears it.
TEST_F(Cluster, GuestWhoseRoceTrafficIsDroppedIsMissingAtEveryOther)
{
    const std::string tc = read_text(host_file(run(), "tc", "out", DROPPED));
    EXPECT_NE(tc.find("gact action drop"), std::string::npos) << tc;
    EXPECT_EQ(tc.find("(dropped 0,"), std::string::npos) << "tc dropped nothing: " << tc;
    for (int guest = 1; guest <= run().guests; ++guest) {
        SCOPED_TRACE("guest " + std::to_string(guest));
        EXPECT_EQ(exit_status(run(), "dropped", guest), 1);
        const auto s = summary(run(), "dropped", guest);
        ASSERT_TRUE(s.parsed) << s.text;
        EXPECT_EQ(s.verdict, "missing");
        EXPECT_EQ(s.lost, 0);
        if (guest == DROPPED) {
            EXPECT_EQ(s.addresses(), addresses_but(run().guests, {DROPPED}));
            EXPECT_EQ(s.peers_heard, run().guests - 1);
            EXPECT_EQ(s.peers_hearing_us, 0);
            for (const auto &peer : s.peers) {
                EXPECT_GT(peer.received, 0) << peer.address;
                EXPECT_FALSE(peer.hears_us) << peer.address;
                EXPECT_FALSE(peer.rtt) << peer.address << ": no answer came back";
            }
        } else {
            EXPECT_EQ(s.addresses(), addresses_but(run().guests, {guest, DROPPED}));
            EXPECT_EQ(s.peers_heard, run().guests - 2);
            EXPECT_EQ(s.peers_hearing_us, run().guests - 2);
            for (const auto &peer : s.peers) {
                EXPECT_TRUE(peer.hears_us) << peer.address;
                EXPECT_EQ(peer.lost, 0) << peer.address;
            }
        }
    }
}

// mckey's datagrams on the group are counted apart, taken for no peer, and
// the checks come out as they do without them.
TEST_F(Cluster, MckeyOnTheGroupMeanwhileIsCountedApart)
{
    const auto sender = read_lines(host_file(run(), "sender", "out", 2));
    EXPECT_EQ(count_equal(sender, "data transfers complete"), 1)
        << read_text(host_file(run(), "sender", "out", 2));
    for (int guest = 1; guest <= run().guests; ++guest) {
        SCOPED_TRACE("guest " + std::to_string(guest));
        EXPECT_EQ(exit_status(run(), "mckey", guest), 0);
        const auto s = summary(run(), "mckey", guest);
        expect_all_heard(s, guest, run().guests);
        EXPECT_GE(s.non_probe, MCKEY_DATAGRAMS);
    }
}

TEST_F(Cluster, SizeAboveTheActiveMtuIsRefusedNamingIt)
{
    for (int guest = 1; guest <= run().guests; ++guest) {
        SCOPED_TRACE("guest " + std::to_string(guest));
        EXPECT_EQ(exit_status(run(), "mtu", guest), 2);
        // No summary: the object of a failed run(), with its status, the
        // verdict of a refused command line and the error line.
        const std::string out = trimmed(read_text(host_file(run(), "mtu", "out", guest)));
        EXPECT_EQ(parse_summary(out).parsed, false) << out;
        EXPECT_EQ(json_value(out, "verdict"), "usage") << out;
        EXPECT_EQ(json_number(out, "status"), 2) << out;
        EXPECT_NE(json_value(out, "error").find("-S 1025"), std::string::npos) << out;
        const std::string error = read_text(host_file(run(), "mtu", "err", guest));
        EXPECT_NE(error.find("-S 1025"), std::string::npos) << error;
        EXPECT_NE(error.find("active MTU of " + std::to_string(ACTIVE_MTU) + " bytes"),
                  std::string::npos)
            << error;
    }
    // The matrix over what clush printed: every host a row without a
    // report, with its line and status.
    const fs::path dir = run().dir / "host" / "mtu";
    EXPECT_EQ(trimmed(read_text(dir / "matrix.status")), "1") << read_text(dir / "matrix.err");
    const auto text = read_lines(dir / "matrix.txt");
    const auto m = parse_matrix(text);
    ASSERT_EQ(m.labels.size(), static_cast<std::size_t>(run().guests))
        << read_text(dir / "matrix.txt");
    for (int guest = 1; guest <= run().guests; ++guest) {
        const std::string label = "g" + std::to_string(guest) + " (no report)";
        EXPECT_EQ(m.labels[guest - 1], label);
        EXPECT_EQ(m.cells[guest - 1], std::vector<std::string>(run().guests, "?"));
        const std::string cause = label + ": totemiba-check: -S 1025 is above";
        EXPECT_EQ(std::count_if(text.begin(), text.end(),
                                [&](const std::string &line) {
                                    return line.rfind(cause, 0) == 0 &&
                                           line.ends_with("exited with exit code 2");
                                }),
                  1)
            << read_text(dir / "matrix.txt");
    }
}

// The matrix over a phase's outputs: row r, column c is 0.0% but on the
// diagonal ("self"), in the dropped guest's column ("-": unheard) and its
// row ("0.0%*": heard one way only); a host that could not run is a last
// row of "?" and an empty column.
void expect_matrix(const fs::path &dir, int guests, int dropped, bool absent)
{
    const int absent_row = guests + 1;
    EXPECT_EQ(trimmed(read_text(dir / "matrix.status")), dropped == 0 && !absent ? "0" : "1")
        << read_text(dir / "matrix.err");
    const std::vector<std::string> text = read_lines(dir / "matrix.txt");
    const auto m = parse_matrix(text);
    const int rows = absent ? absent_row : guests;
    ASSERT_EQ(m.labels.size(), static_cast<std::size_t>(rows)) << read_text(dir / "matrix.txt");
    for (int row = 1; row <= rows; ++row) {
        EXPECT_EQ(m.labels[row - 1], row == absent_row
                                         ? "g" + std::to_string(absent_row) + " (no report)"
                                         : label_of(row));
        for (int column = 1; column <= rows; ++column) {
            std::string want = "0.0%";
            if (row == absent_row) {
                want = "?";
            } else if (row == column) {
                want = "self";
            } else if (column == dropped || column == absent_row) {
                want = "-";
            } else if (row == dropped) {
                want = "0.0%*";
            }
            EXPECT_EQ(m.cells[row - 1][column - 1], want) << "row " << row << ", column " << column;
        }
    }
    // The dropped guest's own line: its verdict, then that nobody hears it.
    const std::string dropped_line = label_of(DROPPED) + ": ";
    const auto says_unheard = std::count_if(text.begin(), text.end(), [&](const std::string &l) {
        return l.rfind(dropped_line, 0) == 0 &&
               l.find("heard by 0 of " + std::to_string(guests - 1) + " reporting nodes") !=
                   std::string::npos;
    });
    EXPECT_EQ(says_unheard, dropped == 0 ? 0 : 1);
    EXPECT_EQ(read_text(dir / "matrix.png").rfind("\x89PNG\r\n", 0), 0U) << "no PNG";
}

// The matrices over what clush collected: full without the drop; with it,
// the dropped guest's column unheard and its row heard one way only, and
// nothing else touched. Each also as a PNG heat map.
TEST_F(Cluster, MatrixShowsWhoHearsWhom)
{
    struct Phase {
        const char *name;
        int dropped; // 0: none
    };
    for (const Phase phase :
         {Phase{"staggered", 0}, Phase{"dropped", DROPPED}, Phase{"mckey", 0}}) {
        SCOPED_TRACE(phase.name);
        expect_matrix(run().dir / "host" / phase.name, run().guests, phase.dropped, false);
    }
}

// ------------------------------------------------------- faults at one node

// netem losing 10 % of guest 3's outgoing frames: every node fails with
// "loss", guest 3 as well: it hears every peer whole, and their reports
// say that its probes were lost at all three.
TEST_F(Cluster, GuestWhoseOutgoingFramesAreLostIsNamedByEveryNodeItselfIncluded)
{
    const std::string netem = read_text(host_file(run(), "netem", "out", DROPPED));
    EXPECT_NE(netem.find("netem"), std::string::npos) << netem;
    EXPECT_EQ(netem.find("(dropped 0,"), std::string::npos) << "netem dropped nothing: " << netem;
    for (int guest = 1; guest <= run().guests; ++guest) {
        SCOPED_TRACE("guest " + std::to_string(guest));
        EXPECT_EQ(exit_status(run(), "lossy", guest), 1);
        const auto s = summary(run(), "lossy", guest);
        ASSERT_TRUE(s.parsed) << s.text;
        EXPECT_EQ(s.verdict, "loss");
        EXPECT_EQ(s.peers_heard, run().guests - 1);
        const std::string own = s.report.own;
        if (guest == DROPPED) {
            EXPECT_EQ(s.lost, 0);
            EXPECT_GT(json_number(own, "out_lost"), 0) << s.text;
            EXPECT_EQ(json_number(own, "out_lossy_peers"), run().guests - 1) << s.text;
            continue;
        }
        EXPECT_EQ(json_number(own, "out_lost"), 0) << s.text;
        for (const auto &peer : s.peers) {
            if (peer.address == address_of(DROPPED)) {
                EXPECT_GT(peer.lost, 0) << s.text;
            } else {
                EXPECT_EQ(peer.lost, 0) << peer.address;
            }
        }
    }
}

// Guest 4's check killed 4 s into its run: the others find it stopped at
// about that time, none of its probes lost.
TEST_F(Cluster, KilledNodeIsStoppedNotLoss)
{
    EXPECT_EQ(read_text(host_file(run(), "killed", "out", STOPPED)), "");
    for (int guest = 1; guest <= run().guests; ++guest) {
        if (guest == STOPPED) {
            continue;
        }
        SCOPED_TRACE("guest " + std::to_string(guest));
        EXPECT_EQ(exit_status(run(), "killed", guest), 1);
        const auto s = summary(run(), "killed", guest);
        ASSERT_TRUE(s.parsed) << s.text;
        EXPECT_EQ(s.verdict, "stopped");
        EXPECT_EQ(s.lost, 0);
        const std::string killed = s.report.peer(address_of(STOPPED));
        ASSERT_FALSE(killed.empty()) << s.text;
        const double at = json_real(killed, "stopped_at_s");
        EXPECT_GT(at, 1.0) << killed;
        EXPECT_LT(at, 6.0) << killed;
        EXPECT_EQ(json_number(killed, "lost"), 0) << killed;
    }
}

// The number of LINES that begin with PREFIX and end with SUFFIX.
long count_lines(const std::vector<std::string> &lines, const std::string &prefix,
                 const std::string &suffix)
{
    return std::count_if(lines.begin(), lines.end(), [&](const std::string &line) {
        return line.rfind(prefix, 0) == 0 && line.ends_with(suffix);
    });
}

// The matrix over the killed phase with the hosts expected (-w): guest 4,
// with no output of its own, is known by the address its peers heard, and
// its column shows what they saw: a stop, none of its probes lost.
TEST_F(Cluster, MatrixShowsTheKilledNodeStoppedInItsColumn)
{
    const fs::path dir = run().dir / "host" / "killed";
    EXPECT_EQ(trimmed(read_text(dir / "matrix.status")), "1") << read_text(dir / "matrix.err");
    const auto text = read_lines(dir / "matrix.txt");
    const auto m = parse_matrix(text);
    ASSERT_EQ(m.labels.size(), static_cast<std::size_t>(run().guests))
        << read_text(dir / "matrix.txt");
    for (int row = 1; row <= run().guests; ++row) {
        EXPECT_EQ(m.labels[row - 1],
                  row == STOPPED ? "g" + std::to_string(STOPPED) + " (no report)" : label_of(row));
        for (int column = 1; column <= run().guests; ++column) {
            const std::string want = row == STOPPED      ? "?"
                                     : row == column     ? "self"
                                     : column == STOPPED ? "0.0%s"
                                                         : "0.0%";
            EXPECT_EQ(m.cells[row - 1][column - 1], want) << "row " << row << ", column " << column;
        }
    }
    const std::string g = "g" + std::to_string(STOPPED);
    const std::string peers = std::to_string(run().guests - 1);
    EXPECT_EQ(count_lines(m.findings, "at fault: " + g + ", its run: stopped at ",
                          ", as " + peers + " of " + peers + " peers saw"),
              1)
        << read_text(dir / "matrix.txt");
    EXPECT_EQ(count_lines(m.findings, "at fault: " + g + ", outgoing", ""), 0)
        << read_text(dir / "matrix.txt");
    EXPECT_EQ(std::count_if(text.begin(), text.end(),
                            [&](const std::string &line) {
                                return line.rfind(g + " (no report): ", 0) == 0 &&
                                       line.find("at " + address_of(STOPPED) +
                                                 ", the address its "
                                                 "peers heard") != std::string::npos &&
                                       line.find("heard by " + peers + " of " + peers +
                                                 " reporting nodes") != std::string::npos;
                            }),
              1)
        << read_text(dir / "matrix.txt");
    EXPECT_EQ(read_text(dir / "matrix.png").rfind("\x89PNG\r\n", 0), 0U) << "no PNG";
}

// The matrix over the frozen phase with -w: guest 4's column silent (a gap)
// at every peer, its own stall on its diagonal, both said as findings.
TEST_F(Cluster, MatrixShowsTheFrozenNodeSilentInItsColumnAndItsOwnStall)
{
    const fs::path dir = run().dir / "host" / "frozen";
    EXPECT_EQ(trimmed(read_text(dir / "matrix.status")), "1") << read_text(dir / "matrix.err");
    const auto m = parse_matrix(read_lines(dir / "matrix.txt"));
    ASSERT_EQ(m.labels.size(), static_cast<std::size_t>(run().guests))
        << read_text(dir / "matrix.txt");
    for (int row = 1; row < STOPPED; ++row) {
        EXPECT_EQ(m.labels[row - 1], label_of(row));
        for (int column = 1; column <= run().guests; ++column) {
            const std::string want = row == column ? "self" : column == STOPPED ? "0.0%g" : "0.0%";
            EXPECT_EQ(m.cells[row - 1][column - 1], want) << "row " << row << ", column " << column;
        }
    }
    // Its own row may show the probes its full queue could not take: its own.
    EXPECT_EQ(m.cells[STOPPED - 1][STOPPED - 1].rfind("self:t", 0), 0U)
        << read_text(dir / "matrix.txt");
    const std::string g = "g" + std::to_string(STOPPED);
    const std::string peers = std::to_string(run().guests - 1);
    EXPECT_EQ(count_lines(m.findings, "at fault: " + g + ", its own: it did not run for ", ""), 1)
        << read_text(dir / "matrix.txt");
    EXPECT_EQ(count_lines(m.findings, "at fault: " + g + ", its run: silent for up to ",
                          ", as " + peers + " of " + peers + " peers saw (its own stall)"),
              1)
        << read_text(dir / "matrix.txt");
}

// Two checks killed, every check given the hosts by name (-H): each peer's
// record names it, so the matrix knows each killed guest by the address its
// peers' checks were given its name for, and its column shows their stop.
TEST_F(Cluster, MatrixNamesEachOfTwoKilledNodesByTheNamesTheChecksWereGiven)
{
    const int guests = run().guests;
    const fs::path dir = run().dir / "host" / "named";
    for (int guest = 1; guest <= guests - 2; ++guest) {
        const CheckSummary s = summary(run(), "named", guest);
        ASSERT_TRUE(s.parsed) << s.text;
        EXPECT_EQ(s.verdict, "stopped") << s.text;
        for (int peer = 1; peer <= guests; ++peer) {
            if (peer != guest) {
                EXPECT_EQ(json_value(s.report.peer(address_of(peer)), "host"),
                          "g" + std::to_string(peer))
                    << s.text;
            }
        }
    }
    EXPECT_EQ(trimmed(read_text(dir / "matrix.status")), "1") << read_text(dir / "matrix.err");
    const auto text = read_lines(dir / "matrix.txt");
    const auto m = parse_matrix(text);
    ASSERT_EQ(m.labels.size(), static_cast<std::size_t>(guests)) << read_text(dir / "matrix.txt");
    const std::string peers = std::to_string(guests - 2);
    for (int row = 1; row <= guests; ++row) {
        const bool killed = row > guests - 2;
        const std::string g = "g" + std::to_string(row);
        EXPECT_EQ(m.labels[row - 1], killed ? g + " (no report)" : label_of(row));
        for (int column = 1; column <= guests; ++column) {
            const std::string want = killed                ? "?"
                                     : row == column       ? "self"
                                     : column > guests - 2 ? "0.0%s"
                                                           : "0.0%";
            EXPECT_EQ(m.cells[row - 1][column - 1], want) << "row " << row << ", column " << column;
        }
        if (killed) {
            EXPECT_EQ(count_lines(text,
                                  g + " (no report): no output; at " + address_of(row) +
                                      ", the address its peers' checks were given its "
                                      "name for; heard by " +
                                      peers + " of " + peers + " reporting nodes; stopped at ",
                                  " peers saw"),
                      1)
                << read_text(dir / "matrix.txt");
        }
    }
    EXPECT_EQ(count_lines(m.findings, "note: ", "which is which"), 0)
        << read_text(dir / "matrix.txt");
}

// Guest 4's check stopped for 3 s 4 s into its run: every other node names
// the silence, about 3 s long, and when it began; guest 4 names its own
// stall.
TEST_F(Cluster, FrozenNodeIsASilenceNamedWithWhenItBegan)
{
    for (int guest = 1; guest <= run().guests; ++guest) {
        if (guest == STOPPED) {
            continue;
        }
        SCOPED_TRACE("guest " + std::to_string(guest));
        EXPECT_EQ(exit_status(run(), "frozen", guest), 1);
        const auto s = summary(run(), "frozen", guest);
        ASSERT_TRUE(s.parsed) << s.text;
        EXPECT_EQ(s.verdict, "gap");
        const std::string frozen = s.report.peer(address_of(STOPPED));
        ASSERT_FALSE(frozen.empty()) << s.text;
        EXPECT_GT(json_real(frozen, "longest_gap_s"), 2.5) << frozen;
        EXPECT_LT(json_real(frozen, "longest_gap_s"), 4.0) << frozen;
        const double from = json_real(frozen, "longest_gap_from_s");
        EXPECT_GT(from, 1.0) << frozen;
        EXPECT_LT(from, 6.0) << frozen;
        EXPECT_EQ(json_value(frozen, "stopped_at_s"), "null") << frozen;
    }
    // The frozen node itself fails too, naming its own stall of about 3 s,
    // and blames none of its peers, whose probes waited in its queue.
    EXPECT_EQ(exit_status(run(), "frozen", STOPPED), 1);
    const auto own = summary(run(), "frozen", STOPPED);
    EXPECT_EQ(own.verdict, "gap") << own.text;
    EXPECT_EQ(json_number(own.text, "silent"), 0) << own.text;
    EXPECT_GE(json_number(own.text, "stalls"), 1) << own.text;
    EXPECT_GT(json_real(own.text, "longest_stall_s"), 2.5) << own.text;
    EXPECT_LT(json_real(own.text, "longest_stall_s"), 4.0) << own.text;
}

// Guest 3 at an active MTU of 512, the others at 1024: each node fails
// with "mtu".
TEST_F(Cluster, ActiveMtuMismatchFailsEveryNode)
{
    const std::string devinfo = read_text(host_file(run(), "mtu-set", "out", DROPPED));
    EXPECT_NE(devinfo.find("active_mtu:"), std::string::npos) << devinfo;
    EXPECT_NE(devinfo.find("512 (2)"), std::string::npos) << devinfo;
    for (int guest = 1; guest <= run().guests; ++guest) {
        SCOPED_TRACE("guest " + std::to_string(guest));
        EXPECT_EQ(exit_status(run(), "mtu-mismatch", guest), 1);
        const auto s = summary(run(), "mtu-mismatch", guest);
        ASSERT_TRUE(s.parsed) << s.text;
        EXPECT_EQ(s.verdict, "mtu");
        EXPECT_EQ(s.active_mtu, guest == DROPPED ? 512 : ACTIVE_MTU);
        EXPECT_GT(json_number(s.report.own, "mtu_mismatch"), 0) << s.text;
    }
}

// Starts spread over 12 s, longer than a run: with the start window every
// node waits for the others and comes out ok.
TEST_F(Cluster, StartWindowCoversAStartSpreadLongerThanARun)
{
    for (int guest = 1; guest <= run().guests; ++guest) {
        SCOPED_TRACE("guest " + std::to_string(guest));
        EXPECT_EQ(exit_status(run(), "window", guest), 0);
        const auto s = summary(run(), "window", guest);
        expect_all_heard(s, guest, run().guests);
        const std::string own = s.report.own;
        EXPECT_EQ(json_number(own, "never_came"), 0) << s.text;
        // The first started about 12 s before the last.
        if (guest == 1) {
            EXPECT_GT(json_real(own, "window_waited_s"), 8.0) << s.text;
        }
    }
}

// ------------------------------------------------------- a host unreached

const std::string REFUSED = "ssh: connect to host 127.0.0.1 port 2209: Connection refused";

// The host one beyond the guests, as clush and pdsh name it.
std::string absent_host(const GuestRun &run)
{
    return "g" + std::to_string(run.guests + 1);
}

// clush --outdir leaves the unreached host an empty file, --errdir ssh's
// line; the matrix over both directories names the host, with that line.
TEST_F(Cluster, ClushLeavesAnUnreachedHostAnEmptyFileAndTheMatrixNamesIt)
{
    for (int guest = 1; guest <= run().guests; ++guest) {
        SCOPED_TRACE("guest " + std::to_string(guest));
        EXPECT_EQ(exit_status(run(), "absent", guest), 0);
        expect_all_heard(summary(run(), "absent", guest), guest, run().guests);
    }
    const int absent = run().guests + 1;
    const fs::path out = host_file(run(), "absent", "out", absent);
    EXPECT_TRUE(fs::exists(out));
    EXPECT_EQ(read_text(out), "");
    EXPECT_EQ(trimmed(read_text(host_file(run(), "absent", "err", absent))), REFUSED);
    EXPECT_EQ(exit_status(run(), "absent", absent), 255);
    expect_matrix(run().dir / "host" / "absent", run().guests, 0, true);
    EXPECT_EQ(count_equal(read_lines(run().dir / "host" / "absent" / "matrix.txt"),
                          absent_host(run()) + " (no report): " + REFUSED),
              1);
}

// pdsh over ssh: the guests' lines prefixed on its standard output, ssh's
// and its own about the unreached host on standard error, and with -S the
// largest status (ssh's 255).
TEST_F(Cluster, PdshRunsTheCheckOnEveryGuestAndNamesTheHostItCouldNotReach)
{
    const fs::path dir = run().dir / "host" / "pdsh";
    ASSERT_TRUE(fs::exists(dir / "status")) << "no pdsh run";
    EXPECT_EQ(trimmed(read_text(dir / "status")), "255") << read_text(dir / "stderr");
    const auto lines = read_lines(dir / "stdout");
    for (int guest = 1; guest <= run().guests; ++guest) {
        SCOPED_TRACE("guest " + std::to_string(guest));
        const std::string prefix = "g" + std::to_string(guest) + ": ";
        std::vector<std::string> own;
        for (const auto &line : lines) {
            if (line.rfind(prefix, 0) == 0) {
                own.push_back(line.substr(prefix.size()));
            }
        }
        ASSERT_EQ(own.size(), 1U) << read_text(dir / "stdout");
        expect_all_heard(parse_summary(own[0]), guest, run().guests);
    }
    // ssh ends its own line with "\r\n" here; pdsh passes it on as it is.
    std::vector<std::string> errors;
    for (const auto &line : read_lines(dir / "stderr")) {
        errors.push_back(trimmed(line));
    }
    const std::string absent = absent_host(run());
    EXPECT_EQ(count_equal(errors, absent + ": " + REFUSED), 1) << read_text(dir / "stderr");
    EXPECT_EQ(std::count_if(errors.begin(), errors.end(),
                            [&](const std::string &line) {
                                return line.rfind("pdsh@", 0) == 0 &&
                                       line.ends_with(": " + absent +
                                                      ": ssh exited with exit code 255");
                            }),
              1)
        << read_text(dir / "stderr");
    expect_matrix(dir, run().guests, 0, true);
    EXPECT_EQ(count_equal(read_lines(dir / "matrix.txt"),
                          absent + " (no report): " + REFUSED + "; ssh exited with exit code 255"),
              1);
}

// What the launch lines allow for: Debian's pdsh defaults to rsh, and
// exits 0 on a host it cannot reach unless given -S.
TEST_F(Cluster, PdshDefaultsToRshAndHidesAFailedHostWithoutDashS)
{
    const fs::path dir = run().dir / "host" / "pdsh";
    EXPECT_EQ(trimmed(read_text(dir / "rcmd")), "rsh");
    EXPECT_EQ(read_lines(dir / "exit-codes"),
              (std::vector<std::string>{"without -S: 0", "with -S: 255"}));
}

} // namespace
