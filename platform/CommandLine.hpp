#pragma once
// The options every program of ours answers before it does anything else: --help (-h) prints
// the usage, --version the version, each with exit 0; any other argument a program does not
// take is a mistake, said with the usage on standard error, exit 2 (a mistake wins over a
// request). A program that changes anything at its start must answer these first: asking for
// help changes nothing.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

struct StandardOptions {
    std::string_view usage;    // printed whole, ends in a newline
    std::string_view version;  // "program 1.2.3"
    // Whether the program takes `argument` itself (nothing else is looked at).
    std::function<bool(const std::string& argument)> takes;
    // What is said of an argument it does not take ("program: unknown argument x").
    std::function<std::string(const std::string& argument)> mistake;
};

// The exit status when `arguments` (the program's name left out) ask for help or the version
// or hold a mistake, the answer printed; nothing when every argument is one the program takes.
std::optional<int> answerStandardOptions(const std::vector<std::string>& arguments,
                                         const StandardOptions& options);

}  // namespace platform
