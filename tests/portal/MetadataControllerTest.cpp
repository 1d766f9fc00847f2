// File metadata requests against the HTTPS portal stand-in: what is extracted of each file, what the
// PUT carries and where it goes, how the reply reads, and which requests are refused before anything
// is read or sent.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <json/json.h>

#include "common/Base64Codec.h"
#include "config/JsonConfig.h"
#include "config/JsonValueHelper.h"
#include "modules/base/ServiceContainer.h"
#include "portal/FileHeaderExtractor.h"
#include "portal/MediaInfoLibrary.h"
#include "portal/MetadataController.h"
#include "portal/XMLExtractor.h"
#include "tests/support/LineCapture.h"
#include "tests/support/PortalClient.h"
#include "tests/support/RecordingEventNotifier.h"
#include "tests/support/TempFolder.h"

namespace {

const char* const kToken = "tok-meta-secret";
const char* const kHost = "acme.portal.test";
const char* const kTarget = "/REST/v5.0/meta/x";

// Replaces the configured REST server by the test portal's domain, so that a request with
// portalurl acme arrives at kHost.
struct PortalSettings : JsonConfig {
  PortalSettings() : JsonConfig(fileops::FilePath()) {}
  std::string getRestServer() const override { return PortalStandIn::kDomain; }
};

Json::Value parsed(const std::string& text) {
  Json::Value value;
  EXPECT_TRUE(JsonValueHelper::parseText(text, value, false)) << text;
  return value;
}

std::string decoded(const std::string& base64) { return Base64Codec().decodeToString(base64); }

// A 44-byte header and a short run of silence: a valid PCM WAV file.
std::string smallWav() {
  // Writes the low bytes first, as RIFF fields need: le(1600, 4) gives 40 06 00 00 in hexadecimal.
  auto le = [](std::uint32_t v, int bytes) {
    std::string out;
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    return out;
  };
  // 800 mono samples of 16 bits make 1600 data bytes, a tenth of a second at 8000 Hz. The RIFF
  // size is 36 + 1600 = 1636, since it leaves out its own eight bytes of tag and length; the byte
  // rate is 8000 * 2 = 16000.
  const std::uint32_t samples = 800;
  const std::uint32_t dataBytes = samples * 2;
  return "RIFF" + le(36 + dataBytes, 4) + "WAVE" + "fmt " + le(16, 4) + le(1, 2) + le(1, 2) + le(8000, 4) +
         le(16000, 4) + le(2, 2) + le(16, 2) + "data" + le(dataBytes, 4) + std::string(dataBytes, '\0');
}

// Holds one controller with a test portal and an eight-byte file. Member order matters: the
// controller's library path is built from files, and client takes settings, so both must be
// declared earlier.
class Metadata : public ::testing::Test {
 protected:
  Metadata() {
    // Trace level lets the detailed lines through, so the search for the token covers them as
    // well.
    logger::get_logger("PLMetadataRestCall")->set_level(logger::trace);
    // The container gets the address of a member, so the destructor must unregister it before the
    // member is destroyed.
    ServiceContainer::registerInstance<IEventNotifier>(&notifier);
    head = files.write("head.bin", "ABCDEFGH");
  }
  ~Metadata() override { ServiceContainer::unregister<IEventNotifier>(); }

  // A request of `filelist` (JSON text) with the usual endpoint, token and `extra` members.
  static std::string content(const std::string& filelist, const std::string& extra = "") {
    // Both arguments are spliced in unescaped, which lets cases pass malformed lists; a non-empty
    // extra must end with its own comma, because filelist follows directly.
    return R"({"portalurl":"acme","endpoint":"meta/x","token":")" + std::string(kToken) + R"(",)" + extra +
           R"("filelist":)" + filelist + "}";
  }

  static MessagingService::SessionMessage message(const std::string& text) {
    MessagingService::SessionMessage request;
    request.type = "request";
    request.context = "filemetadata";
    request.messageid = "m-1";
    request.originator = "page";
    request.session = "s-1";
    request.content = text;
    return request;
  }

  // The reply's content.
  Json::Value ask(const std::string& text) {
    const MessagingService::SessionMessage reply = controller.processRequest(message(text));
    EXPECT_EQ(reply.context, "filemetadataresult");
    EXPECT_EQ(reply.messageid, "m-1");
    return parsed(reply.content);
  }

