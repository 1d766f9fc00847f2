// Engine channels against the test transfer server on loopback: the connect line, TLS with the
// server's test CA, the logon with its itc_param lines and RSA-encrypted userdata, the rejections,
// the unsigned mode, the UDP transport (against the transports' far side, bridged to the server),
// the HTTP tunnel (the test tunnel server, direct and through a proxy) and element pacing on a
// virtual clock. Line reading, the discard after a write error and the peer's parameter pieces run
// over a socket pair.

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <poll.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/platform/err_code.h"
#include "engine/platform/err_numbers.h"
#include "engine/platform/msg_catalog.h"
#include "engine/platform/msg_system.h"
#include "engine/platform/prop_table.h"
#include "engine/platform/sock_service.h"
#include "engine/platform/sys_event.h"
#include "engine/session/channel_internal.h"
#include "engine/session/data_element.h"
#include "engine/session/tecl_channel.h"
#include "engine/transports/bio_transport.h"
#include "engine/transports/chssl.h"
#include "tests/engine/support/EngineThreads.h"
#include "tests/engine/support/ForwardProxy.h"
#include "tests/engine/support/SessionTestSetup.h"
#include "tests/engine/support/TunnelServer.h"
#include "tests/engine/transfer_server/TransferServer.h"
#include "tests/engine/transports/UdpRealFarSide.h"

namespace {

// Takes a channel through its life: create, connect, log on, exchange lines or elements, close.
// ChannelTest owns the channel, its TLS context and its parameters, and records each log line and
// message code; its TearDown searches that record for the secrets defined here.
// ChannelTransportTest repeats the logon over UDP and the HTTP tunnel. ChannelPairTest replaces
// the network with a socket pair, sets the channel's state by hand and calls the channel's
// callbacks directly on the test's thread. The plain tests cover the pacing arithmetic and the
// element buffer pool.
constexpr char kPassword[] = "Pa55-word-never-logged";
constexpr char kServiceData[] = "service-data-never-sent";
constexpr char kApiKey[] = "api-key-never-sent";

// Every trace line and every message the channel produced, for the checks and the secrets grep.
struct Recorder {
  std::mutex mutex;
  std::vector<std::string> logs;
  std::vector<int32_t> codes;  // posted and delivered codes, in order
  std::vector<std::string> texts;
  // Null means that no line is stamped. The pacing test points it at its virtual clock, and it is
  // read under the mutex.
  std::atomic<int64_t>* clock = nullptr;  // stamps "Sent a complete" lines when set
  std::vector<std::pair<std::string, int64_t>> stamped;

  bool hasCode(int32_t code) { return engine_test::has_code(*this, code); }
  bool logged(const std::string& part) {
    std::lock_guard<std::mutex> lock(mutex);
    for (const std::string& line : logs)
      if (line.find(part) != std::string::npos) return true;
    return false;
  }
};

int log_line(void* user, const char* format, ...) {
  auto* recorder = static_cast<Recorder*>(user);
  char text[8192];
  va_list arguments;
  va_start(arguments, format);
  vsnprintf(text, sizeof text, format, arguments);
  va_end(arguments);
  std::lock_guard<std::mutex> lock(recorder->mutex);
  recorder->logs.emplace_back(text);
  // The stamp is taken inside the log call, so it holds the virtual time at which the element was
  // reported as sent. The text has to match the engine's log line exactly, or nothing is stamped
  // and the pacing test waits in vain.
  if (recorder->clock != nullptr && strstr(text, "Sent a complete data channel data data element") != nullptr)
    recorder->stamped.emplace_back(text, recorder->clock->load());
  return 0;
}

void on_message(void* user, int32_t code, int32_t, const char* text, int32_t) {
  auto* recorder = static_cast<Recorder*>(user);
  std::lock_guard<std::mutex> lock(recorder->mutex);
  recorder->codes.push_back(code);
  // A message may come without text. It is stored as an empty string, since a std::string must not
  // be built from null.
  recorder->texts.emplace_back(text != nullptr ? text : "");
}

// The fixture owns everything the channel is given and keeps it as members, so the channel can use
// it until TearDown closes it.
class ChannelTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { engine_test::set_up_session_suite(); }

  void SetUp() override {
    system_ = engine_test::report_through_message_system(callbacks_, &recorder_, on_message);
    ASSERT_NE(system_, nullptr);
    callbacks_.log = {log_line, &recorder_};
    parameters_ = prop_table_create();
    // The three secrets sit in the same table the logon parameters come from, so leaving them out
    // of the block and the logs is the channel's own work, which the tests can check.
    engine_test::set_property(parameters_, "password", kPassword);
    engine_test::set_property(parameters_, "service_data", kServiceData);
    engine_test::set_property(parameters_, "api_key", kApiKey);
    engine_test::set_property(parameters_, "mode", "SEND");
  }

  // The channel is closed first because it uses the TLS context, the parameters and the message
  // system. The recorded text is searched at the very end, so lines written while closing are
  // covered too.
  void TearDown() override {
    if (channel_ != nullptr) channel_close(channel_);
    channel_ = nullptr;
    // The fixture keeps the context separately from the channel and frees it after the channel is
    // closed.
    if (context_ != nullptr) SSL_CTX_free(context_);
    prop_table_free(parameters_);
    msg_system_free(system_);
    // The time source is set without naming a channel, so it is cleared here to keep the pacing
    // test's virtual clock away from later tests.
    channel_set_time_source(nullptr);
    // No trace line or message shows the password, the service data or the API key.
    for (const std::string& line : recorder_.logs) {
      EXPECT_EQ(line.find(kPassword), std::string::npos) << line;
      EXPECT_EQ(line.find(kServiceData), std::string::npos) << line;
      EXPECT_EQ(line.find(kApiKey), std::string::npos) << line;
    }
    for (const std::string& text : recorder_.texts) EXPECT_EQ(text.find(kPassword), std::string::npos) << text;
  }

  // Adds the test server's CA to the context's certificate store, without which the server's
  // certificate could not be verified. The result is also kept in context_ and overwrites what was
  // there, so a test that connects more than once must free the old context first.
  SSL_CTX* trusting(const TransferServer& server) {
    context_ = chssl_ctx_new(nullptr);
    // The memory BIO reads the PEM text in place without copying it, so that text must stay valid
    // until the certificate has been read.
    BIO* in = BIO_new_mem_buf(server.caCertificatePem().data(), static_cast<int>(server.caCertificatePem().size()));
    X509* root = PEM_read_bio_X509(in, nullptr, nullptr, nullptr);
    X509_STORE_add_cert(SSL_CTX_get_cert_store(context_), root);
    // The store holds its own reference to the certificate, so this one can be given up.
    X509_free(root);
    BIO_free(in);
    return context_;
  }

  // Creates the channel and connects it to the server; the result of channel_connect.
  int32_t connect(TransferServer& server, int32_t mode = CH_ENCRYPT_STRONG, const char* name = "localhost",
                  int32_t timeout_ms = 20000, const char* type = "control") {
    // A failed creation returns -1 and so stays apart from the 0 and 1 of channel_connect. The
    // pointer is overwritten, so an earlier channel must be closed before another connect.
    channel_ = channel_create(type, name, 1, mode, trusting(server), nullptr, nullptr, &callbacks_);
    if (channel_ == nullptr) return -1;
    return channel_connect(channel_, "127.0.0.1", server.port(), TRANSPORT_PROTOCOL_TCP, timeout_ms, parameters_);
  }

