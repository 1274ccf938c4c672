/*
 * Makes one pass over the arguments, noting requests for help and the version. The first argument
 * that is neither taken by the program nor standard ends the pass with exit 2. After the pass,
 * help wins over version.
 */
#include "platform/CommandLine.hpp"

#include <cstdio>

namespace platform {

std::optional<int> answerStandardOptions(const std::vector<std::string>& arguments,
                                         const StandardOptions& options) {
    bool help = false;
    bool version = false;
    for (const auto& argument : arguments) {
        // The program's own arguments are checked first, so a program that takes "-h" itself keeps
        // it.
        if (options.takes(argument)) continue;
        if (argument == "--help" || argument == "-h") {
            help = true;
        } else if (argument == "--version") {
            version = true;
        } else {
            // The views are printed with a length because a string_view need not end in a null
            // character.
            std::fprintf(stderr, "%s\n%.*s", options.mistake(argument).c_str(),
                         static_cast<int>(options.usage.size()), options.usage.data());
            return 2;
        }
    }
    if (help) {
        std::fwrite(options.usage.data(), 1, options.usage.size(), stdout);
        return 0;
    }
    if (version) {
        std::printf("%.*s\n", static_cast<int>(options.version.size()), options.version.data());
        return 0;
    }
    return std::nullopt;
}

}  // namespace platform
