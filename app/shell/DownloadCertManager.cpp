/*
 * Runs certificate install jobs: downloadAndInstallCertFrom rejects an address that is not http or
 * https, otherwise sends one bounded GET, and the completion hands the reply to install, which
 * logs each step and turns the outcome into a failure text or nothing. A process-wide counter,
 * raised and lowered by JobToken, tracks every started job, so waitForRunningJobs can block until
 * all have ended. The token lives as long as the completion that captures it, so the count drops
 * on every path.
 */
#include "app/shell/DownloadCertManager.hpp"

#include <condition_variable>
#include <mutex>

#include "platform/Dispatch.hpp"
#include "platform/NoDestructor.hpp"
#include "platform/keychain/CertificateDownload.hpp"
#include "platform/keychain/CertificateTrust.hpp"

namespace kiv {
namespace {

// The mutex guards count; ended is signalled after each decrement so that waiters re-check it.
struct RunningJobs {
    std::mutex mutex;
    std::condition_variable ended;
    int count = 0;
};

// Built on first use and never destroyed, so a token released while the process is ending still
// finds it.
RunningJobs& runningJobs() {
    static platform::NoDestructor<RunningJobs> jobs;
    return *jobs;
}

// Ends the job: counted down whatever path the completion takes.
struct JobToken {
    JobToken() {
        std::lock_guard guard(runningJobs().mutex);
        ++runningJobs().count;
    }
    // The lock is released before notify_all, so a woken waiter can take the mutex at once.
    ~JobToken() {
        {
            std::lock_guard guard(runningJobs().mutex);
            --runningJobs().count;
        }
        runningJobs().ended.notify_all();
    }
    JobToken(const JobToken&) = delete;
    JobToken& operator=(const JobToken&) = delete;
};

// Why the certificate is not trusted; nothing when it is.
std::optional<std::string> install(const platform::HTTPResult& result,
                                   const CertInstallEnvironment& environment) {
    // The checks run in order: transport error, empty or missing reply, unparsable body, then the
    // trust step. Each returns the first failure it finds.
    const platform::KIVLogHelper& log = *environment.log;
    log.log("Cert request complete " +
            (result.response ? "status " + std::to_string(result.response->status) : std::string("(null)")));
    if (result.error) {
        log.log("Failed to retrieve cert " + result.error->message);
        return "the certificate could not be fetched: " + result.error->message;
    }
    if (!result.response || result.response->body.empty()) {
        log.log("Certificate contained no data");
        return "the certificate reply holds no data (status " +
               (result.response ? std::to_string(result.response->status) : std::string("none")) + ")";
    }
    std::string why;
    const auto certificate = platform::parseCertificate(result.response->body, why);
    if (!certificate) {
        log.log("Failed to create cert " + why);
        return "the reply is not a certificate: " + why;
    }
    const auto outcome = platform::trustCertificate(*certificate, environment.paths);
    switch (outcome.status) {
        case platform::TrustOutcome::Status::trusted:
            return std::nullopt;
        // Logged like a failure, yet the certificate is trusted, so no failure text is returned.
        case platform::TrustOutcome::Status::alreadyTrusted:
            log.log("Failed to add cert " + outcome.message);
            return std::nullopt;  // trusted all the same
        case platform::TrustOutcome::Status::notStored:
            log.log("Failed to add cert " + outcome.message);
            return "the certificate could not be stored: " + outcome.message;
        case platform::TrustOutcome::Status::updateFailed:
            log.log("Failed to update cert " + outcome.message);
            return "the trust store could not be updated: " + outcome.message;
    }
    return std::nullopt;
}

}  // namespace

CertInstallEnvironment CertInstallEnvironment::standard() {
    // Created once, so every standard environment shares the same client.
    static platform::NoDestructor<platform::HTTPClientPtr> client{platform::makeHTTPClient()};
    // The shared writer lives for the whole process; the pointer owns nothing.
    return {platform::KeychainPaths::fromEnvironment(), *client,
            std::shared_ptr<const platform::KIVLogHelper>(std::shared_ptr<void>{},
                                                          &platform::KIVLogHelper::sharedInstance())};
}

void DownloadCertManager::downloadAndInstallCertFrom(const platform::URL& url, Finished finished) {
    downloadAndInstallCertFrom(url, CertInstallEnvironment::standard(), std::move(finished));
}

void DownloadCertManager::downloadAndInstallCertFrom(const platform::URL& url,
                                                     CertInstallEnvironment environment, Finished finished) {
    environment.log->log("Install Cert Requesting from " + url.text());
    // Made before the address check, so a rejected address is also counted, and counted down when
    // this function returns.
    auto token = std::make_shared<JobToken>();
    if (!platform::acceptableCertificateURL(url.text())) {
        environment.log->log("Failed to retrieve cert: only http and https addresses are fetched");
        // For a rejected address, finished runs on the caller's thread, before the start returns.
        if (finished) finished("the certificate address " + url.text() + " is not http or https");
        return;
    }
    platform::HTTPRequest request;
    request.url = url.text();
    request.timeout = kRequestTimeout;
    request.maxRedirects = platform::kMaxCertificateRedirects;
    request.maxResponseBytes = platform::kMaxCertificateBytes;
    // One serial queue for all jobs: their completions run one after another on it, never on the
    // main queue.
    static platform::NoDestructor<platform::DispatchQueuePtr> queue{
        platform::makeSerialQueue("com.veltrix.kiv.BrannockCloud.certificate")};
    auto http = environment.http;
    http->send(std::move(request), *queue,
               [token, environment = std::move(environment),
                finished = std::move(finished)](const platform::HTTPResult& result) {
                   const auto failure = install(result, environment);
                   if (finished) finished(failure);
               });
}

bool DownloadCertManager::waitForRunningJobs(std::chrono::milliseconds limit) {
    std::unique_lock lock(runningJobs().mutex);
    // The predicate is checked once more at the limit, so the result is true only when the count
    // is 0. For example, with kJobLimit and one job still running at 90 seconds, the result is
    // false.
    return runningJobs().ended.wait_for(lock, limit, [] { return runningJobs().count == 0; });
}

}  // namespace kiv
