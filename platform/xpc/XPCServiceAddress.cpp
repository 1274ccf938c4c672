/*
 * Turns a service name into the Unix-domain socket address it is served at. validServiceName
 * checks the name, xpcRunDirectory picks the folder from the environment or from the privileged or
 * default constant, and xpcServiceAddress joins them and fits the result into a sockaddr_un. A
 * failure comes back as text in `error` with `path` left empty, never as an exception, so callers
 * test `error` first.
 */
#include "platform/xpc/XPCServiceAddress.hpp"

#include <cstdlib>
#include <cstring>

namespace platform {
namespace {

// No '/' is allowed, so the name cannot reach outside the run folder, and a leading '.' or '-' is
// refused: "a..b" passes, but "..x" and "-x" do not.
bool validServiceName(std::string_view name) {
    if (name.empty() || name.size() > 255) return false;
    auto alnum = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    };
    if (!alnum(name.front())) return false;
    for (char c : name) {
        if (!alnum(c) && c != '.' && c != '_' && c != '-') return false;
    }
    return true;
}

}  // namespace

std::string xpcRunDirectory(bool privileged) {
    const char* dir = std::getenv(kXPCRunDirEnv);
    if (dir != nullptr && *dir != '\0') return dir;
    return privileged ? kXPCPrivilegedRunDir : kXPCDefaultRunDir;
}

XPCServiceAddress xpcServiceAddress(std::string_view serviceName, bool privileged) {
    XPCServiceAddress out;
    if (!validServiceName(serviceName)) {
        out.error = "invalid service name \"" + std::string(serviceName) + "\"";
        return out;
    }
    std::string dir = xpcRunDirectory(privileged);
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    std::string path = dir + "/" + std::string(serviceName) + ".sock";
    // The path must be shorter than sun_path, because the terminating NUL written below needs the
    // last byte.
    if (path.size() >= sizeof(out.address.sun_path)) {
        out.error = "socket path for service " + std::string(serviceName) + " is " +
                    std::to_string(path.size()) + " bytes, longer than the limit of " +
                    std::to_string(sizeof(out.address.sun_path) - 1) + ": " + path;
        return out;
    }
    out.address.sun_family = AF_UNIX;
    std::memcpy(out.address.sun_path, path.data(), path.size());
    out.address.sun_path[path.size()] = '\0';
    out.path = std::move(path);
    return out;
}

}  // namespace platform
