/*
 * Posts JSON-RPC bodies to the device server and decodes the replies, as a registration result for
 * accountAddDevice and as a device configuration for every other method. Each post builds an https
 * URL from the configured host and port, sends through an HTTP client shared unless the options
 * supply one, and handles every reply on one serial queue. When no URL can be made, the caller
 * still gets a completion with nothing in it, on that same queue.
 */
#include "app/server/Networking.hpp"

#include "app/Logger/StandardOutput.hpp"
#include "model/JSONCoder.hpp"
#include "platform/NoDestructor.hpp"

namespace kiv {
namespace {

// Replies are handled here, one at a time, whatever queue the caller waits on.
const platform::DispatchQueuePtr& deliveryQueue() {
    // NoDestructor keeps the queue alive through program exit, and the function-local static
    // creates it once, on first use.
    static platform::NoDestructor<platform::DispatchQueuePtr> queue(
        platform::makeSerialQueue("Networking.queue"));
    return *queue;
}

}  // namespace

platform::HTTPClientPtr deviceServerHTTPClient() {
    // Transports whose options give no client all share this one.
    static platform::NoDestructor<platform::HTTPClientPtr> client(platform::makeHTTPClient());
    return *client;
}

Networking::Networking(platform::URL rpcURL, bool allowWeakKey, NetworkingOptions options,
                       Injected<KIVLogger> logger)
    : rpcURL_(std::move(rpcURL)),
      allowWeakKey_(allowWeakKey),
      client_(options.client ? std::move(options.client) : deviceServerHTTPClient()),
      timeLimit_(options.timeLimit),
      _logger(std::move(logger)) {}

// The base URL's scheme is discarded: the result is always https. It keeps the base host, uses the
// base port or kDefaultPort when the base has none, and uses an empty path when none is given.
std::optional<platform::URL> Networking::url(const platform::URL& base,
                                             std::optional<std::string_view> path) {
    return platform::URL::make("https", base.host(), base.port().value_or(kDefaultPort), path.value_or(""));
}

void Networking::log(const std::string& message) const { _logger->log(message, model::LogLevel::production); }

void Networking::post(std::string body, ServerMethods method, std::string_view path, Completion completion) {
    const auto target = url(rpcURL_, path);
    if (target) log("configuring device with url " + target->text());
    // The body is logged only when it is valid UTF-8, and the same rule applies to replies.
    if (model::isValidUTF8(body)) {
        log("Calling server with " + body + " for server call " + std::string(caseName(method)));
    }
    if (!target) {
        // Nothing is sent; the caller still gets its one completion, as a missing reply.
        deliveryQueue()->async(
            [completion = std::move(completion)] { completion(std::nullopt, std::nullopt, std::nullopt); });
        return;
    }
    platform::HTTPRequest request;
    request.method = platform::HTTPRequest::Method::post;
    request.url = target->text();
    request.headers = {{"Content-Type", "application/json-rpc"},
                       {"Accept", "application/json; charset=utf-8"}};
    request.body = std::move(body);
    request.timeout = timeLimit_;
    // Allowing a weak key turns off verification of the server's certificate.
    request.verifyPeer = !allowWeakKey_;
    // The handler runs on the delivery queue and keeps this transport alive through
    // shared_from_this until the reply has been decoded.
    client_->send(std::move(request), deliveryQueue(),
                  [self = shared_from_this(), method,
                   completion = std::move(completion)](platform::HTTPResult result) mutable {
                      Outcome outcome = self->handleReply(std::move(result), method);
                      // A transport its owner has let go of ends here, before its caller hears back:
                      // whoever waits for this completion (a caller about to exit, say) then also
                      // waits for the transport's HTTP client, its thread and that thread's TLS
                      // state to be gone, instead of racing their teardown on this queue.
                      self.reset();
                      completion(std::move(outcome.reply), std::move(outcome.error),
                                 std::move(outcome.deviceError));
                  });
}

// A transport error, or a result that has neither error nor response, becomes an error outcome;
// the latter gets a synthesized transportFailure "no reply". A body that fails to decode yields an
// outcome with no reply and no error.
Networking::Outcome Networking::handleReply(platform::HTTPResult result, ServerMethods method) const {
    const std::string call(caseName(method));
    if (result.error || !result.response) {
        platform::HTTPError error =
            result.error.value_or(platform::HTTPError{platform::HTTPErrorCode::transportFailure, "no reply"});
        log("Network call error " + error.message + " for server call " + call);
        return Outcome{std::nullopt, std::move(error), std::nullopt};
    }
    const std::string& data = result.response->body;
    if (model::isValidUTF8(data)) log("resultStr in postDeviceAPI " + data + " for server call " + call);
    Outcome outcome;
    // Only accountAddDevice is decoded as a registration result; any other method is decoded as a
    // configuration.
    if (method == ServerMethods::accountAddDevice) {
        if (auto decoded = decodeRegistrationReply(data)) outcome.reply = std::move(*decoded);
    } else if (auto decoded = decodeConfigurationReply(data)) {
        if (decoded->error) {
            log("Network call error message " + decoded->error->message + " for server call " + call);
            outcome.deviceError = decoded->error;
        }
        outcome.reply = std::move(*decoded);
    }
    return outcome;
}

// A decoding failure is printed to standard output only, not logged.
std::optional<model::MainConfiguration> Networking::decodeRegistrationReply(std::string_view data) {
    auto decoded = model::JSONDecoder{}.decode<model::MainConfiguration>(data);
    if (!decoded) {
        printLine("error in converting the DeviceResult from data: " + decoded.error().description());
        return std::nullopt;
    }
    return std::move(*decoded);
}

// A decoding failure is logged and printed, and the raw body is echoed only when it is valid
// UTF-8.
std::optional<model::DeviceConfiguration> Networking::decodeConfigurationReply(std::string_view data) const {
    auto decoded = model::JSONDecoder{}.decode<model::DeviceConfiguration>(data);
    if (!decoded) {
        log("error in converting the DeviceResult from data: " + decoded.error().description());
        printLine("original device result is " +
                  (model::isValidUTF8(data) ? std::string(data) : std::string()));
        return std::nullopt;
    }
    return std::move(*decoded);
}

}  // namespace kiv