  std::string raw(const std::string& path, std::uint64_t offset, std::uint64_t length) const {
    return R"({"path":")" + path + R"(","data":{"type":"RAW","offset":)" + std::to_string(offset) +
           R"(,"length":)" + std::to_string(length) + "}}";
  }

  TempFolder files;
  std::string head;
  LineCapture capture;
  PortalSettings settings;
  RecordingEventNotifier notifier;
  PortalClient client{settings};
  PortalStandIn& portal = client.portal;
  // Points to a library that does not exist below the temporary folder, so requests through this
  // controller run without media information.
  MetadataController controller{std::make_shared<MediaInfoLibrary>(files.path() + "/missing/libmediainfo.so.0")};
};

TEST_F(Metadata, PutsTheExtractedValuesOfEveryElement) {
  portal.script(kHost, "PUT", kTarget, {200, R"({"ok":true})"});
  // The file holds ABCDEFGH. The elements are, in order: ABCD, a range cut short to GH by the end
  // of the file, an offset past the end, a lower-case type without offset, an element without
  // data, a repeat of the first, and a missing file. Where nothing can be extracted the value is
  // empty, and the request still succeeds.
  const std::string list = "[" + raw(head, 0, 4) + "," + raw(head, 6, 100) + "," + raw(head, 100, 4) + "," +
                           R"({"path":")" + head + R"(","data":{"type":"raw","length":4}},)" +
                           R"({"path":")" + files.path() + R"(/absent","name":"n","size":7},)" +
                           raw(head, 0, 4) + "," + raw(files.path() + "/absent", 0, 4) + "]";
  // The attributes are merged into the top level of the body, but the file list wins over an
  // attribute named files.
  const Json::Value reply = ask(content(list, R"("attributes":{"job":"j-1","files":"replaced"},)"));
  EXPECT_EQ(reply["status"].asString(), "success");
  EXPECT_FALSE(reply.isMember("error") && !reply["error"].isNull());
  EXPECT_EQ(reply["response"].asString(), R"({"ok":true})");

  const auto all = portal.exchanges();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].method, "PUT");
  EXPECT_EQ(all[0].host, kHost);
  EXPECT_EQ(all[0].target, kTarget);
  EXPECT_EQ(all[0].headers.at("authorization"), std::string("Parcelon authToken=") + kToken);
  EXPECT_EQ(all[0].headers.count("content-encoding"), 0u);
  const Json::Value body = parsed(all[0].body);
  EXPECT_EQ(body.getMemberNames(), (std::vector<std::string>{"files", "job"}));
  const Json::Value& sent = body["files"];
  ASSERT_EQ(sent.size(), 7u);
  // Base64 of the extracted bytes, so QUJDRA== is ABCD and R0g= is GH. The nullptr marks the
  // element without data, which is sent unchanged apart from its removed path.
  const char* const values[] = {"QUJDRA==", "R0g=", "", "", nullptr, "QUJDRA==", ""};
  for (Json::ArrayIndex i = 0; i < sent.size(); ++i) {
    EXPECT_FALSE(sent[i].isMember("path")) << i;
    if (values[i] == nullptr) {
      EXPECT_EQ(JsonValueHelper::compactText(sent[i]), "{\"name\":\"n\",\"size\":7}\n");
    } else {
      EXPECT_EQ(sent[i]["data"]["value"].asString(), values[i]) << i;
    }
  }
  EXPECT_EQ(sent[0]["data"]["type"].asString(), "RAW");

  bool traced = false;
  for (const auto& line : capture.lines()) {
    EXPECT_EQ(line.find(kToken), std::string::npos) << line;
    // The token must be absent from every line, and at least one request line must show the mask.
    traced = traced || (line.find("metadata request") != std::string::npos && line.find("******") != std::string::npos);
  }
  EXPECT_TRUE(traced);
}

