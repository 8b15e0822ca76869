/*
 * Checks the devhub helpers from the outside: work files are read into one queue of job objects,
 * node-given names are flattened to single file names, a Recorder writes receipts, artifacts and
 * finished chat streams under its output folder and logs each request, and a WorkQueue holds jobs
 * back until a health report carries a named token. Each test that touches files makes its own
 * folder with TempDir, which is deleted with everything in it when the test ends.
 */
#include "devhub/devhub.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

using namespace talmyr;
namespace fs = std::filesystem;

namespace {
// mkdtemp swaps the XXXXXX for unique characters and creates the folder, editing the buffer in
// place, which is why the template is a writable std::string.
struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "talmyr-devhub-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path); }
};
// Reads in binary so bytes such as the NUL in an artifact body compare exactly.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
}  // namespace

// readWorkFile takes either a top-level array or an object holding an "assignments" array, and an
// empty path gives an empty list, not an error; malformed JSON, an element that is not an object,
// or a missing file all fail.
TEST(DevHub, WorkFile) {
  TempDir dir;
  auto write = [&](const char* name, const char* text) {
    // The temporary stream closes at the end of this statement, so the file is complete before
    // readWorkFile opens it.
    std::ofstream(dir.path / name) << text;
    return dir.path / name;
  };
  auto arr = devhub::readWorkFile(write("a.json", R"([{"job_id":"j1"},{"job_id":"j2"}])"));
  ASSERT_TRUE(arr);
  ASSERT_EQ(arr->size(), 2u);
  EXPECT_EQ((*arr)[1]["job_id"], "j2");
  auto obj = devhub::readWorkFile(write("b.json", R"({"assignments":[{"job_id":"j3"}]})"));
  ASSERT_TRUE(obj);
  EXPECT_EQ(obj->size(), 1u);
  EXPECT_TRUE(devhub::readWorkFile("")->empty());
  EXPECT_FALSE(devhub::readWorkFile(write("c.json", "{nope")));
  EXPECT_FALSE(devhub::readWorkFile(write("d.json", "[1]")));
  EXPECT_FALSE(devhub::readWorkFile(dir.path / "missing.json"));
}

// safeName turns slashes, backslashes and spaces into underscores; a name that is exactly ".." or
// empty becomes "_", so it can name neither the parent nor the folder itself, while ".." inside a
// longer name is harmless once the separators are gone.
TEST(DevHub, NamesFromTheNodeStayInsideTheFolder) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {{"job-1.a_b", "job-1.a_b"}, {"../../etc/passwd", ".._.._etc_passwd"}, {"..", "_"}, {"", "_"},
               {"a/b\\c d", "a_b_c_d"}};
  for (const auto& c : cases) EXPECT_EQ(devhub::safeName(c.in), c.want) << c.in;
}

// A receipt is written to receipts/ under the safeName of its job_id; the same id a second time
// gets a "-2" suffix instead of overwriting the first. A storage PUT body goes to artifacts/ under
// the path after /storage/ with its slashes turned into "__".
TEST(DevHub, ReceiptsAndArtifactsAreWritten) {
  TempDir dir;
  std::ostringstream log;
  devhub::Recorder rec(dir.path / "out", log);
  ASSERT_TRUE(rec.open());

  testsupport::HubRequest receipt;
  receipt.tag = "receipt";
  receipt.method = "POST";
  receipt.path = "/api/v1/node/receipt";
  receipt.body = R"({"job_id":"../job 7","result_hash_hex":"ab"})";
  receipt.json = nlohmann::json::parse(receipt.body);
  receipt.isSigned = true;
  receipt.signatureValid = true;
  rec.handle(receipt);
  rec.handle(receipt);

  testsupport::HubRequest put;
  put.tag = "storage_put";
  put.method = "PUT";
  put.path = "/storage/artifacts/job7/result";
  // The explicit length of 5 keeps the leading NUL byte, which a plain C string would cut off.
  put.body = std::string("\x00\x01png", 5);
  rec.handle(put);

  EXPECT_EQ(slurp(dir.path / "out/receipts/.._job_7.json"), receipt.body);
  EXPECT_EQ(slurp(dir.path / "out/receipts/.._job_7-2.json"), receipt.body);
  EXPECT_EQ(slurp(dir.path / "out/artifacts/artifacts__job7__result"), put.body);
  // Each handled request adds one line: method, path, tag, then "signature ok" for a valid signed
  // request or "unsigned".
  EXPECT_EQ(slurp(dir.path / "out/requests.log"),
            "POST /api/v1/node/receipt receipt signature ok\nPOST /api/v1/node/receipt receipt signature ok\n"
            "PUT /storage/artifacts/job7/result storage_put unsigned\n");
}

// readWorkFiles joins the files' jobs in the order the paths are given; one bad file fails the
// whole call, and no paths gives an empty queue.
TEST(DevHub, WorkFilesQueueInOrder) {
  TempDir dir;
  std::ofstream(dir.path / "a.json") << R"([{"job_id":"j1"},{"job_id":"j2"}])";
  std::ofstream(dir.path / "b.json") << R"({"assignments":[{"job_id":"j3"}]})";
  auto queue = devhub::readWorkFiles({dir.path / "a.json", dir.path / "b.json"});
  ASSERT_TRUE(queue);
  ASSERT_EQ(queue->size(), 3u);
  EXPECT_EQ((*queue)[0]["job_id"], "j1");
  EXPECT_EQ((*queue)[2]["job_id"], "j3");
  EXPECT_TRUE(devhub::readWorkFiles({})->empty());
  EXPECT_FALSE(devhub::readWorkFiles({dir.path / "a.json", dir.path / "missing.json"}));
}

