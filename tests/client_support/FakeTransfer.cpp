/*
 * Plays a library transfer for tests: a call is noted, may throw a scripted failure, and otherwise
 * answers from scripted text, while start() plays back a scripted run on a second thread. What the
 * test sets and the calls change is kept in a Shared block that the run thread co-owns, so that
 * thread can outlast the fake. The run copies its script and ending from the block once it is let
 * go, and its notifications reach the subscribed handlers through one signal. Results, failures,
 * script and ending must be set before the call or run that uses them.
 */
#include "tests/client_support/FakeTransfer.h"

#include <atomic>
#include <future>
#include <sstream>

#include "sdk/ValidationException.h"

namespace client_test {

using Plx::TransferNotificationType;

// `mutex` guards the plain fields; `state` is atomic because start, cancel, getState and the run
// also read it without that lock. Where both locks are needed, `raising` is taken first and
// `mutex` inside it, as raiseState() and settle() do through transferId(). The reverse order could
// deadlock.
struct FakeTransfer::Shared {
  mutable std::mutex mutex;
  // One condition serves three waits: the held run, a cancel waiting for the run thread, and
  // waitForCompletion(). Changes are therefore announced with notify_all; notify_one could wake a
  // waiter whose condition is still false and leave the right one asleep.
  std::condition_variable changed;
  std::vector<Call> calls;
  std::map<std::string, std::string> results;
  std::map<std::string, std::exception_ptr> failures;
  Plx::TransferStatistics statistics;
  std::vector<std::shared_ptr<Plx::TransferNotification>> script;
  RunEnding ending;
  bool hold = false;
  bool runBegun = false;  // start() was called
  bool threadBegun = false;  // the run thread is past its hold and has looked at the state
  // Set in start() before the thread exists and cleared by endRun(), so a waitForCompletion()
  // right after start() cannot return too early.
  bool runActive = false;
  bool cancelRequested = false;
  std::atomic<int> state{Plx::IDLE};
  // Taken around each change of the state and its notification (never while `mutex` is held), so
  // the notifications come in the order of the changes.
  std::mutex raising;
  std::thread::id runThreadId;
  Plx::FileCompareFunction compare;
  Plx::FileFilterFunction filter;
  std::map<int, std::size_t> handlerCounts;
  // Last, so that it goes first: deliveries still queued run while everything above exists.
  Plx::NotificationSignal signal;

  Shared() {
    // Key 0 carries drain markers through the same delivery queue.
    signal.subscribe<std::shared_ptr<std::promise<void>>>(
        Plx::TRANSFER_NOTIFICATION_NONE, [](const std::shared_ptr<std::promise<void>>& done) { done->set_value(); });
  }

  // Reads the scripted id without adding a Call, so the notifications built here carry the id that
  // getTransferId() answers. It takes `mutex`, which is not recursive: a caller must not hold it.
  std::string transferId() const {
    std::lock_guard<std::mutex> lock(mutex);
    auto found = results.find("getTransferId");
    return found == results.end() ? "fake-transfer" : found->second;
  }

  // Handlers are subscribed with the pointer type of their kind, so the base pointer is cast to
  // that type before the emit. The casts are unchecked: kind() must tell the real class, and `n`
  // must not be null. Other kinds are dropped. A state notification sent directly through here
  // reaches the handlers but leaves `state` as it was.
  void deliver(const std::shared_ptr<Plx::TransferNotification>& n) {
    switch (n->kind()) {
      case Plx::TRANSFER_NOTIFICATION_EVENT:
        signal.emit(Plx::TRANSFER_NOTIFICATION_EVENT, std::static_pointer_cast<Plx::TransferEvent>(n));
        break;
      case Plx::TRANSFER_NOTIFICATION_PROGRESS:
        signal.emit(Plx::TRANSFER_NOTIFICATION_PROGRESS, std::static_pointer_cast<Plx::TransferProgress>(n));
        break;
      case Plx::TRANSFER_NOTIFICATION_STATE:
        signal.emit(Plx::TRANSFER_NOTIFICATION_STATE, std::static_pointer_cast<Plx::TransferStateEvent>(n));
        break;
      case Plx::TRANSFER_NOTIFICATION_ERROR:
        signal.emit(Plx::TRANSFER_NOTIFICATION_ERROR, std::static_pointer_cast<Plx::TransferError>(n));
        break;
      default:
        break;
    }
  }

