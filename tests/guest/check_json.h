// Reading what totemiba-check --json printed in a guest: one JSON object,
// its peer records in "peers", parsed with nlohmann-json; for the suites
// that run the check (Cluster, Nodes). Values are given back as text, as
// the suites compare them.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace guest
{

// The value of KEY in the object that the text is: a string without its
// quotes, a nested object or array whole (compact), or a number, true,
// false or null; "" when the text is no object or has no such key.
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
