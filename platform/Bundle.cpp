/*
 * Reads a bundle's Info.plist as a JSON object and answers lookups on it. load is the one place
 * that touches the file; every failure ends in a shared empty object, so a Bundle's dictionary is
 * always an object. atPath, ofProgram and main only choose the folder and the file to hand to
 * load. main keeps the last bundle it built under a mutex and rebuilds it when the folder it
 * resolves differs. Copies of a Bundle share one parsed dictionary through a const shared_ptr.
 */
#include "platform/Bundle.hpp"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>

#include "platform/NoDestructor.hpp"
#include "platform/SystemLog.hpp"

namespace platform {
namespace {

// The size is checked before anything is read, so a larger file is never loaded into memory.
constexpr std::uintmax_t kMaxInfoPlistSize = 1024 * 1024;

std::filesystem::path mainProgram() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    // With /proc/self/exe unreadable, the bundle's folder becomes the working directory, the
    // parent of this made-up name.
    if (ec) return std::filesystem::current_path(ec) / "unknown";
    return exe;
}

// A program in <prefix>/bin keeps its Info.plist with the package's other data; one in a
// folder of its own (libexec, the build tree) keeps it beside the binary.
std::filesystem::path infoPlistOf(const std::filesystem::path& program) {
    const auto folder = program.parent_path();
    auto beside = folder / "Info.plist";
    std::error_code ec;
    // For example, /usr/bin/tool with no /usr/bin/Info.plist reads /usr/share/kiv/tool/Info.plist,
    // while /opt/x/libexec/tool always reads /opt/x/libexec/Info.plist. An error from exists
    // counts as absent.
    if (folder.filename() != "bin" || std::filesystem::exists(beside, ec)) return beside;
    return folder.parent_path() / "share" / "kiv" / program.filename() / "Info.plist";
}

}  // namespace

Bundle Bundle::load(std::filesystem::path path, const std::filesystem::path& file) {
    auto empty = std::make_shared<const nlohmann::json>(nlohmann::json::object());
    std::error_code ec;
    // A missing file, or a directory named Info.plist, gives an empty dictionary without a log
    // line.
    if (!std::filesystem::is_regular_file(file, ec)) return Bundle(std::move(path), empty);
    const SystemLog log("com.veltrix.kiv", "bundle");
    const auto size = std::filesystem::file_size(file, ec);
    if (ec || size > kMaxInfoPlistSize) {
        log.error("Ignoring " + file.string() + ": unreadable or larger than 1 MiB");
        return Bundle(std::move(path), empty);
    }
    std::ifstream in(file, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // With exceptions off, a syntax error yields a discarded value instead of throwing; the next
    // check catches it and rejects valid JSON that is not an object, such as an array.
    auto info = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (info.is_discarded() || !info.is_object()) {
        log.error("Ignoring " + file.string() + ": not a JSON object");
        return Bundle(std::move(path), empty);
    }
    return Bundle(std::move(path), std::make_shared<const nlohmann::json>(std::move(info)));
}

std::optional<Bundle> Bundle::atPath(const std::filesystem::path& path) {
    std::error_code ec;
    if (!std::filesystem::is_directory(path, ec)) return std::nullopt;
    return load(path, path / "Info.plist");
}

Bundle Bundle::ofProgram(const std::filesystem::path& program) {
    return load(program.parent_path(), infoPlistOf(program));
}

Bundle Bundle::main() {
    struct Cache {
        std::mutex mutex;
        std::optional<Bundle> bundle;
    };
    static NoDestructor<Cache> cache;
    // The variable is read on each call, so setting or changing it takes effect at the next call.
    // When it names a folder, the executable's path is never looked up.
    const char* env = std::getenv(kMainBundleEnv);
    const bool named = env != nullptr && *env != '\0';
    const auto program = named ? std::filesystem::path() : mainProgram();
    const std::filesystem::path path = named ? std::filesystem::path(env) : program.parent_path();
    std::lock_guard lock(cache->mutex);
    // The cache is keyed by folder only: an edited Info.plist in the same folder is not read
    // again.
    if (!cache->bundle || cache->bundle->bundlePath() != path) {
        cache->bundle = named ? load(path, path / "Info.plist") : ofProgram(program);
    }
    return *cache->bundle;
}

Bundle Bundle::withInfoDictionary(std::filesystem::path path, nlohmann::json info) {
    // A non-object such as an array becomes an empty object, keeping infoDictionary an object.
    if (!info.is_object()) info = nlohmann::json::object();
    return Bundle(std::move(path), std::make_shared<const nlohmann::json>(std::move(info)));
}

const nlohmann::json* Bundle::objectForInfoDictionaryKey(std::string_view key) const {
    auto it = info_->find(key);
    return it == info_->end() ? nullptr : &*it;
}

std::optional<std::string> Bundle::string(std::string_view key) const {
    const auto* value = objectForInfoDictionaryKey(key);
    // A value of another JSON type counts as absent: CFBundleIdentifier stored as 3 gives nullopt.
    if (value == nullptr || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

}  // namespace platform