  // Sets the state without looking at the old one; settle() is the guarded form. The store comes
  // before the delivery, so a handler that calls getState() finds this state or a later one.
  void raiseState(int next) {
    std::lock_guard<std::mutex> lock(raising);
    state.store(next);
    deliver(makeState(next, transferId()));
  }

  // Moves to `next` and raises it unless the state is final (FAILED, CANCELED, COMPLETED) already,
  // as the library's cancel never moves a transfer out of its end; false when it was final.
  bool settle(int next) {
    std::lock_guard<std::mutex> lock(raising);
    // Test and store happen under one hold of `raising`. A final state raised by the run at the
    // same moment therefore comes either wholly before, and this returns false, or wholly after.
    if (state.load() >= Plx::FAILED) return false;
    state.store(next);
    deliver(makeState(next, transferId()));
    return true;
  }

  // Both ways out of run() pass through here; leaving without it would keep waitForCompletion()
  // blocked for good.
  void endRun() {
    std::lock_guard<std::mutex> lock(mutex);
    runActive = false;
    changed.notify_all();
  }

  // The run thread: the library's end-of-run rule.
  static void run(const std::shared_ptr<Shared>& self) {
    std::vector<std::shared_ptr<Plx::TransferNotification>> script;
    RunEnding ending;
    bool endedBefore = false;
    {
      std::unique_lock<std::mutex> lock(self->mutex);
      self->runThreadId = std::this_thread::get_id();
      // The wait gives up the mutex, so a test can still change the script and the ending while
      // the run is held; they are copied after the hold opens. A cancel() of a held run waits too,
      // until another thread calls releaseRun().
      self->changed.wait(lock, [&] { return !self->hold; });
      script = self->script;
      ending = self->ending;
      // Looked at under the lock that cancel() waits on: a cancel of a started transfer lands after it.
      endedBefore = self->state.load() >= Plx::CANCELING;
      self->threadBegun = true;
      self->changed.notify_all();
    }
    // Example: cancel() on an idle fake sets CANCELED, and a start() after it still begins this
    // thread, which finds the final state, delivers nothing and marks the run as ended.
    if (endedBefore) {
      self->endRun();
      return;
    }
    auto cancelled = [&] {
      std::lock_guard<std::mutex> lock(self->mutex);
      return self->cancelRequested;
    };
    for (const auto& n : script) {
      // Checked before each notification, so a cancel takes effect between two of them: if it
      // arrives while the second of five is being queued, the last three are not delivered.
      if (cancelled()) break;
      self->deliver(n);
    }
    // Read once, so that the final state and the closing event agree even if a cancel arrives
    // between them.
    const bool wasCancelled = cancelled();
    const int final = wasCancelled ? Plx::CANCELED : ending.state;
    // Raised only on a change: with a scripted ending state of STARTED, which the run is already
    // in, no second STARTED goes out.
    if (self->state.load() != final) self->raiseState(final);
    // A cancelled run reports "CANCELLED" as message and status but keeps the scripted
    // transferSize and destination. With post = false the event is left out in both cases.
    if (ending.post) {
      self->deliver(makeEvent(Plx::POST_TRANSFER_EVENT, wasCancelled ? "CANCELLED" : ending.status,
                              {{"status", wasCancelled ? "CANCELLED" : ending.status},
                               {"transferSize", ending.transferSize},
                               {"destination", ending.destination}},
                              self->transferId()));
    }
    self->endRun();
  }
};

namespace {

// Puts a line break between items, the form that lines() takes apart: "a" and "b" become two
// lines, and an empty list gives empty text.
std::string join(const std::vector<std::string>& items) {
  std::string text;
  for (const std::string& item : items) text += (text.empty() ? "" : "\n") + item;
  return text;
}

// Empty text gives no items and a final line break adds none, but an empty line in the middle
// gives an empty item.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> items;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) items.push_back(line);
  return items;
}

std::string flag(bool on) { return on ? "true" : "false"; }

}  // namespace

FakeTransfer::FakeTransfer() : shared_(std::make_shared<Shared>()) {}

