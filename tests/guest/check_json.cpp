/*
 * Parses the text anew on each call and answers input that does not fit with "", -1 or an unparsed
 * report, so suites can compare results without handling parse errors.
 */
#include "tests/guest/check_json.h"

#include <nlohmann/json.hpp>

namespace guest
{

namespace
{

using json = nlohmann::ordered_json;

// The text as one JSON object; null when it is not one.
json object_of(const std::string &text)
{
    // With exceptions off, malformed text gives a discarded value, which is no object and so
    // becomes null.
    json doc = json::parse(text, nullptr, false);
    return doc.is_object() ? doc : json();
}

} // namespace

std::string json_value(const std::string &text, const std::string &key)
{
    const json doc = object_of(text);
    if (!doc.is_object() || !doc.contains(key)) {
        return "";
    }
    const json &value = doc.at(key);
    // ordered_json keeps the printed key order, so callers can match a prefix such as {"samples":.
    return value.is_string() ? value.get<std::string>() : value.dump();
}

long json_number(const std::string &text, const std::string &key)
{
    const json doc = object_of(text);
    // A real such as 1.7 gives -1 here; it is not truncated.
    if (!doc.is_object() || !doc.contains(key) || !doc.at(key).is_number_integer()) {
        return -1;
    }
    return doc.at(key).get<long>();
}

double json_real(const std::string &text, const std::string &key)
{
    const json doc = object_of(text);
    if (!doc.is_object() || !doc.contains(key) || !doc.at(key).is_number()) {
        return -1;
    }
    return doc.at(key).get<double>();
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
    json doc = object_of(text);
    if (!doc.is_object() || !doc.contains("peers") || !doc.at("peers").is_array()) {
        return report;
    }
    for (const json &record : doc.at("peers")) {
        // A record without a string address is kept, under "".
        const std::string address =
            record.is_object() && record.contains("address") && record.at("address").is_string()
                ? record.at("address").get<std::string>()
                : "";
        report.peers.emplace_back(address, record.dump());
    }
    // Erased only after the loop has copied the records out of doc.
    doc.erase("peers");
    report.own = doc.dump();
    report.parsed = true;
    return report;
}

} // namespace guest
