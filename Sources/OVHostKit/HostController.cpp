#include "OVHostKit/HostController.hpp"

#include <cstdio>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "OVHostKit/ScreenSource.hpp"
#include "OVHostKit/XTestInjector.hpp"

namespace ov {

namespace {

void printLine(const std::string& line) {
    std::string whole = line + "\n";
    std::fwrite(whole.data(), 1, whole.size(), stdout);
    std::fflush(stdout);
}

// Runs the work on a thread of its own that the process joins when it exits, so that what the
// work lets go is gone before the process ends. For the rare release off the service's queue.
void lateRelease(std::function<void()> work) {
    struct Threads {
        std::mutex lock;
        std::vector<std::thread> threads;
        ~Threads() {
            std::lock_guard guard(lock);
            for (auto& thread : threads) thread.join();
        }
    };
    static Threads reaper;
    std::lock_guard guard(reaper.lock);
    reaper.threads.emplace_back(std::move(work));
}

} // namespace

// Configuration helpers ---------------------------------------------------------------------------

std::string HostController::statsLine(std::int64_t frames, std::int64_t bytes, const Summary& encodeMs,
                                      std::int64_t busyDrops, std::int64_t resent, std::int64_t refines) {
    const double seconds = static_cast<double>(statsIntervalNs) / 1e9;
    const std::string encode = encodeMs.format("ms");
    // Sized by a first pass, like the summary itself: a line is never cut.
    auto print = [&](char* out, std::size_t size) {
        return std::snprintf(out, size, "host  %4.1f fps  %5.1f Mbps  encode %s  busy-drops %lld  resent %lld  sharpen %lld",
                             static_cast<double>(frames) / seconds, static_cast<double>(bytes) * 8 / seconds / 1'000'000,
                             encode.c_str(), static_cast<long long>(busyDrops), static_cast<long long>(resent),
                             static_cast<long long>(refines));
    };
    std::string line(static_cast<std::size_t>(print(nullptr, 0)), '\0');
    print(line.data(), line.size() + 1);
    return line;
}

std::string HostController::describe(const Status& status) {
    struct Describe {
        std::string operator()(const Offline& s) const { return "offline(\"" + s.reason + "\")"; }
        std::string operator()(const InSession& s) const { return "session(\"" + s.path + "\")"; }
        std::string operator()(const Online&) const { return "online"; }
    };
    return std::visit(Describe{}, status);
}

// Creation ------------------------------------------------------------------------------------------

std::shared_ptr<HostController> HostController::make(Config config) {
    HostIdentity identity = HostIdentity::loadOrCreate(config.identityURL);
    std::shared_ptr<HostController> controller(new HostController(std::move(config), std::move(identity)));
    std::weak_ptr<HostController> weak = controller;

    // Always beside the default host key, also when the key file named is another one.
    controller->access_ = std::make_shared<AccessList>(AccessList::defaultURL(), [weak](const std::string& line) {
        if (auto self = weak.lock()) self->log(line);
        else printLine(line);
    });

    try {
        controller->socket_ = std::make_shared<UDPSocket>(controller->config_.port);
    } catch (const SocketError&) {
        controller->socket_ = std::make_shared<UDPSocket>(0);
    }

    // The injector of the main display, when there is an X display to replay input on.
    if (XTestInjector::checkPermission()) controller->injector_ = std::make_unique<XTestInjector>();

    controller->service_ = HostService::make(controller->socket_, controller->identity_, controller->config_.backend,
                                             controller->config_.pin);
    controller->wireService();
    // The front end's reference is a handle of its own: when its last copy goes, the controller
    // ends there and then, so that none of its threads calls the front end's callbacks after the
    // front end let go. What the controller's own work holds (weakly, for the length of one
    // callback) keeps only the object alive, never the work.
    HostController* raw = controller.get();
    return std::shared_ptr<HostController>(raw, [inner = std::move(controller)](HostController* self) mutable {
        // Let go in a callback from one of its tasks, which holds the controller by address and
        // goes on when the callback returns: ended on another thread, which waits for that task.
        if (self->pipeline_ && self->pipeline_->onTask()) lateRelease([inner = std::move(inner)] { inner->end(); });
        else inner->end();
        inner.reset();
    });
}

HostController::HostController(Config config, HostIdentity identity)
    : config_(std::move(config)), identity_(std::move(identity)), allowInput_(config_.allowInput) {}

HostController::~HostController() {
    end();
    statsTimer_.cancel();
    if (pipeline_) pipeline_->stopRefining();
    // They hold the service by reference: gone before it.
    desktop_.reset();
    pipeline_.reset();
    if (!service_) return;
    // Released from one of the service's own callbacks: its queue cannot be stopped from its own
    // work, so another thread waits for that work to end and lets the service go there.
    if (service_->queue().isCurrent()) lateRelease([service = std::move(service_)] { service->stop(); });
    else service_->stop();
}

void HostController::wireService() {
    std::weak_ptr<HostController> weak = weak_from_this();
    HostService& service = *service_;

    service.log = [weak](const std::string& line) {
        if (auto self = weak.lock()) self->log(line);
    };
    service.onActivated = [weak](std::uint8_t codecs) {
        if (auto self = weak.lock()) self->sessionStarted(codecs);
    };
    service.onDeactivated = [weak] {
        if (auto self = weak.lock()) self->sessionEnded();
    };
    service.onOnline = [weak](bool online, const std::string& detail) {
        if (auto self = weak.lock()) self->signalingChanged(online, detail);
    };
    service.onKeyframeRequest = [weak] {
        if (auto self = weak.lock()) self->pipeline_->keyframeNow();
    };
    service.access = access_;
    service.maxWatchers = config_.maxWatchers;
    service.onlyLocalNetwork = config_.onlyLocalNetwork;
    service.onWatchersChanged = [weak](std::int64_t count) {
        auto self = weak.lock();
        if (self && self->onWatchers) self->onWatchers(count);
    };
    // Keys and buttons the controller still held are let go before anybody else takes control.
    service.onControlEnded = [weak] {
        auto self = weak.lock();
        if (!self) return;
        if (self->injector_) self->injector_->releaseAll();
        self->desktop_->controlEnded();
    };
    service.onInput = [weak](const InputEvent& event) {
        auto self = weak.lock();
        if (!self) return;
        if (self->onInputEvent) self->onInputEvent(event);
        if (self->inputAllowed() && self->injector_) self->injector_->inject(event);
    };
    // The knock, display and window choice, power, unlock, the virtual screen and the window list
    // belong to the capture pipelines and the desktop, which are wired here.
    wirePipelines();
    wireDesktop();
}

void HostController::wirePipelines() {
    // The pipeline and its work hold the controller by address: every callback of theirs runs
    // while the pipeline's own weak pointer, which keeps the controller alive, is held, or in a
    // task, which end() waits for.
    CapturePipeline::Owner owner;
    owner.log = [this](const std::string& line) { log(line); };
    owner.captureFailed = [this](const std::string& reason) { report(Offline{reason}); };
    owner.sessionNote = [this](const std::string& note) {
        if (sessionPath_) report(InSession{*sessionPath_, note});
    };
    owner.sharedWindow = [this] { return desktop_->sharedWindow(); };
    owner.makeSource = [this]() -> std::shared_ptr<FrameSource> { return makeSource ? makeSource() : nullptr; };
    owner.hardwareHEVC = [this] { return hasHardwareHEVC ? hasHardwareHEVC() : probeHardwareHEVC(); };
    pipeline_ = std::make_unique<CapturePipeline>(config_, std::move(owner), service_, injector_.get());
    // Shares the controller's ownership: work of the pipeline that holds it keeps the controller.
    pipeline_->setSelf(std::shared_ptr<CapturePipeline>(shared_from_this(), pipeline_.get()));
    std::weak_ptr<HostController> weak = weak_from_this();
    service_->onKnock = [weak] {
        if (auto self = weak.lock()) self->pipeline_->prepare(true);
    };
}

void HostController::wireDesktop() {
    // The desktop and its work hold the controller by address: every callback of theirs runs while
    // the desktop's own weak pointer, which keeps the controller alive, is held.
    HostDesktop::Owner owner;
    owner.log = [this](const std::string& line) { log(line); };
    owner.inputAllowed = [this] { return inputAllowed(); };
    owner.lockWhenSessionEnds = [this] { return lockWhenSessionEnds(); };
    owner.fileReceived = [this](const std::filesystem::path& file) {
        if (onFileReceived) onFileReceived(file);
    };
    owner.chooseDisplay = [this](std::uint32_t displayID, std::uint32_t mainID) {
        return pipeline_->chooseDisplay(displayID, mainID);
    };
    owner.shownDisplay = [this](std::uint32_t mainID) { return pipeline_->shownDisplay(mainID); };
    owner.forgetDisplay = [this] { pipeline_->forgetDisplay(); };
    owner.restartCapture = [this] { pipeline_->restartCapture(); };
    HostDesktop::Settings settings{config_.shareClipboard, config_.downloadsDirectory,
                                   std::holds_alternative<Synthetic>(config_.source)};
    desktop_ = std::make_unique<HostDesktop>(std::move(settings), std::move(owner), service_, injector_.get());
    // Shares the controller's ownership: work of the desktop that holds it keeps the controller.
    std::shared_ptr<HostDesktop> self(shared_from_this(), desktop_.get());
    desktop_->setSelf(self);
    service_->requests = self;
}

// Lifecycle -----------------------------------------------------------------------------------------

void HostController::start() {
    if (started_) return;
    started_ = true;
    std::weak_ptr<HostController> weak = weak_from_this();

    service_->start();
    if (config_.port != 0 && port() != config_.port)
        log("UDP port " + std::to_string(config_.port) + " is taken: using port " + std::to_string(port()) + " instead");
    pipeline_->prepare(false);

    if (config_.mapPort && config_.backend) {
        auto mapper = std::make_unique<PortMapper>(port(), portMappingLeaseSeconds);
        mapper->log = [weak](const std::string& line) {
            if (auto self = weak.lock()) self->log(line);
        };
        // Offered first to viewers that connect through the signaling service.
        mapper->onChange = [weak](std::optional<PortMapper::Mapping> mapping) {
            if (auto self = weak.lock())
                self->service_->setMappedEndpoint(mapping ? std::optional<Endpoint>(mapping->external) : std::nullopt);
        };
        mapper->start();
        std::lock_guard guard(lock_);
        portMapper_ = std::move(mapper);
    }

    if (!config_.backend) report(Offline{"LAN only"});
    desktop_->start();

    statsTimer_ = statsQueue_.every(
        statsIntervalNs,
        [weak] {
            if (auto self = weak.lock()) self->reportStats();
        },
        statsIntervalNs);

    pipeline_->startRefining();
}

void HostController::end() {
    // First, while everything the tasks use is still whole: a capture start or warm-up under way
    // finishes without installing or reporting anything, and nothing is logged or reported after.
    if (pipeline_) pipeline_->stopTasks();
    // The queues whose work calls back, each after the work it runs now (from a queue's own work
    // that queue ends once the work returns). The service's goes first: its callbacks hand work to
    // the others.
    if (service_) service_->stop();
    if (desktop_) desktop_->stop();
    statsQueue_.stop();
    // Then the refine queue and the running capture, whose pictures reach the pipeline by address.
    if (pipeline_) pipeline_->end();
}

void HostController::shutdown() {
    service_->disconnect(ByeReason::byUser);
    // The goodbyes go out on the service's queue; wait for them before the mapping goes, so that
    // a viewer on the mapped port still hears them.
    try {
        service_->queue().sync([] {});
    } catch (const QueueStopped&) {
    }
    std::unique_ptr<PortMapper> mapper;
    {
        std::lock_guard guard(lock_);
        mapper = std::move(portMapper_);
    }
    if (mapper) mapper->stop();
}

void HostController::disconnect() { service_->disconnect(ByeReason::byUser); }

bool HostController::hasPortMapper() const {
    std::lock_guard guard(lock_);
    return portMapper_ != nullptr;
}

// Setters ---------------------------------------------------------------------------------------------

void HostController::setPin(std::string pin) {
    {
        std::lock_guard guard(lock_);
        config_.pin = pin;
    }
    service_->setPin(std::move(pin));
}

std::string HostController::pin() const {
    std::lock_guard guard(lock_);
    return config_.pin;
}

bool HostController::inputAllowed() const {
    std::lock_guard guard(lock_);
    return allowInput_;
}

void HostController::setInputAllowed(bool allowed) {
    std::lock_guard guard(lock_);
    allowInput_ = allowed;
}

std::int64_t HostController::maxWatchers() const {
    std::lock_guard guard(lock_);
    return config_.maxWatchers;
}

void HostController::setMaxWatchers(std::int64_t count) {
    {
        std::lock_guard guard(lock_);
        config_.maxWatchers = count;
    }
    service_->onQueue([service = std::weak_ptr<HostService>(service_), count] {
        if (auto s = service.lock()) s->maxWatchers = count;
    });
}

bool HostController::onlyLocalNetwork() const {
    std::lock_guard guard(lock_);
    return config_.onlyLocalNetwork;
}

void HostController::setOnlyLocalNetwork(bool only) {
    {
        std::lock_guard guard(lock_);
        config_.onlyLocalNetwork = only;
    }
    service_->onQueue([service = std::weak_ptr<HostService>(service_), only] {
        if (auto s = service.lock()) s->onlyLocalNetwork = only;
    });
}

bool HostController::lockWhenSessionEnds() const {
    std::lock_guard guard(lock_);
    return config_.lockWhenSessionEnds;
}

void HostController::setLockWhenSessionEnds(bool lock) {
    std::lock_guard guard(lock_);
    config_.lockWhenSessionEnds = lock;
}

HostController::Config HostController::config() const {
    std::lock_guard guard(lock_);
    return config_;
}

// Statistics --------------------------------------------------------------------------------------------

void HostController::reportStats() {
    const CapturePipeline::Sent sent = pipeline_->takeSent();
    if (!service_->active() || !sent.encoder) return;
    const Summary encode = pipeline_->takeEncodeMs();
    const std::int64_t refines = pipeline_->takeRefines();
    if (!onStats) return;
    const std::int64_t busyDrops = sent.encoder->takeDroppedBusy();
    const std::int64_t resent = service_->takeRetransmitted();
    onStats(statsLine(sent.frames, sent.bytes, encode, busyDrops, resent, refines));
}

// Status ----------------------------------------------------------------------------------------------------

void HostController::log(const std::string& line) const {
    if (pipeline_ && pipeline_->stopping()) return;
    if (onLog) onLog(line);
    else printLine(line);
}

void HostController::report(const Status& status) const {
    if (pipeline_ && pipeline_->stopping()) return;
    if (onStatus) onStatus(status);
}

void HostController::signalingChanged(bool online, const std::string& detail) {
    online_ = online;
    if (sessionPath_) return;
    if (online) report(Online{});
    else report(Offline{offlineReason(detail)});
}

std::string HostController::offlineReason(const std::string& detail) const {
    // The built-in service is a name under the reserved "example" domain: no service ships with
    // this build, and what its lookup failed with says nothing to the user.
    if (config_.backend) {
        if (const auto* service = std::get_if<CloudflareBackend>(&config_.backend->cases())) {
            const std::string host(service->url.host());
            if (host == "example" || host.ends_with(".example"))
                return "the signaling server cannot be reached (" + host +
                       " is a placeholder: name a server with --server or ORVANE_SERVER)";
        }
    }
    return detail;
}

void HostController::sessionStarted(std::uint8_t codecs) {
    pipeline_->sessionStarted();
    const auto& path = service_->activePath();
    sessionPath_ = path ? path->description() : "?";
    report(InSession{*sessionPath_});
    desktop_->sessionStarted();
    // The viewer learns which displays it may pick from, and which one it sees.
    if (std::holds_alternative<Screen>(config_.source)) {
        const std::uint32_t mainID = ScreenSource::mainDisplayID().value_or(0);
        const std::uint32_t current = pipeline_->shownDisplay(mainID);
        service_->sendToClient(Packet::Displays{current, displays()});
    }
    pipeline_->startStreaming(codecs);
}

void HostController::sessionEnded() {
    desktop_->sessionEnded();
    pipeline_->stopCapture();
    pipeline_->prepare(false);
    sessionPath_.reset();
    if (!config_.backend) report(Offline{"LAN only"});
    else if (online_) report(Online{});
    else report(Offline{"reconnecting"});
}

bool HostController::inputPermission(const std::string& display) { return XTestInjector::checkPermission(display); }

} // namespace ov
