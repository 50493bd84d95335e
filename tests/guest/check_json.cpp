/*
 * Picks fields out of a one-line JSON report by plain text search, with no parser behind it. Every
 * lookup goes through json_value, which takes the first match, so check_report first cuts the peer
 * records out: a key such as "lost" then gives the node's own figure and not a peer's. The numeric
 * readers convert what json_value returns.
 */
#include "tests/guest/check_json.h"

#include <cstdlib>

namespace guest
{

std::string json_value(const std::string &text, const std::string &key)
{
    const std::string tag = "\"" + key + "\":";
    const auto at = text.find(tag);
    if (at == std::string::npos) {
        return "";
    }
    const auto begin = at + tag.size();
    if (begin < text.size() && text[begin] == '"') {
        const auto end = text.find('"', begin + 1);
        return end == std::string::npos ? "" : text.substr(begin + 1, end - begin - 1);
    }
    if (begin < text.size() && text[begin] == '{') {
        // Ends at the first closing brace, so the object may not hold another one.
        const auto end = text.find('}', begin);
        return end == std::string::npos ? "" : text.substr(begin, end - begin + 1);
    }
    const auto end = text.find_first_of(",}]", begin);
    return text.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

long json_number(const std::string &text, const std::string &key)
{
    const std::string value = json_value(text, key);
    char *end = nullptr;
    const long number = std::strtol(value.c_str(), &end, 10);
    // An empty value needs its own test, as strtol stops at its terminator and gives 0. "1.7"
    // stops at the point and gives -1, as does "null".
    return value.empty() || *end != '\0' ? -1 : number;
}

double json_real(const std::string &text, const std::string &key)
{
    const std::string value = json_value(text, key);
    char *end = nullptr;
    const double number = std::strtod(value.c_str(), &end);
    return value.empty() || *end != '\0' ? -1 : number;
}

std::string CheckReport::peer(const std::string &address) const
{
    for (const auto &[at, record] : peers) {
        if (at == address) {
            return record;
        }
    }
    return "";
}

CheckReport check_report(const std::string &text)
{
    CheckReport report;
    report.text = text;
    const std::string open = "\"peers\":[";
    const auto peers_at = text.find(open);
    const auto peers_end = text.find("],\"peers_heard\":");
    if (text.empty() || text.front() != '{' || peers_at == std::string::npos ||
        peers_end == std::string::npos || peers_end < peers_at) {
        return report;
    }
    // Skips only the bracket, so two commas meet at the cut; json_value looks for keys and doesn't
    // mind.
    report.own = text.substr(0, peers_at) + text.substr(peers_end + 1);
    const std::string records =
        text.substr(peers_at + open.size(), peers_end - peers_at - open.size());
    const std::string start = "{\"address\":";
    for (auto at = records.find(start); at != std::string::npos;) {
        const auto next = records.find(start, at + 1);
        // Each record but the last keeps the comma after it.
        const std::string record = records.substr(at, next == std::string::npos ? next : next - at);
        report.peers.emplace_back(json_value(record, "address"), record);
        at = next;
    }
    report.parsed = true;
    return report;
}

} // namespace guest
