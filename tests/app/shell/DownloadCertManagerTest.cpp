// The installation run's certificate job: fetched from a loopback server, trusted through the
// local CA folder and the trust-store update of a temporary root, checked with openssl verify;
// every failure ends the job with one line in the helper log.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "app/shell/DownloadCertManager.hpp"
#include "fakes/Process.hpp"
#include "fakes/TestFolders.hpp"
#include "platform/FileDescriptor.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using kiv::fakes::readText;

// A loopback port that nobody listens on: bound, so that no other process takes it while the
// test runs, and never listening, so that a connection to it is refused.
class ClosedPort {
public:
    // Binding to port 0 on loopback lets the kernel choose a free port, and getsockname reads back
    // which one. Nothing ever calls listen, so a connection to that port is refused for as long as
    // fd_ keeps the socket open.
    ClosedPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    int port() const { return port_; }

private:
    // Owns the bound socket. The port stays reserved only while this object lives, so a test must
    // keep its ClosedPort alive until the install has finished.
    platform::FileDescriptor fd_;
    int port_ = 0;
};

class DownloadCertManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = folder_.path() / "root";
        served_ = folder_.path() / "served";
        fs::create_directories(root_ / "var/lib/kiv");
        fs::create_directories(root_ / "etc/ssl/certs");
        fs::create_directories(served_);
        // Creates the helper log empty, so the file exists before the manager writes its first
        // line.
        std::ofstream(root_ / "var/lib/kiv/kivHelper.log").flush();
        const fs::path script = folder_.path() / "update-ca-certificates";
        std::ofstream(script) << "#!/bin/sh\ncat " << (root_ / "usr/local/share/ca-certificates").string()
                              << "/*.crt > " << bundle().string() << "\necho done\n";
        // The script must have its execute bits set so that it can be run as a command.
        fs::permissions(script, fs::perms(0755));
        environment_.paths.root = root_;
        environment_.paths.caUpdateCommand = script;
        environment_.http = platform::makeHTTPClient();
        environment_.log = std::make_shared<platform::KIVLogHelper>(root_ / "var/lib/kiv/kivHelper.log");
        // Generates a one-day self-signed P-256 root as PEM at ca(), then converts it to DER as
        // served_/ca.der. The server hands out the DER form, and trusted() verifies the PEM form.
        const std::string command =
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj "
            "/CN=KivTestRoot"
            " -keyout " +
            (folder_.path() / "ca.key").string() + " -out " + ca().string() +
            " >/dev/null 2>&1 && "
            "openssl x509 -in " +
            ca().string() + " -outform der -out " + (served_ / "ca.der").string();
        ASSERT_EQ(std::system(command.c_str()), 0);
        // empty.der has zero bytes and page.der holds HTML; these are the bad-content rows of the
        // failure table. missing.der is never created.
        std::ofstream(served_ / "empty.der").flush();
        std::ofstream(served_ / "page.der") << "<html>not a certificate</html>";
        // The Python server serves the files in served_. The first line it prints, read within 20
        // s, is taken as its port.
        server_ = std::make_unique<kiv::fakes::Process>(
            std::vector<std::string>{"/usr/bin/python3",
                                     KIV_SOURCE_DIR "/tests/app/shell/cert_file_server.py", served_.string()},
            std::vector<std::string>{}, (folder_.path() / "server.err").string());
        const auto port = server_->readLine(20s);
        ASSERT_TRUE(port.has_value());
        port_ = std::stoi(*port);
    }

    // Seeds failure_ with a sentinel so a test can tell a callback that ran from one that never
    // ran. waitForRunningJobs blocks for up to 60 s, so every check after install sees a finished
    // job.
    void install(const std::string& url) {
        failure_ = "never told";
        kiv::DownloadCertManager::downloadAndInstallCertFrom(
            *platform::URL::parse(url), environment_,
            [this](const std::optional<std::string>& failure) { failure_ = failure; });
        ASSERT_TRUE(kiv::DownloadCertManager::waitForRunningJobs(60s));
    }
    std::string url(const std::string& file) const {
        return "http://127.0.0.1:" + std::to_string(port_) + "/" + file;
    }
    fs::path ca() const { return folder_.path() / "ca.pem"; }
    fs::path bundle() const { return root_ / "etc/ssl/certs/ca-certificates.crt"; }
    std::string log() const { return readText(root_ / "var/lib/kiv/kivHelper.log"); }
    // True only when the bundle exists and openssl verify accepts ca.pem against it.
    bool trusted() const {
        const std::string command =
            "openssl verify -CAfile " + bundle().string() + " " + ca().string() + " >/dev/null 2>&1";
        return fs::exists(bundle()) && std::system(command.c_str()) == 0;
    }

    kiv::fakes::TemporaryFolder folder_{"kiv-cert"};
    fs::path root_;
    fs::path served_;
    kiv::CertInstallEnvironment environment_;
    std::unique_ptr<kiv::fakes::Process> server_;
    int port_ = 0;
    std::optional<std::string> failure_;  // what the job told its caller
};

struct FailureCase {
    std::string name;
    std::string file;  // empty: a port nobody listens on
    // A substring that must appear somewhere in the helper log.
    std::string line;
};

class CertificateFailureTest : public DownloadCertManagerTest,
                               public ::testing::WithParamInterface<FailureCase> {};

TEST_P(CertificateFailureTest, EndsWithOneLineAndTrustsNothing) {
    // A ClosedPort is built for every row, but only the Unreachable row, whose file is empty,
    // points the URL at it.
    const ClosedPort closed;
    install(GetParam().file.empty() ? "http://127.0.0.1:" + std::to_string(closed.port()) + "/ca.der"
                                    : url(GetParam().file));
    EXPECT_NE(log().find(GetParam().line), std::string::npos) << log();
    ASSERT_TRUE(failure_);
    EXPECT_NE(*failure_, "never told");
    // After a failure the local CA folder may exist, as long as it holds nothing.
    EXPECT_FALSE(fs::exists(root_ / "usr/local/share/ca-certificates") &&
                 !fs::is_empty(root_ / "usr/local/share/ca-certificates"));
    EXPECT_FALSE(trusted());
}

INSTANTIATE_TEST_SUITE_P(Failures, CertificateFailureTest,
                         ::testing::Values(FailureCase{"Unreachable", "", "Failed to retrieve cert"},
                                           FailureCase{"Empty", "empty.der", "Certificate contained no data"},
                                           FailureCase{"NotACertificate", "page.der",
                                                       "Failed to create cert"},
                                           FailureCase{"NotFound", "missing.der", "Failed to create cert"}),
                         [](const auto& info) { return info.param.name; });

// The second run finds the root already trusted: the log gains "Failed to add cert", yet the
// callback still receives nullopt.
TEST_F(DownloadCertManagerTest, TrustsTheCertificateOnceAndReportsTheSecondRun) {
    EXPECT_FALSE(trusted());
    install(url("ca.der"));
    EXPECT_TRUE(trusted()) << log();
    EXPECT_EQ(failure_, std::nullopt);
    EXPECT_NE(log().find("Install Cert Requesting from " + url("ca.der")), std::string::npos);
    // The first, successful run must leave no line containing "Failed".
    EXPECT_EQ(log().find("Failed"), std::string::npos) << log();
    install(url("ca.der"));
    EXPECT_NE(log().find("Failed to add cert"), std::string::npos) << log();
    EXPECT_EQ(failure_, std::nullopt);  // trusted already: not a failed install
    EXPECT_TRUE(trusted());
}

}  // namespace
