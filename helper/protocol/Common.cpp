/*
 * Builds, once, a fixed table of the helper protocol's commands and serves three readers of it.
 * Each selector maps to a row of three attributes: the authorization right's name, its default
 * rule and the prompt shown to the user. authorizationRightForCommand looks up one selector's
 * right name. enumerateRights walks every row and passes its three values to a callback.
 * setupAuthorizationRights uses that walk to compare each right in the rights database with the
 * table's rule; it only logs and changes nothing in the database.
 */
#include "helper/protocol/Common.hpp"

#include <cstdlib>

#include "platform/NoDestructor.hpp"

namespace helper {
namespace {

// The prefix of every right name, joined to the selector's first word by a dot.
constexpr const char* kServiceName = "com.veltrix.kivHelper";
// The default rule of every command except the DNS-cache flush, whose rule is "allow".
constexpr const char* kAdministrators = "group:sudo";

}  // namespace

// Built on the first call; the initialisation of a function-local static is thread-safe in C++, so
// concurrent first requests build the table once.
const std::map<std::string, Common::Row>& Common::commandInfo() {
    // Never destroyed: every request reads it, also one a connection's worker is serving while
    // the process exits.
    static platform::NoDestructor<const std::map<std::string, Row>> table([] {
        struct Entry {
            const char* selector;
            const char* rule;
            const char* prompt;
        };
        const Entry entries[] = {
            {"setLogDebug:authorization:withReply:", kAdministrators,
             "Brannock Cloud is trying to modify the logger settings"},
            {"setTrayType:authorization:withReply:", kAdministrators,
             "Brannock Cloud is trying to modify the tray type"},
            {"writeLocation:authorization:withReply:", kAdministrators,
             "Brannock Cloud is trying to set the location key"},
            {"downloadCert:filename:authorization:withReply:", kAdministrators,
             "Brannock Cloud is trying to download the certificate"},
            {"importCert:authorization:withReply:", kAdministrators,
             "Brannock Cloud is trying to import the certificate"},
            {"modifyDNS:authorization:withReply:", kAdministrators, "Brannock Cloud is trying to modify DNS"},
            {"rollbackDNS:withReply:", kAdministrators, "Brannock Cloud is trying to rollback DNS"},
            {"modifyDNSForServices:services:authorization:withReply:", kAdministrators,
             "Brannock Cloud is trying to modify DNS for provided services"},
            {"rollbackDNSForServices:authorization:withReply:", kAdministrators,
             "Brannock Cloud is trying to rollback DNS for provided services"},
            {"flushDNSwithAuthorization:withReply:", "allow",
             "Brannock Cloud is trying to flush the DNS cache"},
        };
        std::map<std::string, Row> built;
        for (const auto& e : entries) {
            const std::string selector = e.selector;
            // The right name is the selector cut at its first colon. For example,
            // "modifyDNS:authorization:withReply:" gives kServiceName + ".modifyDNS", and
            // "rollbackDNS:withReply:" gives kServiceName + ".rollbackDNS". A repeated selector
            // would keep only its last entry.
            built[selector] = Row{
                {kAuthRightName, std::string(kServiceName) + "." + selector.substr(0, selector.find(':'))},
                {kAuthRightDefault, e.rule},
                {kAuthRightDescription, e.prompt}};
        }
        return built;
    }());
    return *table;
}

// Needs the full selector, colons included; "modifyDNS" alone, or any unknown selector, gives
// nullopt.
std::optional<std::string> Common::authorizationRightForCommand(std::string_view selector) {
    const auto& table = commandInfo();
    const auto row = table.find(std::string(selector));
    if (row == table.end()) return std::nullopt;
    // Every row is built with a name, so at() finds it.
    return row->second.at(kAuthRightName);
}

void Common::enumerateRights(const std::function<void(const std::string& name, const std::string& rule,
                                                      const std::string& prompt)>& block) {
    // Rows come in std::map order, ascending by selector text, not in the order of the entries
    // above.
    for (const auto& [selector, row] : commandInfo()) {
        const auto name = row.find(kAuthRightName);
        const auto rule = row.find(kAuthRightDefault);
        const auto prompt = row.find(kAuthRightDescription);
        // The table is ours and fixed; a broken row is a programming error.
        if (name == row.end() || rule == row.end() || prompt == row.end()) std::abort();
        block(name->second, rule->second, prompt->second);
    }
}

void Common::setupAuthorizationRights(const AuthorizationRef& authorization, const RightsDatabase& database,
                                      const std::function<void(const std::string&)>& log) {
    AuthorizationExternalForm form;
    // A reference that authorizationCreate did not make is a programming error.
    if (authorizationMakeExternalForm(authorization, form) != errAuthorizationSuccess) std::abort();
    enumerateRights([&](const std::string& name, const std::string& rule, const std::string&) {
        std::string current;
        std::string why;
        // A right missing from the database is logged with the database's reason and the rule the
        // table expects.
        if (database.rightGet(name, current, &why) != errAuthorizationSuccess) {
            log("Authorization right " + name + " is not available (" + why +
                "); the installation defines it as \"" + rule + "\"");
        } else if (current != rule) {
            log("Authorization right " + name + " is \"" + current + "\" (installed default \"" + rule +
                "\")");
        }
    });
}

}  // namespace helper
