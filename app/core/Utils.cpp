/*
 * Locates the application's files and keeps a run as root from leaving the invoking user's folders
 * owned by root. The application folder comes from the platform's support directory.
 * applicationFileURL first rewrites root's home to the invoking user's home (mapRootHomeToUser,
 * which takes that home from $PWD through userHomePath). It then creates the folder and any
 * missing parents, and hands each folder it made to setOwnerToInvokingUser, outermost first.
 * Account lookups share one retrying getpw*_r loop. The readers load whole files under byte caps
 * and decode them into device configurations; nothing is kept between calls.
 */
#include "app/core/Utils.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <vector>

#include "app/Logger/StandardOutput.hpp"
#include "app/core/ParameterParser.hpp"
#include "app/core/Settings.hpp"
#include "app/support/AppDirectory.hpp"
#include "platform/AtomicFile.hpp"
#include "platform/FileDescriptor.hpp"
#include "platform/UserPaths.hpp"

// The process environment block, walked entry by entry by isRunFromCommandLine.
extern char** environ;

namespace kiv {
namespace {

// Caps passed to readWholeFile: 1 MiB for the installer parameter file, 16 MiB for any device
// configuration file.
constexpr std::size_t kMaxParameterFileBytes = 1u << 20;
constexpr std::size_t kMaxDeviceFileBytes = 16u << 20;

// Copies the value at once, since the pointer getenv returns may be invalidated by a later change
// to the environment.
std::optional<std::string> environmentValue(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

// Only the fields that the owner change and the root-home mapping use; home is empty when the
// entry has no directory.
struct Account {
    uid_t uid = 0;
    gid_t gid = 0;
    std::string home;
};

// One account database entry, by uid or by name; errno-style status in `status` (0 and no
// account: there is no such entry).
template <class Lookup>
std::optional<Account> findAccount(Lookup lookup, int& status) {
    // sysconf gives -1 when there is no fixed limit, so 4096 bytes is the starting size then.
    const long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 4096);
    for (;;) {
        passwd entry{};
        passwd* found = nullptr;
        status = lookup(&entry, buffer, &found);
        // ERANGE means the buffer was too small: it doubles (4096, 8192, … up to 1 MiB). Once it
        // is 1 MiB, a further ERANGE falls through and gives no account, with status still ERANGE.
        if (status == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        // An interrupted call is retried at the same buffer size.
        if (status == EINTR) continue;
        // Status 0 with no entry found is the "no such account" case that callers tell apart by
        // status.
        if (status != 0 || found == nullptr) return std::nullopt;
        return Account{found->pw_uid, found->pw_gid, found->pw_dir ? found->pw_dir : ""};
    }
}

std::optional<Account> accountByUid(uid_t uid, int& status) {
    return findAccount(
        [uid](passwd* entry, std::vector<char>& buffer, passwd** found) {
            return ::getpwuid_r(uid, entry, buffer.data(), buffer.size(), found);
        },
        status);
}

std::optional<Account> accountByName(const std::string& name, int& status) {
    return findAccount(
        [&name](passwd* entry, std::vector<char>& buffer, passwd** found) {
            return ::getpwnam_r(name.c_str(), entry, buffer.data(), buffer.size(), found);
        },
        status);
}

// Root's home as the account database gives it, without trailing slashes; nothing when it is
// not an absolute path below "/" (mapping "/" would rewrite every path).
std::optional<std::string> rootHome() {
    int status = 0;
    auto root = accountByUid(0, status);
    if (!root) return std::nullopt;
    std::string home = root->home;
    while (home.size() > 1 && home.back() == '/') home.pop_back();
    if (home.size() < 2 || home.front() != '/') return std::nullopt;
    return home;
}

// Splits on '/' and drops empty pieces: "/home//alice/" gives {"home", "alice"}. The loop runs
// while start <= size so that a path without a trailing slash still yields its last piece.
std::vector<std::string_view> pathComponents(std::string_view path) {
    std::vector<std::string_view> components;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        if (end > start) components.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return components;
}

// "/" has no components and gives "/"; an empty path gives an empty string.
std::string lastPathComponent(std::string_view path) {
    const auto components = pathComponents(path);
    return components.empty() ? std::string(path.empty() ? "" : "/") : std::string(components.back());
}

// Root's files live under its ~/.local/share in the application folder; without a usable root home
// there is no such folder.
std::optional<std::filesystem::path> rootApplicationFolder() {
    auto home = rootHome();
    if (!home) return std::nullopt;
    return std::filesystem::path(*home) / ".local/share" / std::string(kApplicationFolderName);
}

}  // namespace

std::string userHomePath(std::string_view path) {
    // Empty and relative paths pass through untouched.
    if (path.empty() || path.front() != '/') return std::string(path);
    const auto components = pathComponents(path);
    // "/" counts as the first component of an absolute path.
    if (components.size() + 1 < 4) return std::string(path);
    return "/" + std::string(components[0]) + "/" + std::string(components[1]);
}

bool isEmptyOrNil(const std::optional<std::string>& text) { return !text || text->empty(); }

std::optional<std::filesystem::path> Utils::configJSONPath() { return applicationFileURL(kConfigFileName); }

std::optional<std::filesystem::path> Utils::deviceJSONPath() { return applicationFileURL(kDeviceFileName); }

std::optional<std::filesystem::path> Utils::applicationFileURL(std::string_view fileName) {
    // No support directory means the account has no home, hence the message.
    auto support = platform::applicationSupportDirectory();
    if (!support) {
        printLine("failed to create directory at Application Support: the account has no home folder");
        return std::nullopt;
    }
    const std::filesystem::path folder = mapRootHomeToUser(*support) / std::string(kApplicationFolderName);
    // The folders about to be made, innermost first: a root run that makes the user's
    // ~/.local/share must not leave it to root.
    std::vector<std::filesystem::path> made;
    std::error_code error;
    // Walks up from the target while each level is missing, collecting for example .../share/<app>
    // and then .../share. symlink_status is used, so a dangling link counts as existing and stops
    // the walk. The root path or an empty path also ends it.
    for (std::filesystem::path missing = folder;
         !missing.empty() && missing != missing.root_path() &&
         std::filesystem::symlink_status(missing, error).type() == std::filesystem::file_type::not_found;
         missing = missing.parent_path()) {
        made.push_back(missing);
    }
    // Clears whatever the existence probes left; an existing folder makes create_directories
    // succeed without error.
    error.clear();
    std::filesystem::create_directories(folder, error);
    // Something at the target that is not a folder is reported as not_a_directory, so no file path
    // is handed out inside it.
    if (!error && !std::filesystem::is_directory(folder, error) && !error) {
        error = std::make_error_code(std::errc::not_a_directory);
    }
    if (error) {
        printLine("failed to create directory at " + folder.string() + ": " + error.message());
        return std::nullopt;
    }
    // The target is added even when it already existed, so its owner is set on every lookup.
    if (made.empty() || made.front() != folder) made.insert(made.begin(), folder);
    // Reverse iteration gives the owner change the outermost new folder first and the target last.
    for (auto created = made.rbegin(); created != made.rend(); ++created) setOwnerToInvokingUser(*created);
    return folder / std::string(fileName);
}

std::filesystem::path Utils::mapRootHomeToUser(const std::filesystem::path& path) {
    // Without PWD there is no hint of the invoking user, so the path stays as it is.
    const auto pwd = environmentValue("PWD");
    if (!pwd) return path;
    const auto root = rootHome();
    if (!root) return path;
    const std::string& text = path.native();
    // Whole-component match: with root "/root", the path "/root/x" matches, but "/rootbeer/x"
    // fails the '/' test.
    const bool underRoot = text.compare(0, root->size(), *root) == 0 &&
                           (text.size() == root->size() || text[root->size()] == '/');
    if (!underRoot) return path;
    // Example: root "/root", PWD "/home/alice/src", path "/root/.local/share" gives "/home/alice"
    // + "/.local/share".
    std::string home = userHomePath(*pwd);
    while (!home.empty() && home.back() == '/') home.pop_back();
    return std::filesystem::path(home + text.substr(root->size()));
}

void Utils::setOwnerToInvokingUser(const std::filesystem::path& path) {
    const auto pwd = environmentValue("PWD");
    if (!pwd) return;
    std::string home = userHomePath(*pwd);
    while (home.size() > 1 && home.back() == '/') home.pop_back();
    // "/home/alice" names the account "alice".
    const std::string name = lastPathComponent(home);
    int status = 0;
    const auto account = accountByName(name, status);
    if (!account) {
        printLine(path.string() + ": cannot look up the account \"" + name +
                  "\": " + (status != 0 ? std::generic_category().message(status) : "no such account"));
        return;
    }
    // Anybody can make a folder of any account's name (/tmp/<name>): the working folder names
    // the user only when it lies in that account's own home.
    std::string accountHome = account->home;
    while (accountHome.size() > 1 && accountHome.back() == '/') accountHome.pop_back();
    // Both sides are compared with trailing slashes removed, so "/home/alice/" in the database
    // still matches.
    if (accountHome != home) {
        printLine(path.string() + ": left to root: the working folder " + *pwd + " is not in the home of \"" +
                  name + "\" (" + (accountHome.empty() ? "none" : accountHome) + ")");
        return;
    }
    // The folders on the way are opened without following a link: a link there (one the user
    // made in their own folder) must not carry the owner change anywhere else.
    platform::FileDescriptor folder(::open(path.is_absolute() ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    // A failed open leaves error set, and the loop and the chown are skipped.
    int error = folder.get() < 0 ? errno : 0;
    const std::filesystem::path parent = path.parent_path();
    for (auto it = parent.begin(); error == 0 && it != parent.end(); ++it) {
        // Iterating a path yields "/" for the root, and an empty element after a trailing slash;
        // neither is a folder to step into.
        if (it->empty() || it->native() == "/" || it->native() == ".") continue;
        // O_NOFOLLOW makes a symbolic link in place of a folder fail to open, which stops the walk
        // with its errno.
        const int next = ::openat(folder.get(), it->c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) error = errno;
        // The walk continues from the folder just opened; a negative descriptor only happens with
        // error already set, which ends the loop.
        folder = platform::FileDescriptor(next);
    }
    // The change is made relative to the last opened parent, and AT_SYMLINK_NOFOLLOW changes a
    // final link itself, not what it points to.
    if (error == 0 && ::fchownat(folder.get(), path.filename().c_str(), account->uid, account->gid,
                                 AT_SYMLINK_NOFOLLOW) != 0)
        error = errno;
    if (error != 0) {
        printLine(path.string() + ": cannot give it to \"" + name +
                  "\": " + std::generic_category().message(error));
    }
}

std::optional<std::filesystem::path> Utils::installerConfigFilePath() {
    auto caches = platform::cachesDirectory();
    if (!caches) return std::nullopt;
    return *caches / kConfigFileName;
}

std::optional<std::filesystem::path> Utils::installerParameterFilePath() {
    auto caches = platform::cachesDirectory();
    if (!caches) return std::nullopt;
    return *caches / kInstallerParameterFileName;
}

std::optional<std::filesystem::path> Utils::rootConfigJSONPath() {
    auto folder = rootApplicationFolder();
    if (!folder) return std::nullopt;
    return *folder / kConfigFileName;
}

std::optional<std::filesystem::path> Utils::rootDeviceJSONPath() {
    auto folder = rootApplicationFolder();
    if (!folder) return std::nullopt;
    return *folder / kDeviceFileName;
}

// Every failure (no caches folder, or a file that is missing, unreadable or over 1 MiB) gives the
// same printed line.
std::optional<std::string> Utils::readInstallerParameterFile() {
    if (auto path = installerParameterFilePath()) {
        platform::FileRead read = platform::readWholeFile(*path, kMaxParameterFileBytes);
        if (read.status == platform::FileRead::Status::read) return std::move(read.content);
    }
    printLine("Log file doesnt exist at ~Library/Caches/config.json. Recreating");
    return std::nullopt;
}

void Utils::getValuesFromInstaller(Settings& settings) {
    // Settings are touched only when the file was read.
    if (auto text = readInstallerParameterFile()) parseParameters(*text, settings);
}

std::optional<model::DeviceConfiguration> Utils::readDeviceConfiguration() {
    auto path = deviceJSONPath();
    if (!path) return std::nullopt;
    const platform::FileRead read = platform::readWholeFile(*path, kMaxDeviceFileBytes);
    if (read.status != platform::FileRead::Status::read) return std::nullopt;
    // Any file content that does not decode prints the line; read failures above return silently.
    auto decoded = model::DeviceConfiguration::fromJSONString(read.content, model::TextEncoding::utf8);
    if (!decoded) {
        printLine("device config doesnt exist at ~Library/Caches/config.json. Recreating");
        return std::nullopt;
    }
    return std::move(decoded).value();
}

bool Utils::isRunFromCommandLine() {
    // Guards a null environ as well as the closing null entry; an entry without '=' prints with an
    // empty value.
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view variable(*entry);
        const std::size_t equals = variable.find('=');
        const std::string_view name = variable.substr(0, equals);
        const std::string_view value = equals == std::string_view::npos ? "" : variable.substr(equals + 1);
        printLine("key " + std::string(name) + " value " + std::string(value));
    }
    // The listing above is only printed output; the answer depends on these two variables alone.
    return std::getenv("SUDO_COMMAND") != nullptr || std::getenv("PWD") != nullptr;
}

bool Utils::isRoot() { return ::geteuid() == 0; }

std::optional<model::DeviceConfiguration> Utils::deviceConfigurationWithTestConfig(Settings& settings) {
    auto configuration = readDeviceConfiguration();
    // The stored device configuration is read first, so every early return below still gives it
    // unchanged.
    const auto text = settings.userDefaults()->stringForKey(
        std::string(rawValue(XNCServerInfoSection::testDeviceInputConfig)));
    if (!text) return configuration;
    auto decoded = model::Configuration::fromJSONString(*text, model::TextEncoding::utf8);
    if (!decoded) return configuration;
    // A configuration without a result has nowhere to hold the test cfg, which is then dropped.
    if (configuration && configuration->result) configuration->result->cfg = std::move(decoded).value();
    return configuration;
}

std::optional<model::DeviceConfiguration> Utils::readTestDeviceConfigFile(Settings& settings) {
    const auto path = settings.userDefaults()->stringForKey(
        std::string(rawValue(XNCServerInfoSection::testDeviceConfigPath)));
    if (!path) return std::nullopt;
    // The path setting is used as given and read with the same 16 MiB cap as device.json.
    const platform::FileRead read = platform::readWholeFile(*path, kMaxDeviceFileBytes);
    if (read.status != platform::FileRead::Status::read) return std::nullopt;
    auto decoded = model::DeviceConfiguration::fromJSONString(read.content, model::TextEncoding::utf8);
    if (!decoded) {
        printLine("Failed to read JSON config for device config");
        return std::nullopt;
    }
    return std::move(decoded).value();
}

std::string Utils::fileURLText(const std::filesystem::path& path) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string text = "file://";
    for (const unsigned char c : path.native()) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                           std::strchr("-._~!$&'()*+,;=:@/", c) != nullptr;
        // strchr also matches the string's terminating NUL, so a zero byte would pass as plain
        // without the explicit test.
        if (plain && c != '\0') {
            text += static_cast<char>(c);
        } else {
            text += '%';
            text += kHex[c >> 4];
            text += kHex[c & 0x0F];
        }
    }
    return text;
}

}  // namespace kiv