FakeTransfer::~FakeTransfer() {
  // On the run thread a join would wait for itself, and on the delivery thread drain() would. The
  // run thread is detached instead, because destroying a std::thread that is still joinable ends
  // the program.
  const bool ownThread = shared_->signal.is_delivery_thread() ||
                         (runThread_.joinable() && runThread_.get_id() == std::this_thread::get_id());
  if (ownThread) {
    if (runThread_.joinable()) runThread_.detach();
    return;  // the threads hold the shared state until they are done
  }
  // The join comes first: after it the run can queue nothing more, so the marker from drain()
  // stands behind its last notification. A held run must be released before the fake is let go, or
  // this join does not return.
  if (runThread_.joinable()) runThread_.join();
  drain();
}

std::vector<Call> FakeTransfer::calls() const {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  return shared_->calls;
}

int FakeTransfer::callCount(const std::string& operation) const {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  int count = 0;
  for (const Call& call : shared_->calls) count += call.operation == operation ? 1 : 0;
  return count;
}

void FakeTransfer::clearCalls() {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  shared_->calls.clear();
}

// A repeated call replaces the earlier text. The name is not checked: a text for "getState", for
// example, has no effect, because getState() answers the real state.
void FakeTransfer::setResult(const std::string& operation, const std::string& value) {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  shared_->results[operation] = value;
}

// One failure is pending per operation, and setting another before it is thrown replaces it.
// record() takes the entry out as it throws, so it hits one call.
void FakeTransfer::failNext(const std::string& operation, std::exception_ptr failure) {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  shared_->failures[operation] = std::move(failure);
}

void FakeTransfer::setStatistics(const Plx::TransferStatistics& statistics) {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  shared_->statistics = statistics;
}

void FakeTransfer::setRunScript(std::vector<std::shared_ptr<Plx::TransferNotification>> notifications) {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  shared_->script = std::move(notifications);
}

void FakeTransfer::setRunEnding(const RunEnding& ending) {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  shared_->ending = ending;
}

// Call it before start(): the run looks at the flag at its beginning, and a run past that point is
// not stopped by it.
void FakeTransfer::holdRun() {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  shared_->hold = true;
}

void FakeTransfer::releaseRun() {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  shared_->hold = false;
  shared_->changed.notify_all();
}

void FakeTransfer::deliver(const std::shared_ptr<Plx::TransferNotification>& notification) {
  shared_->deliver(notification);
}

void FakeTransfer::drain() {
  // Shared, because the delivery thread may still be inside set_value() when the wait below
  // returns and this function's own pointer goes.
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  shared_->signal.emit(Plx::TRANSFER_NOTIFICATION_NONE, done);
  finished.wait();
}

bool FakeTransfer::isDeliveryThread() const { return shared_->signal.is_delivery_thread(); }

Plx::FileCompareFunction FakeTransfer::compareCallback() const {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  return shared_->compare;
}

Plx::FileFilterFunction FakeTransfer::filterCallback() const {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  return shared_->filter;
}

std::size_t FakeTransfer::handlerCount(TransferNotificationType kind) const {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  auto found = shared_->handlerCounts.find(kind);
  return found == shared_->handlerCounts.end() ? 0 : found->second;
}

void FakeTransfer::record(const std::string& operation, const std::string& arguments) {
  std::exception_ptr failure;
  {
    // The call is stored before the failure is looked up, so a call that throws still shows in
    // calls(). The lock ends with this block, since callers go on to result() or take the mutex
    // themselves. A null failure is removed without a throw.
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->calls.push_back(Call{operation, arguments});
    auto found = shared_->failures.find(operation);
    if (found != shared_->failures.end()) {
      failure = found->second;
      shared_->failures.erase(found);
    }
  }
  if (failure) std::rethrow_exception(failure);
}

// The fallback stands in only when nothing is scripted. A scripted empty text is returned as it
// is, and a numeric getter would then throw from its conversion.
std::string FakeTransfer::result(const std::string& operation, const std::string& fallback) const {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  auto found = shared_->results.find(operation);
  return found == shared_->results.end() ? fallback : found->second;
}