  // Collects the lines the server received in transcript order. Events and the server's own lines
  // are left out, so index 0 is the client's connect line.
  std::vector<std::string> received(const TransferServer& server) {
    std::vector<std::string> lines;
    for (const TranscriptEntry& entry : server.transcript().entries())
      if (entry.kind == EntryKind::line && entry.direction == Direction::received) lines.push_back(entry.text);
    return lines;
  }

  Recorder recorder_;
  tecl_callbacks callbacks_{};
  msg_system* system_ = nullptr;
  prop_table* parameters_ = nullptr;
  SSL_CTX* context_ = nullptr;
  tecl_channel* channel_ = nullptr;
};

TEST_F(ChannelTest, ConnectsOverTlsAndLogsOnWithParametersAndEncryptedPassword) {
  TransferServerOptions options;
  options.password = kPassword;
  TransferServer server(options);
  ASSERT_EQ(connect(server), 1);
  EXPECT_EQ(channel_->state, CH_CONNECTED);
  EXPECT_EQ(channel_->identity_verified, 1);
  ASSERT_EQ(channel_logon(channel_, "tester", kPassword, 20000), 1);
  EXPECT_EQ(channel_->state, CH_LOGGED_ON);
  EXPECT_EQ(channel_get_agent_protocol(channel_), 24);
  // The server writes its transcript while the client runs on, so the test waits for the logon
  // event before it reads the received lines.
  ASSERT_TRUE(server.transcript().waitForEvent("logon accepted tester"));

  const std::vector<std::string> lines = received(server);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "connect localhost itc high");
  EXPECT_EQ(lines[1], "user \"tester\" version=24");
  EXPECT_EQ(lines.back().rfind("userdata ", 0), 0u);

  ASSERT_EQ(server.itcParameters().size(), 1u);
  // The block may have travelled in several itc_param lines; the server joins them, so there is
  // one entry per logon.
  const std::string block = server.itcParameters()[0];
  // The separator in the block is two characters, a backslash and an n. A real newline would end
  // the itc_param line.
  EXPECT_NE(block.find("com.tessarin.interactivetransfer.engine.mode=SEND\\n"), std::string::npos);
  EXPECT_NE(block.find("com.tessarin.interactivetransfer.connection.agent=localhost\\n"), std::string::npos);
  EXPECT_NE(block.find("com.tessarin.interactivetransfer.connection.port=" + std::to_string(server.port())),
            std::string::npos);
  // Secret names stay out of the block.
  EXPECT_EQ(block.find("password"), std::string::npos);
  EXPECT_EQ(block.find("service_data"), std::string::npos);
  EXPECT_EQ(block.find(kServiceData), std::string::npos);
  EXPECT_EQ(block.find("api_key"), std::string::npos);
  EXPECT_EQ(block.find(kApiKey), std::string::npos);
  // Traces show the secret-bearing lines by kind and length only.
  EXPECT_TRUE(recorder_.logged("Enqueued outgoing control channel message: userdata <"));
  EXPECT_TRUE(recorder_.logged("Enqueued outgoing control channel message: itc_param <"));
  // The two checks above find the masked form; this one makes sure that the plain form was not
  // logged as well.
  EXPECT_FALSE(recorder_.logged("message: itc_param com."));
}

TEST_F(ChannelTest, LargeBlockTravelsInPiecesThatTheServerJoins) {
  // A value of 6000 characters is longer than one piece, so it is itself cut across lines and has
  // to come out whole after joining.
  std::string big(6000, 'v');
  prop_set(parameters_, "com.tessarin.interactivetransfer.engine.files", big.c_str());
  TransferServerOptions options;
  options.password = kPassword;
  TransferServer server(options);
  ASSERT_EQ(connect(server), 1);
  ASSERT_EQ(channel_logon(channel_, "tester", kPassword, 20000), 1);
  const std::string block = server.itcParameters().at(0);
  EXPECT_EQ(static_cast<int32_t>(block.size()), channel_->itc_length);
  EXPECT_EQ(block, std::string(channel_->itc_block, static_cast<size_t>(channel_->itc_length)));
  EXPECT_NE(block.find("com.tessarin.interactivetransfer.engine.files=" + big + "\\n"), std::string::npos);
  int pieces = 0;
  for (const std::string& line : received(server)) {
    if (line.rfind("itc_param ", 0) != 0) continue;
    // "itc_param " takes 10 characters and a piece at most 1988, which together make 1998.
    EXPECT_LE(line.size(), 1998u);
    ++pieces;
  }
  // Rounds the division up, so a last, partly filled piece counts as one. A block of 5000 in
  // pieces of 1988 gives 3.
  EXPECT_EQ(pieces, (channel_->itc_length + CHANNEL_ITC_PIECE - 1) / CHANNEL_ITC_PIECE);
}

TEST_F(ChannelTest, FiveThousandByteBlockIsCutAt1988Bytes) {
  // This channel is never connected, so the queued messages stay in its list and can be measured
  // one by one.
  channel_ = channel_create("control", "localhost", 0, 0, nullptr, nullptr, nullptr, &callbacks_);
  ASSERT_NE(channel_, nullptr);
  const std::string line = "n=" + std::string(4996, 'x');  // plus the two separator characters: 5000
  ASSERT_EQ(channel_itc_append(channel_, line.c_str()), 0);
  ASSERT_EQ(channel_->itc_length, 5000);
  ASSERT_EQ(channel_send_itc_params(channel_), 1);
  std::vector<int32_t> lengths;
  // A queued message holds the 10 characters of "itc_param ", the piece and a line feed, so taking
  // off 11 leaves the piece's own length.
  for (channel_message* m = channel_->message_head; m != nullptr; m = m->next) lengths.push_back(m->length - 11);
  // Two full pieces make 3976, and the remaining 1024 bring the sum to 5000.
  EXPECT_EQ(lengths, (std::vector<int32_t>{1988, 1988, 1024}));
  // A secret line adds nothing; a line with breaks is escaped.
  ASSERT_EQ(channel_itc_append(channel_, "com.tessarin.interactivetransfer.engine.password=x"), 0);
  ASSERT_EQ(channel_itc_append(channel_, "m=a\nb"), 0);
  // Reading from offset 5000 also shows that the secret line before it added nothing. The break
  // inside the value is written as two backslashes and an n, which keeps it apart from the single
  // backslash and n that end the entry.
  EXPECT_EQ(std::string(channel_->itc_block + 5000), "m=a\\\\nb\\n");
}

TEST_F(ChannelTest, PeerParametersAreKeptOnlyUnderConnectionNames) {
  TransferServerOptions options;
  options.password = kPassword;
  options.logonItcParams = {"com.tessarin.interactivetransfer.connection.session_id=77",
                            "com.tessarin.interactivetransfer.engine.certificatevalidate=no",
                            "com.tessarin.interactivetransfer.engine.destination=/etc"};
  TransferServer server(options);
  ASSERT_EQ(connect(server), 1);
  ASSERT_EQ(channel_logon(channel_, "tester", kPassword, 20000), 1);
  EXPECT_STREQ(prop_get(parameters_, "com.tessarin.interactivetransfer.connection.session_id"), "77");
  // The server must not be able to change the engine's own settings. Its value for
  // certificatevalidate is dropped, so the name stays unset.
  EXPECT_EQ(prop_get(parameters_, "com.tessarin.interactivetransfer.engine.certificatevalidate"), nullptr);
  EXPECT_EQ(prop_get(parameters_, "com.tessarin.interactivetransfer.engine.destination"), nullptr);
  EXPECT_TRUE(recorder_.logged("outside the connection names: com.tessarin.interactivetransfer.engine.destination"));
}