TEST_F(Metadata, AnyReplyButTwoHundredFails) {
  struct Case {
    PortalStandIn::Answer answer;
    const char* error;
    const char* response;
  };
  // Success is 200 alone: even 204 fails. The last answer yields -1 instead of an HTTP status, and
  // its nullptr skips the response comparison.
  const Case cases[] = {
      {{204, ""}, "Rest call failed with status code: 204", ""},
      {{500, R"({"why":"x"})"}, "Rest call failed with status code: 500", R"({"why":"x"})"},
      {{200, "", true}, "Rest call failed with status code: -1", nullptr},
  };
  for (const Case& c : cases) {
    portal.script(kHost, "PUT", kTarget, c.answer);
    const Json::Value reply = ask(content("[" + raw(head, 0, 2) + "]"));
    EXPECT_EQ(reply["status"].asString(), "fail");
    EXPECT_EQ(reply["error"]["code"].asString(), "code");
    EXPECT_EQ(reply["error"]["message"].asString(), c.error);
    if (c.response != nullptr) {
      EXPECT_EQ(reply["response"].asString(), c.response);
    }
  }
}

TEST_F(Metadata, RefusedRequestsReadAndSendNothing) {
  // Takes the JSON library's own text for reading a string as an unsigned number, so the
  // expectation below does not depend on that wording.
  std::string notUnsigned;
  try {
    Json::Value("7").asUInt64();
  } catch (const std::exception& e) {
    notUnsigned = e.what();
  }
  const std::string one = "[" + raw(head, 0, 4) + "]";
  auto with = [&](const std::string& portalurl, const std::string& endpoint) {
    return R"({"portalurl":")" + portalurl + R"(","endpoint":")" + endpoint + R"(","token":"t","filelist":)" + one + "}";
  };
  struct Case {
    std::string content;
    std::string error;  // a part of the error message
  };
  // An offset given as the text "12" is refused although it holds digits, and a length of 1 << 40
  // is refused with a message naming 1048576. The portalurl cases refuse dotted and empty names;
  // the truncated request stops just after the path's opening quote.
  const std::vector<Case> cases = {
      {content("[]"), "missing file list"},
      {R"({"portalurl":"acme","endpoint":"meta/x"})", "missing file list"},
      {content(R"([{"path":"x","data":{"type":"RAW","offset":"12","length":4}}])"), notUnsigned},
      {content(R"([{"path":"x","data":{"type":"RAW","offset":-1,"length":4}}])"), "UInt64"},
      {content("[" + raw(head, 0, std::uint64_t(1) << 40) + "]"), "1048576"},
      {with("evil.test/x#", "meta/x"), "portalurl"},
      {with("a.b", "meta/x"), "portalurl"},
      {with("", "meta/x"), "portalurl"},
      {with("acme", "../x"), "endpoint"},
      {with("acme", "x?y"), "endpoint"},
      {with("acme", "//h/x"), "endpoint"},
      {with("acme", "/x"), "endpoint"},
      {with("acme", "a\\b"), "endpoint"},
      {with("acme", "a\\u0001b"), "endpoint"},
      {content(one) + " trailing", "not JSON"},
      {content(one).substr(0, content(one).find("filelist") + 20), "not JSON"},
      {content(R"(["just text"])"), "not an object"},
  };
  // ru_maxrss is a high-water mark that does not fall when memory is freed, so even a short-lived
  // large buffer inside the loop would show in the difference.
  rusage before{};
  ::getrusage(RUSAGE_SELF, &before);
  for (const Case& c : cases) {
    const Json::Value reply = ask(c.content);
    EXPECT_EQ(reply["status"].asString(), "fail") << c.content;
    EXPECT_NE(reply["error"]["message"].asString().find(c.error), std::string::npos)
        << c.content << " -> " << reply["error"]["message"].asString();
    EXPECT_EQ(reply["response"].asString(), "");
  }
  rusage after{};
  ::getrusage(RUSAGE_SELF, &after);
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 64 * 1024);  // kilobytes: no page-sized buffer was taken
  EXPECT_TRUE(portal.exchanges().empty());
}