// `#name` turns the method's name into the operation text, so getUser is recorded, failed and
// answered under "getUser". A setter leaves nothing but its Call: after setUser("a"), getUser()
// still answers its own scripted text, empty by default.
#define FAKE_TEXT_GETTER(name)       \
  std::string FakeTransfer::name() { \
    record(#name);                   \
    return result(#name);            \
  }
#define FAKE_TEXT_SETTER(name, arg) \
  void FakeTransfer::name(const std::string& arg) { record(#name, arg); }

FAKE_TEXT_GETTER(getVersion)
FAKE_TEXT_SETTER(setFileCryptConfig, config)
FAKE_TEXT_GETTER(getFileCryptConfig)
FAKE_TEXT_GETTER(getCaCertificate)
FAKE_TEXT_SETTER(setCaCertificate, pem)
FAKE_TEXT_GETTER(getUser)
FAKE_TEXT_SETTER(setUser, user)
FAKE_TEXT_GETTER(getPassword)
FAKE_TEXT_SETTER(setPassword, password)
FAKE_TEXT_SETTER(setServer, host)
FAKE_TEXT_SETTER(addFile, file)
FAKE_TEXT_SETTER(removeFile, file)
FAKE_TEXT_GETTER(getServiceData)
FAKE_TEXT_GETTER(getStorageConfig)
FAKE_TEXT_SETTER(setServiceData, data)
FAKE_TEXT_SETTER(setStorageConfig, config)
FAKE_TEXT_SETTER(setLogFilePrefix, prefix)
FAKE_TEXT_GETTER(getLogFileName)
FAKE_TEXT_GETTER(getLogPath)
FAKE_TEXT_SETTER(setStripTargetPrefix, prefix)
FAKE_TEXT_SETTER(setSubfolder, subfolder)
FAKE_TEXT_SETTER(setTargetFileName, name)
FAKE_TEXT_GETTER(getHttpProxy)

#undef FAKE_TEXT_GETTER
#undef FAKE_TEXT_SETTER

std::string FakeTransfer::getTransferId() {
  record("getTransferId");
  // Uses transferId() rather than result(), so an unscripted id is the same one the notifications
  // carry.
  return shared_->transferId();
}

void FakeTransfer::addServer(const Plx::Server& server) { record("addServer", server.getHost()); }
void FakeTransfer::setServers(const std::vector<std::string>& hosts) { record("setServers", join(hosts)); }
void FakeTransfer::clearServers() { record("clearServers"); }

std::vector<Plx::Server> FakeTransfer::getServers() {
  record("getServers");
  std::vector<Plx::Server> servers;
  for (const std::string& host : lines(result("getServers"))) {
    servers.emplace_back();
    servers.back().setHost(host);
  }
  return servers;
}

std::vector<std::string> FakeTransfer::getFiles() {
  record("getFiles");
  return lines(result("getFiles"));
}

void FakeTransfer::setFiles(const std::vector<std::string>& files) { record("setFiles", join(files)); }
void FakeTransfer::setMaxRestarts(int restarts) { record("setMaxRestarts", std::to_string(restarts)); }

int FakeTransfer::getMaxRestarts() {
  record("getMaxRestarts");
  // Text that does not start with a number makes std::stoi throw std::invalid_argument, and a
  // number too large for int gives std::out_of_range.
  return std::stoi(result("getMaxRestarts", "0"));
}

void FakeTransfer::setBandwidthThrottle(uint64_t bits) { record("setBandwidthThrottle", std::to_string(bits)); }

uint64_t FakeTransfer::getBandwidthThrottle() {
  record("getBandwidthThrottle");
  return std::stoull(result("getBandwidthThrottle", "0"));
}

void FakeTransfer::setUdpCeiling(uint64_t bits) { record("setUdpCeiling", std::to_string(bits)); }

uint64_t FakeTransfer::getUdpCeiling() {
  record("getUdpCeiling");
  return std::stoull(result("getUdpCeiling", "0"));
}

void FakeTransfer::setUdpFloor(uint64_t bits) { record("setUdpFloor", std::to_string(bits)); }

uint64_t FakeTransfer::getUdpFloor() {
  record("getUdpFloor");
  return std::stoull(result("getUdpFloor", "0"));
}

bool FakeTransfer::isVerboseLogging() {
  record("isVerboseLogging");
  // Just the exact text "true" counts; "1" or "TRUE" reads as false.
  return result("isVerboseLogging") == "true";
}

void FakeTransfer::setVerboseLogging(bool on) { record("setVerboseLogging", flag(on)); }

int FakeTransfer::setLogDirectory(const std::string& folder) {
  record("setLogDirectory", folder);
  return std::stoi(result("setLogDirectory", "0"));
}

void FakeTransfer::setLogHandler(Plx::LogHandler) { record("setLogHandler"); }
void FakeTransfer::setLogSink(Plx::TransferLogSink*) { record("setLogSink"); }
void FakeTransfer::setVerboseLogHandler(Plx::LogHandler) { record("setVerboseLogHandler"); }
void FakeTransfer::setVerboseLogSink(Plx::TransferLogSink*) { record("setVerboseLogSink"); }

void FakeTransfer::setProperty(const std::string& key, const std::string& value) {
  record("setProperty", key + ", " + value);
}

std::string FakeTransfer::getProperty(const std::string& key) {
  record("getProperty", key);
  // One scripted answer serves every key; the key asked for shows up only in the recorded Call.
  return result("getProperty");
}

int FakeTransfer::getState() {
  record("getState");
  return shared_->state.load();
}

int FakeTransfer::start() {
  record("start");
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    // Nothing resets runBegun, so a start after the run has ended is refused too: one fake plays
    // one run. The throw also keeps runThread_ from being assigned while the old thread is
    // joinable, which would end the program.
    if (shared_->runBegun) throw Plx::ValidationException("There is already an active transfer");
    shared_->runBegun = true;
    shared_->runActive = true;
  }
  // Raised before the thread exists, so STARTED is queued ahead of whatever the script delivers.
  // After an early cancel the state is CANCELED and stays so.
  if (shared_->state.load() == Plx::IDLE) shared_->raiseState(Plx::STARTED);
  std::shared_ptr<Shared> shared = shared_;
  runThread_ = std::thread([shared] { Shared::run(shared); });
  return 0;
}

int FakeTransfer::cancel() {
  record("cancel");
  const int state = shared_->state.load();
  if (state >= Plx::FAILED) return 1;
  if (state == Plx::IDLE) {
    shared_->raiseState(Plx::CANCELED);
    return 0;
  }
  {
    // As the library's cancel waits while the state is STARTED: until the run thread has begun.
    std::unique_lock<std::mutex> lock(shared_->mutex);
    shared_->changed.wait(lock, [this] { return shared_->threadBegun || !shared_->runBegun; });
    if (shared_->cancelRequested) return 1;
    shared_->cancelRequested = true;
  }
  // Called with `mutex` released, because settle() takes it inside `raising`. The run may have
  // reached its end since the first check; then nothing is raised and the answer is 1.
  return shared_->settle(Plx::CANCELING) ? 0 : 1;
}

void FakeTransfer::waitForCompletion() {
  record("waitForCompletion");
  std::unique_lock<std::mutex> lock(shared_->mutex);
  // Returns once the run has queued its last notification, which the handlers may not have seen
  // yet; a drain() afterwards waits for them.
  shared_->changed.wait(lock, [this] { return !shared_->runActive; });
}

Plx::TransferStatistics FakeTransfer::getStatistics() {
  record("getStatistics");
  std::lock_guard<std::mutex> lock(shared_->mutex);
  Plx::TransferStatistics statistics = shared_->statistics;
  // Cleared on the copy, so getStatisticsWithFiles() still has the files to give.
  statistics.files.clear();
  return statistics;
}

Plx::TransferStatistics FakeTransfer::getStatisticsWithFiles() {
  record("getStatisticsWithFiles");
  std::lock_guard<std::mutex> lock(shared_->mutex);
  return shared_->statistics;
}

template <typename N>
Plx::SubscriptionHandle FakeTransfer::subscribeHandler(TransferNotificationType kind,
                                                       std::function<void(const std::shared_ptr<N>&)> handler) {
  {
    // N has to be the class that Shared::deliver() emits for `kind`, as the four callers below
    // pair them. The number counts registrations: nothing here lowers it when a subscription ends.
    std::lock_guard<std::mutex> lock(shared_->mutex);
    ++shared_->handlerCounts[kind];
  }
  return shared_->signal.subscribe<std::shared_ptr<N>>(kind, std::move(handler));
}

Plx::SubscriptionHandle FakeTransfer::addEventHandler(Plx::EventHandler handler) {
  record("addEventHandler");
  return subscribeHandler<Plx::TransferEvent>(Plx::TRANSFER_NOTIFICATION_EVENT, std::move(handler));
}
Plx::SubscriptionHandle FakeTransfer::addProgressHandler(Plx::ProgressHandler handler) {
  record("addProgressHandler");
  return subscribeHandler<Plx::TransferProgress>(Plx::TRANSFER_NOTIFICATION_PROGRESS, std::move(handler));
}
Plx::SubscriptionHandle FakeTransfer::addStateHandler(Plx::StateHandler handler) {
  record("addStateHandler");
  return subscribeHandler<Plx::TransferStateEvent>(Plx::TRANSFER_NOTIFICATION_STATE, std::move(handler));
}
Plx::SubscriptionHandle FakeTransfer::addErrorHandler(Plx::ErrorHandler handler) {
  record("addErrorHandler");
  return subscribeHandler<Plx::TransferError>(Plx::TRANSFER_NOTIFICATION_ERROR, std::move(handler));
}

// The listener forms record themselves only: the layers above never use them.
void FakeTransfer::setEventCallback(Plx::TransferNotificationListener*) { record("setEventCallback"); }
void FakeTransfer::setProgressCallback(Plx::TransferNotificationListener*) { record("setProgressCallback"); }
void FakeTransfer::setStateCallback(Plx::TransferNotificationListener*) { record("setStateCallback"); }
void FakeTransfer::setErrorCallback(Plx::TransferNotificationListener*) { record("setErrorCallback"); }

void FakeTransfer::setProbeLb(bool on) { record("setProbeLb", flag(on)); }

bool FakeTransfer::getProbeLb() {
  record("getProbeLb");
  return result("getProbeLb") == "true";
}

bool FakeTransfer::getUdpUsePortRange() {
  record("getUdpUsePortRange");
  return result("getUdpUsePortRange") == "true";
}

void FakeTransfer::setUdpUsePortRange(bool on) { record("setUdpUsePortRange", flag(on)); }
void FakeTransfer::setHttpProxy(const std::string& host, const std::string& port) {
  record("setHttpProxy", host + ", " + port);
}
void FakeTransfer::setServerSideEncryption(bool on) { record("setServerSideEncryption", flag(on)); }

bool FakeTransfer::isServerSideEncryption() {
  record("isServerSideEncryption");
  return result("isServerSideEncryption") == "true";
}

void FakeTransfer::setFileCompareCallback(Plx::FileCompareFunction compare) {
  record("setFileCompareCallback");
  // Locked after record() has returned, because record() takes the same non-recursive mutex.
  std::lock_guard<std::mutex> lock(shared_->mutex);
  shared_->compare = std::move(compare);
}

void FakeTransfer::setFileFilterCallback(Plx::FileFilterFunction filter) {
  record("setFileFilterCallback");
  std::lock_guard<std::mutex> lock(shared_->mutex);
  shared_->filter = std::move(filter);
}

bool FakeTransfer::isGenerateManifest() {
  record("isGenerateManifest");
  return result("isGenerateManifest") == "true";
}

std::shared_ptr<Plx::TransferEvent> makeEvent(int type, const std::string& message,
                                              const std::map<std::string, std::string>& values,
                                              const std::string& transferId) {
  // The constructor takes the id second and the message last, unlike this helper. Both are
  // strings, so swapping them would still compile.
  return std::make_shared<Plx::TransferEvent>(type, transferId, values, message);
}

std::shared_ptr<Plx::TransferStateEvent> makeState(int state, const std::string& transferId) {
  return std::make_shared<Plx::TransferStateEvent>(state, transferId);
}

std::shared_ptr<Plx::TransferError> makeError(int type, const std::string& message, const std::string& property,
                                              const std::string& transferId) {
  return std::make_shared<Plx::TransferError>(type, transferId, property, message);
}

std::shared_ptr<Plx::TransferProgress> makeProgress(uint64_t bytes, uint64_t total, uint64_t percent,
                                                    const std::string& transferId) {
  // The percentage is passed on as given, not worked out: makeProgress(10, 100) carries 0 percent.
  return std::make_shared<Plx::TransferProgress>(transferId, bytes, total, percent, 0, 0);
}

}  // namespace client_test