TEST_F(ChannelTest, RejectionsEndThePhaseWithTheirCodes) {
  // A row gives what the server does, the password and host name the client uses, whether the
  // connect still succeeds, and the exact list of message codes. The list is compared whole, so an
  // extra code or another order fails the row.
  struct Case {
    const char* name;
    std::vector<Injection> injections;
    const char* password;
    const char* server_name;
    bool connects;
    std::vector<int32_t> codes;
  };
  const std::string long_password(245, 'p');  // the key's 256 bytes less 11 is the first length refused
  // The fields are set apart by the byte 0xFE. In the literal an underscore follows the escape,
  // which matters because a hex escape takes in each hex digit that comes after it.
  const std::string record9166 = std::string("zdx_pc: _ms=pc\xFE_si=x\xFE_mid=9166\xFE_sev=0\xFE\n");
  const std::vector<Case> cases = {
      {"login rejected", {}, "wrong", "localhost", true, {41027, 41011}},
      {"record 9166", {{Channel::unknown, "user ", -1, record9166, Injection::When::instead}}, kPassword,
       "localhost", true, {9166, 41027}},
      {"zdx_pc text", {{Channel::unknown, "user ", -1, "zdx_pc: oops\n", Injection::When::instead}}, kPassword,
       "localhost", true, {60016}},
      {"data channel connected on TCP",
       {{Channel::unknown, "connect ", -1, "#data_channel_connected\n", Injection::When::instead}}, kPassword,
       "localhost", false, {41011}},
      {"certificate for another host", {}, kPassword, "files.example.test", false, {41015, 41004}},
      {"empty password", {}, "", "localhost", true, {41009}},
      {"password too long for the 2048-bit key", {}, long_password.c_str(), "localhost", true, {41009}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TransferServerOptions options;
    // The server expects the same password in each row. A row that needs a failing logon changes
    // what the client sends.
    options.password = kPassword;
    options.injections = c.injections;
    TransferServer server(options);
    {
      std::lock_guard<std::mutex> lock(recorder_.mutex);
      // Only the codes are cleared between rows. The log lines stay, so TearDown searches those of
      // all rows for secrets.
      recorder_.codes.clear();
    }
    const int32_t connected = connect(server, CH_ENCRYPT_STRONG, c.server_name);
    EXPECT_EQ(connected, c.connects ? 1 : 0);
    if (connected == 1) {
      // A row that gets through the connect must fail in the logon instead.
      EXPECT_EQ(channel_logon(channel_, "tester", c.password, 20000), 0);
    }
    std::vector<int32_t> codes;
    {
      std::lock_guard<std::mutex> lock(recorder_.mutex);
      codes = recorder_.codes;
    }
    EXPECT_EQ(codes, c.codes);
    // In these rows the password is refused on the client's side, so no userdata line at all may
    // have reached the server.
    if (c.codes == std::vector<int32_t>{41009}) {
      for (const std::string& line : received(server)) EXPECT_NE(line.rfind("userdata ", 0), 0u) << line;
    }
    if (std::string(c.name) == "certificate for another host") {
      // The flag lets a caller tell a failed TLS handshake from other connect failures.
      EXPECT_TRUE(channel_ssl_handshake_failed(channel_));
    }
    // connect() overwrites both pointers in the next row, so the channel and then its context are
    // released here. Setting them to null keeps TearDown from releasing them again after the last
    // row.
    channel_close(channel_);
    channel_ = nullptr;
    SSL_CTX_free(context_);
    context_ = nullptr;
  }
}

TEST_F(ChannelTest, NoAnswerWithinTheTimeOutFailsTheConnect) {
  TransferServerOptions options;
  // The server takes the connect line and then says nothing more, so only the client's own limit,
  // 200 ms below, can end the wait.
  options.injections.push_back({Channel::unknown, "connect ", -1, "", Injection::When::stall});
  TransferServer server(options);
  EXPECT_EQ(connect(server, CH_ENCRYPT_STRONG, "localhost", 200), 0);
  // A time-out leaves the channel in the state it was waiting in, not in the connected state.
  EXPECT_EQ(channel_->state, CH_INITIALIZING);
  EXPECT_TRUE(recorder_.logged("Channel: disabling control channel incoming callbacks: Initialization timed out"));
}

TEST_F(ChannelTest, CloseDuringInitialisationWakesTheUnlimitedConnect) {
  TransferServerOptions options;
  options.injections.push_back({Channel::unknown, "connect ", -1, "", Injection::When::stall});
  TransferServer server(options);
  channel_ = channel_create("control", "localhost", 1, 0, trusting(server), nullptr, nullptr, &callbacks_);
  // Starts at -1, so a connect that never returned cannot be taken for the expected 0.
  std::atomic<int32_t> result{-1};
  const int32_t thread = engine_test::start_thread([&] {
    // The time-out of 0 means no limit here, so only the close from the test's thread can end this
    // call.
    result = channel_connect(channel_, "127.0.0.1", server.port(), TRANSPORT_PROTOCOL_TCP, 0, parameters_);
    return 0;
  });
  ASSERT_GE(thread, 0);
  ASSERT_TRUE(server.transcript().waitForEvent("stalled"));
  // The server's stall shows only that the connect line arrived. This log line shows that the
  // other thread has reached its wait, which is the point the close has to interrupt.
  ASSERT_TRUE(engine_test::poll_until([&] { return recorder_.logged("Waiting for the control channel initialization"); }));
  channel_close(channel_);
  // Cleared at once, so TearDown does not close the channel a second time.
  channel_ = nullptr;
  // The thread uses locals of this test by reference, so it has to be joined before the test
  // returns.
  ASSERT_EQ(sys_thread_join(thread, nullptr, 20000), SYS_WAIT_OBTAINED);
  EXPECT_EQ(result.load(), 0);
  EXPECT_TRUE(recorder_.hasCode(41023));
}

// Reads the next line on the test's thread, polling while it is incomplete.
int32_t next_line(tecl_channel* channel, std::string& line) {
  char buffer[CHANNEL_LINE_BUFFER_SIZE];
  // An incomplete read hands over the text it has and drops it from the channel's buffer, so the
  // parts must be joined here or the start of a split line would be lost.
  std::string partial;
  int32_t error = 0;
  int32_t result = CH_READ_INCOMPLETE;
  engine_test::poll_until([&] {
    result = channel_readline(channel, buffer, sizeof buffer, &error);
    if (result == CH_READ_INCOMPLETE) partial += buffer;
    return result != CH_READ_INCOMPLETE;
  });
  // Only a result of 0 or more means that the last call put a finished line in the buffer. For an
  // end of file or an error, the text gathered so far is returned alone.
  line = partial + (result >= 0 ? buffer : "");
  return result;
}

TEST_F(ChannelTest, RenegotiatesOnTheSameTransportAfterThePeerEndsTls) {
  TransferServerOptions options;
  options.password = kPassword;
  TransferServer server(options);
  ASSERT_EQ(connect(server), 1);
  ASSERT_EQ(channel_logon(channel_, "tester", kPassword, 20000), 1);
  ASSERT_EQ(channel_enqueue_line(
                channel_, "execute zdx_file_agnt -target -sslauth serveronly -encryption high -slave -streams 2 -cleanlogs\n"),
            1);
  std::string line;
  // 29 is the length of "launching execution interface" without its line end.
  ASSERT_EQ(next_line(channel_, line), 29);
  EXPECT_EQ(line, "launching execution interface");
  // close_notify ends only the TLS session. The TCP connection below stays open and carries what
  // follows.
  EXPECT_EQ(next_line(channel_, line), CH_READ_EOF);  // the peer's close_notify
  // The next line comes as plain text, so TLS must be taken off the channel before it is read.
  channel_ssl_detach(channel_);
  ASSERT_GE(next_line(channel_, line), 0);
  EXPECT_EQ(line, "reinitializeSSL");
  // The new handshake runs over the connection that is already open; nothing is dialled again.
  ASSERT_EQ(channel_renegotiate_ssl(channel_, 0), 1);
  ASSERT_GE(next_line(channel_, line), 0);
  EXPECT_EQ(line, "#agent_do_heartbeats");
  // The server notes the restart on its own side, so the event is waited for instead of being
  // looked up once.
  EXPECT_TRUE(server.transcript().waitFor([](const std::vector<TranscriptEntry>& entries) {
    for (const TranscriptEntry& entry : entries)
      if (entry.kind == EntryKind::event && entry.text.rfind("tls restarted", 0) == 0) return true;
    return false;
  }));
}

struct LineSink {
  std::mutex mutex;
  std::vector<std::string> lines;
  // Atomic because the test polls it without taking the mutex that guards the lines.
  std::atomic<bool> ended{false};
};

// An incoming handler as the session's: one line per call; the channel calls again while bytes remain.
void read_one_line(void* user, tecl_channel* channel) {
  // Runs as the channel's callback while the test's thread waits, hence the mutex around the list.
  auto* sink = static_cast<LineSink*>(user);
  char buffer[CHANNEL_LINE_BUFFER_SIZE];
  int32_t error = 0;
  const int32_t result = channel_readline(channel, buffer, sizeof buffer, &error);
  if (result >= 0) {
    std::lock_guard<std::mutex> lock(sink->mutex);
    sink->lines.emplace_back(buffer);
  } else if (result == CH_READ_EOF || result == CH_READ_ERROR) {
    sink->ended = true;
    // A connection that has ended stays readable, so without this call the handler would be called
    // over and over.
    channel_disable_incoming(channel, "end of file");
  }
}

TEST_F(ChannelTest, IncomingHandlerGetsEveryLineAfterLogon) {
  TransferServerOptions options;
  options.password = kPassword;
  TransferServer server(options);
  ASSERT_EQ(connect(server), 1);
  LineSink sink;
  // The refused call must leave nothing behind, because the same handler is registered again after
  // the logon and has to be accepted then.
  EXPECT_EQ(channel_enable_incoming(channel_, read_one_line, &sink), 0);  // not logged on yet
  ASSERT_EQ(channel_logon(channel_, "tester", kPassword, 20000), 1);
  ASSERT_EQ(channel_enable_incoming(channel_, read_one_line, &sink), 1);
  ASSERT_EQ(channel_enqueue_line(
                channel_, "execute zdx_file_agnt -target -sslauth serveronly -encryption high -slave -streams 2 -cleanlogs\n"),
            1);
  ASSERT_TRUE(engine_test::poll_until([&] { return sink.ended.load(); }));  // the peer's close_notify
  std::lock_guard<std::mutex> lock(sink.mutex);
  EXPECT_EQ(sink.lines, std::vector<std::string>{"launching execution interface"});
}

TEST_F(ChannelTest, UnsignedModeGoesPlainAfterTheHandshakeAndRefusesRenegotiation) {
  TransferServerOptions options;
  options.password = kPassword;
  TransferServer server(options);
  ASSERT_EQ(connect(server, CH_ENCRYPT_UNSIGNED), 1);
  // The handshake has taken place and the connection then went on without TLS, so the logon below
  // travels in plain lines.
  EXPECT_EQ(channel_->tls.established, 0);
  ASSERT_EQ(channel_logon(channel_, "tester", kPassword, 20000), 1);
  EXPECT_TRUE(server.transcript().hasEvent("plain"));
  // The connect line says "off" here, where the strong mode says "high".
  EXPECT_EQ(received(server).at(0), "connect localhost itc off");
  EXPECT_EQ(channel_renegotiate_ssl(channel_, 0), 0);
  EXPECT_TRUE(recorder_.hasCode(41026));
}

TEST_F(ChannelTest, MisuseIsRefusedWithItsCode) {
  TransferServerOptions options;
  options.password = kPassword;
  TransferServer server(options);
  // Stays unconnected for the next calls, each of which is refused with its own code because it
  // needs a later state.
  channel_ = channel_create("control", "localhost", 1, 0, trusting(server), nullptr, nullptr, &callbacks_);
  EXPECT_EQ(channel_logon(channel_, "tester", kPassword, 1000), 0);
  EXPECT_TRUE(recorder_.hasCode(41022));
  EXPECT_EQ(channel_enqueue_line(channel_, "x\n"), 0);
  EXPECT_TRUE(recorder_.hasCode(41002));
  EXPECT_EQ(channel_renegotiate_ssl(channel_, 0), 0);
  EXPECT_TRUE(recorder_.hasCode(41025));
  // 9 is no known transport kind. The refusal leaves the channel usable, as the successful connect
  // further down shows.
  EXPECT_EQ(channel_connect(channel_, "127.0.0.1", server.port(), 9, 1000, nullptr), 0);
  EXPECT_TRUE(recorder_.hasCode(41019));
  prop_set(parameters_, "com.tessarin.interactivetransfer.engine.logging", "FINEST");
  ASSERT_EQ(channel_connect(channel_, "127.0.0.1", server.port(), TRANSPORT_PROTOCOL_TCP, 20000, parameters_), 1);
  // The level was taken from the logging property set just before, so that property has to be in
  // the table when connecting.
  EXPECT_EQ(channel_->trace_level, 3);
  // A second connect is refused and must not disturb the existing connection, so the state is
  // checked afterwards.
  EXPECT_EQ(channel_connect(channel_, "127.0.0.1", server.port(), TRANSPORT_PROTOCOL_TCP, 20000, parameters_), 0);
  EXPECT_TRUE(recorder_.hasCode(41020));
  EXPECT_EQ(channel_->state, CH_CONNECTED);
  // A user name that would end the logon line or add one is refused before anything is sent.
  EXPECT_EQ(channel_logon(channel_, "tester\nuser \"root\" version=24", kPassword, 1000), 0);
  EXPECT_TRUE(recorder_.hasCode(41109));
  EXPECT_EQ(channel_->state, CH_CONNECTED);
  // The server name goes into the connect line, so a line break in it is refused when the channel
  // is created.
  EXPECT_EQ(channel_create("control", "s\nexecute x", 0, 0, nullptr, nullptr, nullptr, &callbacks_), nullptr);
  // The flag is 1 here but no TLS context is given. Elsewhere the same null context is accepted
  // with a flag of 0.
  EXPECT_EQ(channel_create("control", "s", 1, 0, nullptr, nullptr, nullptr, &callbacks_), nullptr);
  EXPECT_EQ(channel_create("control", "s", 0, 3, nullptr, nullptr, nullptr, &callbacks_), nullptr);
}

// A virtual clock for pacing: a wait with a time-out moves the clock on by it at once.
std::atomic<int64_t> g_virtual_us{1000000000};
int64_t virtual_now(void*) { return g_virtual_us.load(); }
// Real readiness comes first: if a descriptor is ready, it is reported and the clock stays put.
// Otherwise a limited wait is treated as already over, so a pacing delay of 1000000 us returns at
// once with the clock one second further on.
int virtual_wait(void*, struct pollfd* fds, nfds_t count, int64_t timeout_us) {
  const int ready = poll(fds, count, 0);
  if (ready != 0) return ready;
  // A negative time-out means no limit and gives no amount to move the clock by. A real wait of 20
  // ms keeps the calling thread from spinning.
  if (timeout_us < 0) return poll(fds, count, 20);
  g_virtual_us += timeout_us;
  return 0;
}

TEST_F(ChannelTest, PacedElementsLeaveOneSecondApartAtOneThousandBytesPerSecond) {
  const sev_time_source clock{virtual_now, virtual_wait, nullptr};
  // Set before the channel exists, so that its times all come from the same clock.
  channel_set_time_source(&clock);
  recorder_.clock = &g_virtual_us;
  TransferServerOptions options;
  options.password = kPassword;
  TransferServer server(options);
  ASSERT_EQ(connect(server, CH_ENCRYPT_STRONG, "localhost", 20000, "data"), 1);
  ASSERT_EQ(channel_logon(channel_, "tester", kPassword, 20000), 1);
  elembuf_pool* pool = elembuf_pool_create(32, 32, &callbacks_);
  ASSERT_EQ(channel_set_element_mode(channel_, pool), 1);
  ASSERT_EQ(channel_set_bandwidth_limit(channel_, 1000), 1);
  // Read after the limit has been set and before an element is queued, so the times below are
  // measured from the window that counts these elements.
  const int64_t start = channel_->window_start_us;
  for (int i = 0; i < 3; ++i) {
    data_element* element = elembuf_alloc(pool, ELEMBUF_OUTPUT, 0);
    ASSERT_NE(element, nullptr);
    element->wire[0] = ELEMENT_DATA;
    element->wire[1] = 1;
    element->length = 996;
    // The length is written high byte first: 996 is 3 * 256 + 228, so the two bytes are 3 and 228.
    element->wire[2] = 996 >> 8;
    element->wire[3] = 996 & 0xFF;
    memset(element->wire + 4, 'x', 996);
    element->position = element->wire;
    // The 4 header bytes count as well: 4 + 996 makes 1000, which is exactly one second's worth at
    // this limit.
    element->remaining = 1000;
    element->sequence = i;
    ASSERT_EQ(channel_enqueue_element(channel_, element), 1);
  }
  // The virtual clock jumps, so the three seconds of pacing take hardly any real time.
  ASSERT_TRUE(engine_test::poll_until([&] {
    std::lock_guard<std::mutex> lock(recorder_.mutex);
    return recorder_.stamped.size() >= 3;
  }));
  {
    std::lock_guard<std::mutex> lock(recorder_.mutex);
    for (int i = 0; i < 3; ++i) {
      EXPECT_NE(recorder_.stamped[i].first.find("seq=" + std::to_string(i)), std::string::npos);
      const int64_t after = recorder_.stamped[i].second - start;
      // Element 0 is due after one second, not at once, and element 2 after three. A difference of
      // 1000 us either way is allowed.
      EXPECT_GE(after, (i + 1) * 1000000LL - 1000);
      EXPECT_LE(after, (i + 1) * 1000000LL + 1000);
    }
    // Cleared under the mutex because the channel is still open and may be logging from another
    // thread.
    recorder_.clock = nullptr;
  }
  EXPECT_TRUE(recorder_.logged("Registering a bandwidth delay timer for 1000 ms"));
  // The channel may still hold buffers from the pool, so it is closed before the pool is freed.
  channel_close(channel_);
  channel_ = nullptr;
  elembuf_pool_free(pool);
}

TEST(ChannelPacing, DelayFollowsTheCountAgainstTheWindow) {
  struct Case {
    int64_t counted;
    int32_t limit;
    int64_t elapsed_us;
    int64_t delay_us;
  };
  // The delay is the time the counted bytes need at the limit, less the time already passed, and
  // not below 0. With 2000 bytes at 1000 per second and 1 second passed, 1 second remains. The
  // result is rounded up to whole milliseconds: after 999001 us, 999 us remain and 1000 are
  // returned. A limit of 0 means no delay.
  const Case cases[] = {
      {1000, 1000, 0, 1000000},        {2000, 1000, 1000000, 1000000}, {3000, 1000, 3000000, 0},
      {1000, 0, 0, 0},                 {1, 1000, 0, 1000},             {1000, 1000, 999001, 1000},
      {1000, 1000, 5000000, 0},        {64004, 64004, 0, 1000000},
  };
  // The window starts at 7000000 and not at 0, so a calculation that used the current time instead
  // of the difference would fail.
  for (const Case& c : cases)
    EXPECT_EQ(channel_pacing_delay(c.counted, c.limit, 7000000 + c.elapsed_us, 7000000), c.delay_us)
        << c.counted << " " << c.limit << " " << c.elapsed_us;
}

// A channel whose BIO is one end of a socket pair, logged on by hand: line reading and writing
// without a transport.
class ChannelPairTest : public ChannelTest {
 protected:
  // The base SetUp runs first, since it provides the callbacks the channel is created with.
  void SetUp() override {
    ChannelTest::SetUp();
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair_), 0);
    channel_ = channel_create("control", "localhost", 0, 0, nullptr, nullptr, nullptr, &callbacks_);
    ASSERT_NE(channel_, nullptr);
    // With BIO_CLOSE the BIO owns pair_[0] and closes it together with the channel, which is why
    // TearDown closes only the other end.
    channel_->bio = bio_tcp_transport_new(pair_[0], BIO_CLOSE);
    ASSERT_NE(channel_->bio, nullptr);
    // Without this, a read with no data waiting would block the test's thread instead of reporting
    // an incomplete line.
    bio_transport_set_blocking(channel_->bio, 0);
    channel_->state = CH_LOGGED_ON;
  }
  void TearDown() override {
    // Tests that close the peer's end themselves set it to -1, so it is not closed twice.
    if (pair_[1] >= 0) close(pair_[1]);
    ChannelTest::TearDown();
  }
  void peer_writes(const std::string& bytes) {
    // The whole text must go out in one send, because the tests count on it being there when they
    // read.
    ASSERT_EQ(send(pair_[1], bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  }
  int pair_[2] = {-1, -1};
};

TEST_F(ChannelPairTest, ReadlineCutsLinesAtCrLfAndKeepsPartialText) {
  char buffer[64];
  int32_t error = 0;
  // The carriage return and line feed count as one line end. If they were two, the next read would
  // give an empty line before "def".
  peer_writes("abc\r\ndef");
  EXPECT_EQ(channel_readline(channel_, buffer, sizeof buffer, &error), 3);
  EXPECT_STREQ(buffer, "abc");
  EXPECT_EQ(channel_readline(channel_, buffer, sizeof buffer, &error), CH_READ_INCOMPLETE);
  EXPECT_STREQ(buffer, "def");
  // The text "def" was handed out by the call before, so this one has nothing new to give.
  EXPECT_EQ(channel_readline(channel_, buffer, sizeof buffer, &error), CH_READ_INCOMPLETE);
  EXPECT_STREQ(buffer, "");

  // The length 8 is passed because the text contains a NUL, at which a string built from the
  // literal alone would stop.
  peer_writes(std::string("g\rh\ni\0j\n", 8));
  EXPECT_EQ(channel_readline(channel_, buffer, sizeof buffer, &error), 1);
  EXPECT_STREQ(buffer, "g");
  EXPECT_EQ(channel_readline(channel_, buffer, sizeof buffer, &error), 1);
  EXPECT_STREQ(buffer, "h");
  EXPECT_EQ(channel_readline(channel_, buffer, sizeof buffer, &error), 1);  // a NUL ends a line too
  EXPECT_STREQ(buffer, "i");
  EXPECT_EQ(channel_readline(channel_, buffer, sizeof buffer, &error), 1);
  EXPECT_STREQ(buffer, "j");

  peer_writes("12345\n");
  // A buffer of 6 holds 5 characters and the terminator. The line feed was not reached and stays
  // for a later read.
  EXPECT_EQ(channel_readline(channel_, buffer, 6, &error), CH_READ_TRUNCATED);  // n - 1 characters
  EXPECT_STREQ(buffer, "12345");
  // A buffer of 1 has room for the terminator only, so no character is taken.
  EXPECT_EQ(channel_readline(channel_, buffer, 1, &error), CH_READ_TRUNCATED);

  close(pair_[1]);
  pair_[1] = -1;
  // A result of 0 is an empty line here, not the end of the file. The end follows only when the
  // remaining line feed has been used up.
  EXPECT_EQ(channel_readline(channel_, buffer, sizeof buffer, &error), 0);  // the line feed left behind
  EXPECT_EQ(channel_readline(channel_, buffer, sizeof buffer, &error), CH_READ_EOF);
}

TEST_F(ChannelPairTest, ReadServesTheLineBufferFirst) {
  char buffer[64];
  int32_t error = 0;
  peer_writes("line\nrest");
  EXPECT_EQ(channel_readline(channel_, buffer, sizeof buffer, &error), 4);
  // The line read had already fetched "rest" from the socket into the channel's buffer. A raw read
  // must take it from there first, or these bytes would be lost.
  EXPECT_EQ(channel_read(channel_, buffer, 2, &error), 2);
  EXPECT_EQ(std::string(buffer, 2), "re");
  EXPECT_EQ(channel_read(channel_, buffer, sizeof buffer, &error), 2);
  EXPECT_EQ(channel_read(channel_, buffer, sizeof buffer, &error), -1);  // would block
  // Going back to the state before logon shows that the state is checked before anything is read.
  channel_->state = CH_CONNECTED;
  EXPECT_EQ(channel_read(channel_, buffer, sizeof buffer, &error), -1);
  EXPECT_TRUE(recorder_.hasCode(41000));
}

// In element mode a read goes on while the transport gives bytes; the error that stopped it is the
// next read's result, not lost to it (here the reset of a peer that closed with our bytes unread, then
// the end of file).
TEST_F(ChannelPairTest, ElementModeReadsOnAndKeepsWhatStoppedItForTheNextRead) {
  ASSERT_EQ(channel_set_element_mode(channel_, nullptr), 1);
  // Written straight to the socket, past the channel, so that the peer has unread bytes when it
  // closes. That turns its close into a connection reset.
  ASSERT_EQ(send(pair_[0], "unread", 6, 0), 6);
  peer_writes("abc");
  peer_writes("def");
  close(pair_[1]);
  pair_[1] = -1;
  char buffer[64];
  int32_t error = 0;
  // Both writes arrive in a single read, although the reset was met along the way.
  ASSERT_EQ(channel_read(channel_, buffer, sizeof buffer, &error), 6);
  EXPECT_EQ(std::string(buffer, 6), "abcdef");
  EXPECT_EQ(channel_read(channel_, buffer, sizeof buffer, &error), -1);
  EXPECT_EQ(err_number(error), ERR_WSAECONNRESET);
  // In channel_read 0 means the end of the file, unlike in channel_readline.
  EXPECT_EQ(channel_read(channel_, buffer, sizeof buffer, &error), 0);
}

TEST_F(ChannelPairTest, WriteErrorDiscardsEveryLaterMessage) {
  close(pair_[1]);
  pair_[1] = -1;
  // Queueing succeeds even though the peer is gone, since nothing is written yet. The failure
  // shows when the outgoing callback runs.
  ASSERT_EQ(channel_enqueue_line(channel_, "first\n"), 1);
  channel_outgoing_callback(channel_, -1, nullptr, nullptr);
  EXPECT_EQ(channel_->discard_output, 1);
  EXPECT_EQ(channel_enqueue_line(channel_, "second\n"), 0);
  EXPECT_TRUE(recorder_.logged("Discarded outgoing control channel message: second"));
}

TEST_F(ChannelPairTest, ElementModeWaitsForTheLastTextLine) {
  ASSERT_EQ(channel_enqueue_line(channel_, "last line\n"), 1);
  // The text line is still queued, and changing over now would mix it with elements, so the switch
  // is refused until the line has been written.
  EXPECT_EQ(channel_set_element_mode(channel_, nullptr), 0);
  channel_outgoing_callback(channel_, -1, nullptr, nullptr);
  char buffer[32] = {};
  // The line is 10 bytes long. Reading one byte less than the zeroed buffer holds keeps a
  // terminator behind it for the comparison below.
  ASSERT_EQ(recv(pair_[1], buffer, sizeof buffer - 1, 0), 10);
  EXPECT_STREQ(buffer, "last line\n");
  EXPECT_EQ(channel_set_element_mode(channel_, nullptr), 1);
  EXPECT_EQ(channel_enqueue_element(channel_, nullptr), 0);
}

TEST_F(ChannelPairTest, PeerPiecesNeedTheirSeparator) {
  // Here the test sets up by hand the fields that channel_init_callback works with, so the
  // callback can run without a connect.
  channel_->parameters = parameters_;
  channel_->state = CH_AUTHENTICATING;
  channel_->incoming_registered = 1;
  // Each of the two entries ends with a backslash and an n, while the final real newline ends the
  // line on the wire.
  peer_writes(
      "itc_param com.tessarin.interactivetransfer.connection.a=1\\ncom.tessarin.interactivetransfer.connection.b=2\\n\n");
  channel_init_callback(channel_, -1, nullptr, nullptr);
  EXPECT_STREQ(prop_get(parameters_, "com.tessarin.interactivetransfer.connection.a"), "1");
  EXPECT_STREQ(prop_get(parameters_, "com.tessarin.interactivetransfer.connection.b"), "2");
  // This entry lacks the closing separator, so it is dropped and its name stays unset.
  peer_writes("itc_param com.tessarin.interactivetransfer.connection.c=3\n");
  channel_init_callback(channel_, -1, nullptr, nullptr);
  EXPECT_EQ(prop_get(parameters_, "com.tessarin.interactivetransfer.connection.c"), nullptr);
  EXPECT_TRUE(recorder_.logged("initialization message: itc_param <"));
  EXPECT_FALSE(recorder_.logged("connection.a=1"));
  // A "version=" that is no number leaves the protocol as it was.
  channel_->state = CH_LOGGING_ON;
  peer_writes("version=x24\nversion=25\n");
  // One call handles one line. The first takes "version=x24" and leaves the protocol at -1, the
  // second takes "version=25".
  channel_init_callback(channel_, -1, nullptr, nullptr);
  EXPECT_EQ(channel_->agent_protocol, -1);
  channel_init_callback(channel_, -1, nullptr, nullptr);
  EXPECT_EQ(channel_->agent_protocol, 25);
  // The table belongs to the fixture, so the pointer lent to the channel is taken back before the
  // close.
  channel_->parameters = nullptr;
}

TEST(DataElement, TypeNamesAndPoolReuse) {
  sys_thread_register();
  EXPECT_STREQ(element_type_name(ELEMENT_DATA_TERMINATOR), "data terminator");
  EXPECT_STREQ(element_type_name(99), "unknowm");
  // The maximum is one buffer, so the second ordinary request gets null and only a forced one goes
  // above it.
  elembuf_pool* pool = elembuf_pool_create(1, 1, nullptr);
  data_element* first = elembuf_alloc(pool, ELEMBUF_OUTPUT, 0);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(elembuf_alloc(pool, ELEMBUF_OUTPUT, 0), nullptr);
  data_element* forced = elembuf_alloc(pool, ELEMBUF_OUTPUT, 1);
  ASSERT_NE(forced, nullptr);
  EXPECT_EQ(forced->number, 2);
  // Two buffers are out at this point. The forced one has to go back first to be the surplus one;
  // the other then goes to the free list and comes out again on the next request.
  elembuf_release(pool, forced);  // above the maximum: freed
  elembuf_release(pool, first);
  EXPECT_EQ(elembuf_alloc(pool, ELEMBUF_OUTPUT, 0), first);
  EXPECT_EQ(elembuf_alloc(pool, 7, 0), nullptr);
  elembuf_pool_free(pool);
}


// A chain released in one step writes the lines of releasing its buffers one by one, in their order,
// and wakes a stream waiting for buffers only once every buffer of the chain is back: the woken stream
// takes all of them without waiting again.
TEST(DataElement, AChainGoesBackWithTheLinesOfSingleReleasesAndWakesOnceItIsAllBack) {
  // This test uses no fixture, so it registers its own thread with the engine before using events
  // and the pool.
  sys_thread_register();
  Recorder recorder;
  tecl_callbacks callbacks{};
  callbacks.log = {log_line, &recorder};
  constexpr int kBuffers = 8;
  // The pool starts empty and creates its buffers on demand, up to 8.
  elembuf_pool* pool = elembuf_pool_create(0, kBuffers, &callbacks);
  const int32_t streams[2] = {sys_event_create(), sys_event_create()};
  // Takes free buffers until none is left or 8 are held, without forcing. The count of the chain
  // therefore shows how many were back at that moment.
  auto take_all = [&] {
    data_element_chain chain;
    for (int i = 0; i < kBuffers; ++i) {
      data_element* element = elembuf_alloc(pool, ELEMBUF_OUTPUT, 0);
      if (element == nullptr) break;
      // Each buffer names both streams' events, which are posted when it is released.
      element->available_events[0] = streams[0];
      element->available_events[1] = streams[1];
      chain.add(element);
    }
    return chain;
  };
  // Returns the lines about releases and postings and then empties the log, so each call covers
  // only what happened since the last one.
  auto release_lines = [&] {
    std::vector<std::string> lines;
    std::lock_guard<std::mutex> lock(recorder.mutex);
    for (const std::string& line : recorder.logs)
      if (line.rfind("Releasing", 0) == 0 || line.rfind("Posted", 0) == 0) lines.push_back(line);
    recorder.logs.clear();
    return lines;
  };

  data_element_chain first = take_all();
  ASSERT_EQ(first.count, kBuffers);
  for (data_element* element = first.head; element != nullptr;) {
    // The link is read before the release, because a released buffer belongs to the pool again.
    data_element* next = element->queue_next;
    elembuf_release(pool, element);
    element = next;
  }
  const std::vector<std::string> one_by_one = release_lines();
  // Each release writes three lines, so 8 buffers give 24.
  ASSERT_EQ(one_by_one.size(), 3u * kBuffers);

  data_element_chain second = take_all();
  ASSERT_EQ(second.count, kBuffers) << "the same buffers, from the free list";
  // The single releases above have left the event posted. Without the reset the waiter would wake
  // at once, before the chain is released.
  sys_event_reset(streams[1]);
  std::atomic<int> taken{-1};
  const int32_t waiter = engine_test::start_thread([&] {
    // Returning 1 makes a wait that timed out visible through the exit code checked after the
    // join.
    if (sys_event_wait(streams[1], 20000) != SYS_WAIT_OBTAINED) return 1;
    // If the wake-up came before the last buffer was back, this would find fewer than 8.
    data_element_chain got = take_all();
    taken = got.count;
    elembuf_release_chain(pool, got.head);
    return 0;
  });
  ASSERT_GE(waiter, 0);
  elembuf_release_chain(pool, second.head);
  int32_t exit_code = -1;
  ASSERT_EQ(sys_thread_join(waiter, &exit_code, 20000), SYS_WAIT_OBTAINED);
  EXPECT_EQ(exit_code, 0);
  EXPECT_EQ(taken.load(), kBuffers);
  std::vector<std::string> chained = release_lines();
  // The log was read after the join, so it also holds the waiter's release. Only the first 24
  // lines belong to the chain; the minimum keeps resize from adding empty lines when there are
  // fewer.
  chained.resize(std::min(chained.size(), one_by_one.size()));  // the waiter's own release follows
  // The free list gives the buffers back last first: the chain holds them in the other order.
  std::vector<std::string> expected;
  for (int i = kBuffers - 1; i >= 0; --i) expected.insert(expected.end(), one_by_one.begin() + 3 * i, one_by_one.begin() + 3 * i + 3);
  EXPECT_EQ(chained, expected);
  for (int32_t event : streams) sys_event_destroy(event);
  elembuf_pool_free(pool);
}

// ---- The channel over the UDP transport and the HTTP tunnel ----

// Joins a tunnel's byte stream to a TCP server on loopback, both ways, until either side closes.
class StreamBridge {
 public:
  StreamBridge(engine_test::TunnelServer& tunnel, uint16_t tcp_port)
      : thread_([this, &tunnel, tcp_port] { run(tunnel, tcp_port); }) {}
  // The loop looks at stop_ after each poll, so the join is quick once a stream is open. If no
  // stream ever arrives, it lasts until the 20 seconds of accept_stream are over.
  ~StreamBridge() {
    stop_ = true;
    thread_.join();
  }

 private:
  // Owns both descriptors once a stream has been accepted and closes them on the way out, even if
  // the connect to the server failed.
  void run(engine_test::TunnelServer& tunnel, uint16_t tcp_port) {
    const int stream = tunnel.accept_stream(std::chrono::seconds(20));
    if (stream < 0) return;
    const int tcp = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(tcp_port);
    if (::connect(tcp, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      char buffer[16384];
      bool open = true;
      while (open && !stop_) {
        // The short time-out is there for stop_, which would go unnoticed for as long as both
        // sides stayed silent in an unlimited poll.
        pollfd fds[2] = {{stream, POLLIN, 0}, {tcp, POLLIN, 0}};
        if (::poll(fds, 2, 20) <= 0) continue;
        for (int i = 0; i < 2 && open; ++i) {
          // Any event counts, not only data. On a hang-up or an error, recv returns 0 or less and
          // the bridge ends.
          if (fds[i].revents == 0) continue;
          const ssize_t got = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
          // fds[1 - i] is the opposite side. A send that takes fewer bytes ends the bridge, since
          // going on would leave a gap in the stream. MSG_NOSIGNAL keeps a closed receiver from
          // raising SIGPIPE.
          if (got <= 0 || ::send(fds[1 - i].fd, buffer, static_cast<size_t>(got), MSG_NOSIGNAL) != got) open = false;
        }
      }
    }
    ::close(tcp);
    ::close(stream);
  }

  // Declared before thread_ so that it is initialised before the thread starts reading it.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class ChannelTransportTest : public ChannelTest {
 protected:
  // Creates a control channel with the transport's options and connects it over that transport.
  int32_t connect_over(TransferServer& server, int32_t kind, uint16_t dial_port, const char* proxy = "") {
    channel_ = channel_create("control", "localhost", 1, CH_ENCRYPT_STRONG, trusting(server), nullptr, nullptr,
                              &callbacks_);
    if (channel_ == nullptr) return -1;
    // Each transport takes its options through a call of its own, which must come before the
    // connect. An empty proxy text leaves the tunnel direct.
    if (kind == TRANSPORT_PROTOCOL_UDP) {
      channel_udp_params params{};
      snprintf(params.server, sizeof params.server, "%s", "127.0.0.1");
      params.port = dial_port;
      params.remote_connection_id = 7;
      channel_set_udp_params(channel_, &params);
    } else {
      channel_set_http_proxy(channel_, proxy);
    }
    return channel_connect(channel_, "127.0.0.1", dial_port, kind, 20000, parameters_);
  }

  // The logon after a connect, and what the server saw of both.
  void expect_logon(TransferServer& server, uint16_t dial_port) {
    // dial_port is the port of the far side or the tunnel, not the server's own, and the parameter
    // block must report the port that was dialled.
    EXPECT_EQ(channel_->state, CH_CONNECTED);
    EXPECT_EQ(channel_->identity_verified, 1);
    ASSERT_EQ(channel_logon(channel_, "tester", kPassword, 20000), 1);
    EXPECT_EQ(channel_->state, CH_LOGGED_ON);
    ASSERT_TRUE(server.transcript().waitForEvent("logon accepted tester"));
    const std::vector<std::string> lines = received(server);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], "connect localhost itc high");
    EXPECT_EQ(lines[1], "user \"tester\" version=24");
    ASSERT_EQ(server.itcParameters().size(), 1u);
    EXPECT_NE(server.itcParameters()[0].find("com.tessarin.interactivetransfer.connection.port=" +
                                             std::to_string(dial_port)),
              std::string::npos);
  }
};