TEST_F(Metadata, FilePathsAreReadAsStrictlyAsTheRequest) {
  // The element without a path contributes the empty string, and the two b elements collapse into
  // one.
  const std::string list = R"([{"path":"b"},{"path":"a"},{"path":"b","data":{"type":"RAW"}},{"name":"x"}])";
  EXPECT_EQ(controller.getFilePaths(message(content(list))), (std::set<std::string>{"", "a", "b"}));
  EXPECT_EQ(controller.getFilePaths(message("/* page */ " + content(list))), (std::set<std::string>{"", "a", "b"}));
  // A missing, empty or non-array file list is no error here and gives an empty set.
  for (const std::string& none : {content("[]"), content("{}"), std::string(R"({"token":"t"})")})
    EXPECT_TRUE(controller.getFilePaths(message(none)).empty()) << none;
  const std::string whole = content(list);
  // Trailing JSON, a text cut inside the path key, empty content, a numeric path and a non-object
  // element must throw rather than give a partial set.
  for (const std::string& bad : {whole + " {}", whole.substr(0, whole.find("filelist") + 16), std::string(""),
                                 content(R"([{"path":7}])"), content("[3]")})
    EXPECT_THROW(controller.getFilePaths(message(bad)), std::runtime_error) << bad;
}

TEST_F(Metadata, MissingMediaLibraryGivesItsTextAndTheRequestGoesOn) {
  portal.script(kHost, "PUT", kTarget, {200, "{}"});
  const std::string wav = files.write("tone.wav", smallWav());
  // The XML element gets the library's load-failure text as its Base64 value, while the RAW
  // element beside it is still read: QQ== is A.
  const Json::Value reply = ask(content(R"([{"path":")" + wav + R"(","data":{"type":"XML"}},)" + raw(head, 0, 1) + "]"));
  EXPECT_EQ(reply["status"].asString(), "success");
  ASSERT_EQ(portal.exchanges().size(), 1u);
  const Json::Value sent = parsed(portal.exchanges()[0].body)["files"];
  EXPECT_EQ(decoded(sent[0]["data"]["value"].asString()), "Unable to load MediaInfo.dll");
  EXPECT_EQ(sent[1]["data"]["value"].asString(), "QQ==");
}

TEST(MediaReport, IsOneLineOfTheLibrarysXml) {
  TempFolder folder;
  const std::string wav = folder.write("tone.wav", smallWav());
  auto library = std::make_shared<MediaInfoLibrary>();
  ASSERT_NE(library->load(), nullptr) << "the media library is not installed";
  XMLExtractor extractor(library);
  const std::string report = decoded(extractor.extract(wav));
  EXPECT_NE(report.find("<MediaInfo"), std::string::npos) << report;
  EXPECT_EQ(report.find_first_of("\r\n"), std::string::npos);
}

TEST_F(Metadata, EightThreadsShareOneControllerAndOneLibraryLoad) {
  portal.script(kHost, "PUT", kTarget, {200, "{}"});
  auto library = std::make_shared<MediaInfoLibrary>();
  MetadataController shared(library);
  const std::string wav = files.write("tone.wav", smallWav());
  const std::string text = content(R"([{"path":")" + wav + R"(","data":{"type":"XML"}},)" + raw(head, 2, 2) + "]");
  std::vector<std::string> statuses(8);
  std::vector<std::thread> threads;
  // Each thread writes its own element of a vector sized beforehand, so no lock is needed; i is
  // captured by value because the loop goes on changing it.
  for (std::size_t i = 0; i < statuses.size(); ++i)
    threads.emplace_back([&, i] { statuses[i] = parsed(shared.processRequest(message(text)).content)["status"].asString(); });
  for (auto& thread : threads) thread.join();
  for (const auto& status : statuses) EXPECT_EQ(status, "success");
  // Eight requests through one controller must share a single load, even when their first uses
  // overlap.
  EXPECT_EQ(library->loads(), 1);
  const auto all = portal.exchanges();
  ASSERT_EQ(all.size(), 8u);
  // Arrival order is open, but the eight requests are identical, so each body is checked alike;
  // Q0Q= is the two bytes CD from offset 2.
  for (const auto& exchange : all) {
    const Json::Value sent = parsed(exchange.body)["files"];
    EXPECT_NE(decoded(sent[0]["data"]["value"].asString()).find("<MediaInfo"), std::string::npos);
    EXPECT_EQ(sent[1]["data"]["value"].asString(), "Q0Q=");
  }
}

}  // namespace
