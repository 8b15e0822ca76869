#include "blob/blob.h"

#include <gtest/gtest.h>

#include "core/crypto.h"
#include "hub/hub_fixture.h"
#include "support/container_fixtures.h"

using namespace talmyr;
using namespace talmyr::hubtest;
using testsupport::ScratchDir;
using testsupport::UploadMode;

namespace {

class BlobUpload : public HubTest {
 protected:
  blob::Options opts() {
    blob::Options o;
    o.ambient = o.ambient.withClock(clock);
    return o;
  }
  ScratchDir dir;
};

const std::string kEmptySha = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

}  // namespace

TEST_F(BlobUpload, HubPathIsASignedPostAndTheManifestIsSigned) {
  auto c = client();
  const std::string content(300000, 'z');
  auto path = dir.write("artifact.bin", content);
  auto r = blob::Upload(ctx, &c, " job-1 ", path, opts());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->URL, hub.baseUrl() + "/api/v1/blob/job-1");
  EXPECT_EQ(r->Key, "artifacts/job-1/result");
  EXPECT_EQ(r->Hash, core::crypto::sha256Hex(content));

  auto post = only("/api/v1/blob/upload/job-1");
  EXPECT_EQ(post.method, "POST");
  EXPECT_TRUE(post.signatureValid) << post.signatureError;
  EXPECT_EQ(post.header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(post.header("Content-Length"), "300000");
  EXPECT_EQ(post.header("X-Node-Timestamp"), kNow);
  EXPECT_EQ(hub.storedObject("artifacts/job-1/result"), content);

  auto manifest = only("/storage/artifacts/job-1/result.manifest.json");
  EXPECT_EQ(manifest.tag, "manifest");
  EXPECT_TRUE(manifest.signatureValid) << manifest.signatureError;
  EXPECT_EQ(manifest.header("Content-Type"), "application/json");
  EXPECT_FALSE(manifest.header("X-Node-Pubkey"));
  EXPECT_EQ(manifest.body, R"({"job_id":"job-1","node_pubkey":")" + kPubHex +
                               R"(","object_key":"artifacts/job-1/result","sha256":")" + r->Hash +
                               R"(","signature_b64":")" + manifest.json["signature_b64"].get<std::string>() +
                               R"(","size_bytes":300000,"submitted_at":"2023-11-14T22:13:20Z"})");
  // The signature covers exactly the six other keys as the canonical writer gives them.
  EXPECT_EQ(manifest.signedFields.at(0),
            blob::manifestSignedBytes("job-1", kPubHex, "artifacts/job-1/result", r->Hash, 300000,
                                      "2023-11-14T22:13:20Z"));
  EXPECT_TRUE(hub.allSignaturesValid());
}

TEST_F(BlobUpload, PresignedAddressGetsAPlainPut) {
  hub.setUploadMode(UploadMode::Presigned);
  auto c = client();
  auto path = dir.write("empty.bin", "");
  auto r = blob::Upload(ctx, &c, "job-2", path, opts());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->URL, hub.baseUrl() + "/storage/artifacts/job-2/result");
  EXPECT_EQ(r->Hash, kEmptySha);
  auto put = only("/storage/artifacts/job-2/result");
  EXPECT_EQ(put.method, "PUT");
  EXPECT_EQ(put.header("Content-Length"), "0");
  for (const char* h : {"X-Node-Pubkey", "X-Node-Timestamp", "X-Node-Signature"}) EXPECT_FALSE(put.header(h)) << h;
  EXPECT_EQ(hub.storedObject("artifacts/job-2/result"), "");
  EXPECT_EQ(hub.requestsByTag("manifest").size(), 1u);
}

TEST_F(BlobUpload, ResultAddressFromTheHubsAnswer) {
  struct Case {
    std::string answer;
    std::string want;
  };
  std::vector<Case> cases = {
      {R"({"url":"/files/x"})", "/files/x"},
      {R"({"url":"https://cdn.example/x"})", "https://cdn.example/x"},
      {R"({"url":"  "})", "/api/v1/blob/job-3"},
      {R"({})", "/api/v1/blob/job-3"},
      {R"([1])", "/api/v1/blob/job-3"},
      {R"({"url":7})", "/api/v1/blob/job-3"},
  };
  auto c = client();
  auto path = dir.write("a.bin", "abc");
  for (const auto& cs : cases) {
    hub.setAnswer("/api/v1/blob/upload/job-3", 200, nlohmann::json::parse(cs.answer));
    auto r = blob::Upload(ctx, &c, "job-3", path, opts());
    ASSERT_TRUE(r) << cs.answer;
    std::string want = cs.want.starts_with("https://") ? cs.want : hub.baseUrl() + cs.want;
    EXPECT_EQ(r->URL, want) << cs.answer;
  }
}

TEST_F(BlobUpload, FailuresAndWhatIsNotAFailure) {
  auto c = client();
  auto path = dir.write("a.bin", "abc");

  // A refused transfer fails with the status and the answer, whatever the method.
  for (auto mode : {UploadMode::HubPath, UploadMode::Presigned}) {
    hub.setUploadMode(mode);
    auto target = mode == UploadMode::HubPath ? "/api/v1/blob/upload/job-4" : "/storage/artifacts/job-4/result";
    hub.failNext(target, 413, R"(  {"error":"too large"}  )");
    auto r = blob::Upload(ctx, &c, "job-4", path, opts());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), R"(artifact PUT failed: 413 {"error":"too large"})");
  }
  hub.setUploadMode(UploadMode::HubPath);

  // A manifest that cannot be stored does not fail the upload.
  hub.failNext("/api/v1/blob/presign", 500, "{}");
  auto r = blob::Upload(ctx, &c, "job-5", path, opts());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->Key, "artifacts/job-5/result");

  // A token without a key stores no manifest.
  hub.clearRequests();
  hub.setAnswer("/api/v1/node/upload/prepare", 200,
                {{"ok", true}, {"put_url", "/api/v1/blob/upload/job-6"}, {"key", ""}});
  r = blob::Upload(ctx, &c, "job-6", path, opts());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->Key, "");
  EXPECT_TRUE(hub.requestsByTag("manifest").empty());
  EXPECT_TRUE(hub.requestsByTag("blob_presign").empty());

  // A failing preparation is returned unchanged.
  hub.failNext("/api/v1/node/upload/prepare", 503, "busy");
  r = blob::Upload(ctx, &c, "job-7", path, opts());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("503"), std::string::npos) << r.error().text();

  struct Bad {
    const hub::Client* client;
    std::string job, path, want;
  };
  std::vector<Bad> bad = {
      {nullptr, "j", path, "client required"},
      {&c, "  ", path, "job_id required"},
      {&c, "j", " ", "file path required"},
      {&c, "j", dir.path(), "artifact path is a directory"},
      {&c, "j", dir.file("absent"), "stat " + dir.file("absent") + ": no such file or directory"},
  };
  for (const auto& b : bad) {
    auto e = blob::Upload(ctx, b.client, b.job, b.path, opts());
    ASSERT_FALSE(e) << b.want;
    EXPECT_EQ(e.error().text(), b.want);
  }
}