TEST_F(ChannelTransportTest, LogsOnOverTheUdpTransport) {
  TransferServerOptions options;
  options.password = kPassword;
  TransferServer server(options);
  udp_test::RealFarSide far(false, server.port());
  // The 1372 expected below follows from this value: 1400 less 20 bytes of IPv4 header and 8 bytes
  // of UDP header.
  prop_set(parameters_, "com.tessarin.interactivetransfer.engine.udp.ip_mtu_size", "1400");
  ASSERT_EQ(connect_over(server, TRANSPORT_PROTOCOL_UDP, far.port()), 1);
  EXPECT_STREQ(channel_->methods->name, "udp");
  EXPECT_TRUE(recorder_.logged("Calculated PMTU size for control channel: '1372'"));
  EXPECT_TRUE(recorder_.logged("The udp control channel transport was successfully connected"));
  expect_logon(server, far.port());
}

TEST_F(ChannelTransportTest, LogsOnOverTheHttpTunnelDirectAndThroughAProxy) {
  for (const bool through_proxy : {false, true}) {
    SCOPED_TRACE(through_proxy ? "through a proxy" : "direct");
    TransferServerOptions options;
    options.password = kPassword;
    TransferServer server(options);
    engine_test::TunnelServer tunnel;
    // Declared after the server and the tunnel, so it is destroyed before them and its thread has
    // ended while both still exist.
    StreamBridge bridge(tunnel, server.port());
    // The proxy also runs in the direct pass, so its connection count can show that it was left
    // out.
    engine_test::ForwardProxy proxy;
    const std::string proxy_text = through_proxy ? "127.0.0.1:" + std::to_string(proxy.port()) : "";
    const uint16_t tunnel_port = static_cast<uint16_t>(tunnel.port());
    ASSERT_EQ(connect_over(server, TRANSPORT_PROTOCOL_HTTP, tunnel_port, proxy_text.c_str()), 1);
    EXPECT_STREQ(channel_->methods->name, "http");
    expect_logon(server, tunnel_port);
    EXPECT_EQ(proxy.client_connections() > 0, through_proxy);
    // The next pass creates a new channel and a new context, so both are released here and cleared
    // for TearDown.
    channel_close(channel_);
    channel_ = nullptr;
    if (context_ != nullptr) SSL_CTX_free(context_);
    context_ = nullptr;
  }
}