// chatText reads only "data:" lines, parses each as JSON and appends the string content of every
// choice's delta in order. A role-only delta, a non-string content, a comment line, "[DONE]" and
// an object without choices add nothing, CRLF endings work, events after "[DONE]" are still read,
// and a last event without a blank line after it still counts.
TEST(DevHub, ChatTextIsTheDeltasOfTheDataEvents) {
  const std::string events =
      "data: {\"choices\":[{\"delta\":{\"role\":\"assistant\"}}]}\n\n"
      "data: {\"choices\":[{\"delta\":{\"content\":\"Hel\"}}]}\r\n\r\n"
      ": keep-alive\n"
      "data: {\"choices\":[{\"delta\":{\"content\":\"lo\"}},{\"delta\":{\"content\":\"!\"}}]}\n\n"
      "data: {\"choices\":[{\"delta\":{\"content\":7}}]}\n\n"
      "data: [DONE]\n\n"
      "data: {\"error\": \"boom\"}\n\n"
      "data: {\"choices\":[{\"delta\":{\"content\":\" end\"}}]}";
  EXPECT_EQ(devhub::chatText(events), "Hello! end");
  EXPECT_EQ(devhub::chatText(""), "");
}

TEST(DevHub, AStreamIsWrittenOnceItsUploadHasEnded) {
  TempDir dir;
  std::ostringstream log;
  devhub::Recorder rec(dir.path / "out", log);
  ASSERT_TRUE(rec.open());

  testsupport::HubRequest stream;
  stream.tag = "stream";
  stream.method = "POST";
  stream.path = "/api/v1/node/inference/stream/chat-1";
  stream.isSigned = stream.signatureValid = true;
  stream.body = "data: {\"choices\":[{\"delta\":{\"content\":\"Hi\"}}]}\n\n";
  testsupport::HubRequest heartbeat;
  heartbeat.tag = "heartbeat";
  heartbeat.method = "POST";
  heartbeat.path = "/api/v1/node/heartbeat";
  std::vector<testsupport::HubRequest> requests{stream, heartbeat};

  // The upload still runs: the later request is written, the stream waits.
  EXPECT_TRUE(rec.anyReady(requests));
  // A stream with no answeredStatus is not ready, so handleReady writes only the heartbeat and
  // reports that it wrote something; a second call finds nothing left.
  EXPECT_TRUE(rec.handleReady(requests));
  EXPECT_FALSE(rec.anyReady(requests));
  EXPECT_FALSE(rec.handleReady(requests));
  EXPECT_FALSE(fs::exists(dir.path / "out/streams/chat-1.events"));

  requests[0].body += "data: {\"choices\":[{\"delta\":{\"content\":\" there\"}}]}\n\n";
  // Setting the answered status marks the upload as ended; the stream is then written whole, with
  // its raw events, its joined chat text and a log line, and requests.log lists requests in the
  // order they were written, not the order received.
  requests[0].answeredStatus = 200;
  EXPECT_TRUE(rec.anyReady(requests));
  EXPECT_TRUE(rec.handleReady(requests));
  EXPECT_FALSE(rec.anyReady(requests));
  EXPECT_EQ(slurp(dir.path / "out/streams/chat-1.events"), requests[0].body);
  EXPECT_EQ(slurp(dir.path / "out/streams/chat-1.txt"), "Hi there");
  EXPECT_NE(log.str().find("devhub: chat chat-1: Hi there\n"), std::string::npos) << log.str();
  EXPECT_EQ(slurp(dir.path / "out/requests.log"),
            "POST /api/v1/node/heartbeat heartbeat unsigned\n"
            "POST /api/v1/node/inference/stream/chat-1 stream signature ok\n");
}

// release hands out jobs in order up to the first one naming a devhub_after_health token; that job
// and all after it wait until some health request's message holds the token as a whole
// comma-separated entry. The gate key is stripped from the job it releases.
TEST(DevHub, WorkWaitsForTheHealthTokenItNames) {
  devhub::WorkQueue queue({{{"job_id", "a"}},
                           {{"job_id", "chat"}, {"devhub_after_health", "cap:native_streaming:1"}},
                           {{"job_id", "after-chat"}}});
  auto health = [](const char* message) {
    testsupport::HubRequest r;
    r.tag = "health";
    r.json = {{"message", message}};
    return r;
  };
  std::vector<testsupport::HubRequest> requests;
  auto first = queue.release(requests);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0]["job_id"], "a");
  EXPECT_EQ(queue.pending(), 2u);

  // A token that only starts with the wanted one, or another report's token, is not it.
  requests.push_back(health("gpu-detect:missing,cap:native_streaming:0,native-inference-ready:0"));
  // "cap:native_streaming:10" starts with the wanted token but is not equal to it, so it does not
  // open the gate.
  requests.push_back(health("cap:native_streaming:10"));
  EXPECT_TRUE(queue.release(requests).empty());
  EXPECT_TRUE(queue.release(requests).empty());

  // Once the exact token appears, the held job and the one behind it come out together in one
  // release.
  requests.push_back(health("cap:native_streaming:1,native-inference-ready:1"));
  auto rest = queue.release(requests);
  ASSERT_EQ(rest.size(), 2u);
  EXPECT_EQ(rest[0], (nlohmann::json{{"job_id", "chat"}}));
  EXPECT_EQ(rest[1]["job_id"], "after-chat");
  EXPECT_EQ(queue.pending(), 0u);
  EXPECT_TRUE(queue.release(requests).empty());
}
