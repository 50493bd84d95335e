// Reading what totemiba-check --json printed in a guest: one JSON object on
// one line, without spaces, whose peer records stand in "peers":[...] just
// before "peers_heard". Plain text search, as that shape is fixed; for the
// suites that run the check (Cluster, Nodes).
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace guest
{

// The value of the first "KEY": in the text: a string without its quotes, a
// nested object whole, or a number, true, false or null as written; "" when
// there is no such key.
std::string json_value(const std::string &text, const std::string &key);
// The value as a whole number, or as a real; -1 when it is missing or not
// one.
long json_number(const std::string &text, const std::string &key);
double json_real(const std::string &text, const std::string &key);

// One node's report, its own fields apart from its peer records (which use
// keys of the same names).
struct CheckReport {
    // false when the text is no such report: nothing, a line of text, or
    // the object of a run that failed before it measured.
    bool parsed = false;
    std::string text;
    // The object with the peer records cut out.
    std::string own;
    // Each peer's record, by its address, in the order printed.
    std::vector<std::pair<std::string, std::string>> peers;

    // The record of the peer at `address`, "" without one.
    std::string peer(const std::string &address) const;
};

CheckReport check_report(const std::string &text);

} // namespace guest