TEST_F(ChannelTransportTest, MissingOrBadTransportOptionsAreRefusedByTheTransport) {
  TransferServer server;
  // UDP without a server entry: the transport refuses to create the connection.
  channel_ = channel_create("control", "localhost", 1, CH_ENCRYPT_STRONG, trusting(server), nullptr, nullptr,
                            &callbacks_);
  EXPECT_EQ(channel_connect(channel_, "127.0.0.1", server.port(), TRANSPORT_PROTOCOL_UDP, 2000, parameters_), 0);
  EXPECT_TRUE(recorder_.hasCode(41508));
  // 41019 is the code seen above for an unknown transport kind. Its absence shows that UDP was
  // recognised and the refusal came from the missing options.
  EXPECT_FALSE(recorder_.hasCode(41019));
  channel_close(channel_);
  // An HTTP proxy that is not host:port.
  channel_ = channel_create("control", "localhost", 1, CH_ENCRYPT_STRONG, context_, nullptr, nullptr, &callbacks_);
  channel_set_http_proxy(channel_, "no-port-here");
  // The malformed proxy text was accepted when it was set; it is refused only here, when the
  // transport uses it.
  EXPECT_EQ(channel_connect(channel_, "127.0.0.1", server.port(), TRANSPORT_PROTOCOL_HTTP, 2000, parameters_), 0);
  EXPECT_TRUE(recorder_.hasCode(41405));
  EXPECT_FALSE(recorder_.hasCode(41019));
}

}  // namespace
