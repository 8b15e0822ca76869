/*
 * Golden and unit checks for the native report pipeline, which runs in three stages:
 * parseNativeReportInput turns spec text into an input plus a digest of the trimmed spec,
 * buildNativeInspectionReport combines job id, digest, start time and input into a report, and
 * encodeNativeInspectionReport produces the pretty-printed text. Each golden text is compared
 * whole, so key order, two-space indent, HTML escaping and the shared limitations tail are all
 * pinned. Further groups check task and field decoding, title truncation, Unicode blanks and case,
 * the receipt key map, and the private work file with its removal guard.
 */
#include "node/engines/report.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

namespace talmyr::node {
namespace {

// 2026-03-01T08:05:09Z plus a fraction that the report must drop.
const core::WallTime kStart = core::WallTime(std::chrono::seconds(1772352309)) + std::chrono::milliseconds(750);

// Runs the three stages in order; if encoding fails, the expectation records it and "" makes the
// comparison fail visibly.
std::string reportText(std::string_view jobID, std::string_view spec) {
  auto parsed = parseNativeReportInput(spec);
  auto report = buildNativeInspectionReport(jobID, parsed.inputDigest, kStart, parsed.input);
  auto text = encodeNativeInspectionReport(report);
  EXPECT_TRUE(text.has_value());
  return text.value_or("");
}

// Every encoded report ends with this block. Golden heads stop right after input_digest and its
// comma, and this tail is appended.
constexpr std::string_view kLimitationsTail = R"(
  "limitations": [
    "Native report runner performs deterministic intake structuring and QC flagging.",
    "Visual photo interpretation is deferred unless an external vision model runner is attached."
  ]
})";

std::string withLimitations(std::string_view head) { return std::string(head) + std::string(kLimitationsTail); }

// With nothing given, observations is an empty array but evidence is null, and both missing_*
// flags lower confidence to about 0.5.
TEST(NativeReportGolden, EmptyObjectSpec) {
  // The digest is that of the trimmed spec text "{}".
  EXPECT_EQ(reportText("job-empty", " {} \n"), withLimitations(R"({
  "report_id": "rpt_29818d7ae78b",
  "report_type": "inspection_report",
  "job_id": "job-empty",
  "generated_at": "2026-03-01T08:05:09Z",
  "site_name": "Untitled site",
  "summary": "Generated an intake report, but no notes or photo references were provided. Add site notes or evidence links for stronger QC.",
  "observations": [],
  "evidence": null,
  "qc": {
    "confidence": 0.49999999999999994,
    "flags": [
      "missing_notes",
      "missing_photo_evidence"
    ],
    "photo_count": 0,
    "observation_count": 0
  },
  "requested_outputs": [
    "json"
  ],
  "input_digest": "44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a",)"));
}

// The three lines get severities high, medium and info. With a photo, high and medium observations
// score 0.84 and info scores 0.76, and each cites photo_01. The high one adds the
// high_severity_observation flag.
TEST(NativeReportGolden, TwoNoteLinesWithOnePhoto) {
  const std::string spec =
      R"({"notes":"Water leak under sink; minor stain on wall\nall good","photos":["https://cdn.example/p/1.jpg"]})";
  EXPECT_EQ(reportText("job-two-lines", spec), withLimitations(R"({
  "report_id": "rpt_ffcfa2660903",
  "report_type": "inspection_report",
  "job_id": "job-two-lines",
  "generated_at": "2026-03-01T08:05:09Z",
  "site_name": "Untitled site",
  "summary": "Processed 1 photo reference(s) and 3 note line(s) for Untitled site. Generated 3 structured observation(s) with 88% QC confidence.",
  "observations": [
    {
      "id": "obs_01",
      "title": "Water leak under sink",
      "severity": "high",
      "source": "operator_notes",
      "evidence": [
        "photo_01"
      ],
      "confidence": 0.84
    },
    {
      "id": "obs_02",
      "title": "minor stain on wall",
      "severity": "medium",
      "source": "operator_notes",
      "evidence": [
        "photo_01"
      ],
      "confidence": 0.84
    },
    {
      "id": "obs_03",
      "title": "all good",
      "severity": "info",
      "source": "operator_notes",
      "evidence": [
        "photo_01"
      ],
      "confidence": 0.76
    }
  ],
  "evidence": [
    {
      "url": "https://cdn.example/p/1.jpg",
      "label": "photo_01"
    }
  ],
  "qc": {
    "confidence": 0.8799999999999999,
    "flags": [
      "high_severity_observation"
    ],
    "photo_count": 1,
    "observation_count": 3
  },
  "requested_outputs": [
    "json"
  ],
  "input_digest": "65121d088a6c307d220c75ce88f4189524746a5ce045ba350650ae3b28599665",)"));
}

TEST(NativeReportGolden, ThirteenLinesKeepTwelveObservations) {
  // Mixed separators and blank pieces, keyword severities in any letter case, collapsed white
  // space in titles, HTML characters escaped, site fields present, no photos.
  const std::string spec =
      R"({"site_id":"SITE-9","site_name":"Smith & Sons <Depot>","external_ref":"WO-17",)"
      R"("requested_outputs":["json"," pdf ",""],)"
      R"("notes":"Mold behind the dryer\r\nACTIVE CRACK along the slab;Hairline crack near window\n\n  Rust on   the   railing  \rPanel <A> & cover ok; ;Loose tile\nMoisture reading 18%\nPaint fresh\nBroken latch\nElectrical outlet warm\nStair treads fine\nMissing smoke detector\nWater intrusion at skylight"})";
  // No "evidence" key appears in observations when there are no photos. Without a photo, high and
  // medium score 0.72 and info 0.64, which is 0.12 below the photo case.
  auto obs = [](int n, std::string_view title, std::string_view severity, std::string_view confidence) {
    return fmt::format(R"(
    {{
      "id": "obs_{:02d}",
      "title": "{}",
      "severity": "{}",
      "source": "operator_notes",
      "confidence": {}
    }})",
                       n, title, severity, confidence);
  };
  // Blank pieces from "; ;" and "\n\n" are not counted, leaving 13 lines. Only the first 12 become
  // observations, so "Water intrusion at skylight" is dropped while the summary still says 13.
  std::string observations = obs(1, "Mold behind the dryer", "high", "0.72") + "," +
                             obs(2, "ACTIVE CRACK along the slab", "high", "0.72") + "," +
                             obs(3, "Hairline crack near window", "medium", "0.72") + "," +
                             obs(4, "Rust on the railing", "medium", "0.72") + "," +
                             obs(5, R"(Panel \u003cA\u003e \u0026 cover ok)", "info", "0.64") + "," +
                             obs(6, "Loose tile", "medium", "0.72") + "," +
                             obs(7, "Moisture reading 18%", "high", "0.72") + "," +
                             obs(8, "Paint fresh", "info", "0.64") + "," +
                             obs(9, "Broken latch", "medium", "0.72") + "," +
                             obs(10, "Electrical outlet warm", "high", "0.72") + "," +
                             obs(11, "Stair treads fine", "info", "0.64") + "," +
                             obs(12, "Missing smoke detector", "medium", "0.72");
  // " pdf " is trimmed and the empty entry dropped; site fields appear only when given.
  EXPECT_EQ(reportText("job-13", spec), withLimitations(R"({
  "report_id": "rpt_cee17cfaa5e8",
  "report_type": "inspection_report",
  "job_id": "job-13",
  "generated_at": "2026-03-01T08:05:09Z",
  "site_id": "SITE-9",
  "site_name": "Smith \u0026 Sons \u003cDepot\u003e",
  "external_ref": "WO-17",
  "summary": "Processed 0 photo reference(s) and 13 note line(s) for Smith \u0026 Sons \u003cDepot\u003e. Generated 12 structured observation(s) with 72% QC confidence.",
  "observations": [)" + observations + R"(
  ],
  "evidence": null,
  "qc": {
    "confidence": 0.72,
    "flags": [
      "missing_photo_evidence",
      "high_severity_observation"
    ],
    "photo_count": 0,
    "observation_count": 12
  },
  "requested_outputs": [
    "json",
    "pdf"
  ],
  "input_digest": "c9a2f9fe1530fac1804dcbc57c4448e0e7c5115ee3b6caacf7345066bd8e9490",)"));
}

TEST(NativeReportGolden, PhotosWithoutNotes) {
  // Positions count skipped elements; "href" stands in for a missing "url"; an object without
  // any URL, null, numbers and nested arrays are dropped; evidence lists the first three.
  const std::string spec =
      R"({"photos":["  ",{"href":" https://cdn.example/p/2.jpg "},7,"https://cdn.example/p/4.jpg",)"
      R"({"url":"","label":"no url"},{"url":"https://cdn.example/p/6.jpg","href":"https://cdn.example/other.jpg","label":" Kitchen "},)"
      R"(null,["https://cdn.example/p/8.jpg"],"https://cdn.example/p/9.jpg"]})";
  // Labels use the 1-based position in the original array, so skipped entries leave gaps:
  // photo_02, photo_04, photo_09. The trimmed " Kitchen " replaces its label. Four photos count,
  // but the observation cites only the first three labels.
  EXPECT_EQ(reportText("job-photos", spec), withLimitations(R"({
  "report_id": "rpt_55f78787f3b2",
  "report_type": "inspection_report",
  "job_id": "job-photos",
  "generated_at": "2026-03-01T08:05:09Z",
  "site_name": "Untitled site",
  "summary": "Processed 4 photo reference(s) and 0 note line(s) for Untitled site. Generated 1 structured observation(s) with 74% QC confidence.",
  "observations": [
    {
      "id": "obs_01",
      "title": "Photo evidence provided without written notes.",
      "severity": "info",
      "source": "operator_notes",
      "evidence": [
        "photo_02",
        "photo_04",
        "Kitchen"
      ],
      "confidence": 0.76
    }
  ],
  "evidence": [
    {
      "url": "https://cdn.example/p/2.jpg",
      "label": "photo_02"
    },
    {
      "url": "https://cdn.example/p/4.jpg",
      "label": "photo_04"
    },
    {
      "url": "https://cdn.example/p/6.jpg",
      "label": "Kitchen"
    },
    {
      "url": "https://cdn.example/p/9.jpg",
      "label": "photo_09"
    }
  ],
  "qc": {
    "confidence": 0.7399999999999999,
    "flags": [
      "missing_notes"
    ],
    "photo_count": 4,
    "observation_count": 1
  },
  "requested_outputs": [
    "json"
  ],
  "input_digest": "65b3ea306daa3f9daaedf1c82b0894c84ee14d11bf6582606cb87a5ef40b02cf",)"));
}

// The JSON inside "text" is applied after the outer keys, so "Dock 4" replaces "Outer yard" and
// its notes fill the empty outer notes.
TEST(NativeReportGolden, TextHoldingJsonReplacesOuterValues) {
  const std::string spec =
      R"({"site_name":"Outer yard","notes":"","text":"{\"notes\":\"Fence post leaning\",\"site_name\":\"Dock 4\",\"photos\":[\"https://cdn.example/p/a.jpg\"]}"})";
  EXPECT_EQ(reportText("job-text-json", spec), withLimitations(R"({
  "report_id": "rpt_025cb3ba076e",
  "report_type": "inspection_report",
  "job_id": "job-text-json",
  "generated_at": "2026-03-01T08:05:09Z",
  "site_name": "Dock 4",
  "summary": "Processed 1 photo reference(s) and 1 note line(s) for Dock 4. Generated 1 structured observation(s) with 92% QC confidence.",
  "observations": [
    {
      "id": "obs_01",
      "title": "Fence post leaning",
      "severity": "info",
      "source": "operator_notes",
      "evidence": [
        "photo_01"
      ],
      "confidence": 0.76
    }
  ],
  "evidence": [
    {
      "url": "https://cdn.example/p/a.jpg",
      "label": "photo_01"
    }
  ],
  "qc": {
    "confidence": 0.9199999999999999,
    "flags": [],
    "photo_count": 1,
    "observation_count": 1
  },
  "requested_outputs": [
    "json"
  ],
  "input_digest": "d2f564523ef3ea17c5c4e77689d18e1a1ddeacb7f48cf8cb84703438268d9e0f",)"));
}

TEST(NativeReportGolden, LongLinesAreCutInBytes) {
  // The first line's cut falls inside "é" (two bytes), which the report writes as U+FFFD;
  // the second line's cut falls after a blank, which is trimmed before the ellipsis.
  const std::string first = std::string(94, 'a') + "\xC3\xA9" + std::string(104, 'b');
  // Forty "abcd" words joined by single blanks make 199 bytes, well over the cut.
  std::string second;
  for (int i = 0; i < 40; ++i) second += "abcd ";
  second.pop_back();
  const std::string spec = R"({"notes":")" + first + R"(\n)" + second + R"("})";
  std::string cutSecond;
  // The cut keeps 95 bytes: 19 copies of "abcd " end in a blank, and trimming it leaves these 94
  // bytes before "...".
  for (int i = 0; i < 19; ++i) cutSecond += (i ? " abcd" : "abcd");
  auto obs = [](int n, const std::string& title) {
    return fmt::format(R"(
    {{
      "id": "obs_{:02d}",
      "title": "{}",
      "severity": "info",
      "source": "operator_notes",
      "confidence": 0.64
    }})",
                       n, title);
  };
  EXPECT_EQ(reportText("job-long", spec), withLimitations(R"({
  "report_id": "rpt_85b133f9537c",
  "report_type": "inspection_report",
  "job_id": "job-long",
  "generated_at": "2026-03-01T08:05:09Z",
  "site_name": "Untitled site",
  "summary": "Processed 0 photo reference(s) and 2 note line(s) for Untitled site. Generated 2 structured observation(s) with 76% QC confidence.",
  "observations": [)" + obs(1, std::string(94, 'a') + R"(\ufffd...)") + "," +
                                                         obs(2, cutSecond + "...") + R"(
  ],
  "evidence": null,
  "qc": {
    "confidence": 0.7599999999999999,
    "flags": [
      "missing_photo_evidence"
    ],
    "photo_count": 0,
    "observation_count": 2
  },
  "requested_outputs": [
    "json"
  ],
  "input_digest": "5f9c70b0b382780862b8024074bb67355ac45d7f4cafe9ff29bea9b592b64c7b",)"));
}


// ---- reading the spec

struct TaskCase {
  const char* spec;
  const char* task;
};

// "REPORT", "property_report" and "Site_Report" all map to inspection_report; other values are
// trimmed and lower-cased.
TEST(NativeReportInput, TaskFromTaskAndArgs) {
  const TaskCase cases[] = {
      {R"({})", "inspection_report"},
      {R"({"task":"  Roof_Survey "})", "roof_survey"},
      {R"({"task":"REPORT"})", "inspection_report"},
      {R"({"task":"property_report"})", "inspection_report"},
      {R"({"args":["TASK = Site_Report"]})", "inspection_report"},
      // "args" wins over "task"; the last matching entry wins.
      {R"({"task":"property_report","args":["task=roof_survey"]})", "roof_survey"},
      {R"({"args":["task=first","mode=fast","task = second"]})", "second"},
      // Entries without "=", with an empty value, other keys or other types change nothing.
      {R"({"task":"audit","args":["task","task=  ","tasks=x",5,null,"x=task=y"]})", "audit"},
      {R"({"task":"audit","args":"task=other"})", "audit"},
      // Only the first "=" splits.
      {R"({"args":["task=a=b"]})", "a=b"},
      // A JSON object in "text" is applied after the outer object, its task included.
      {R"({"args":["task=outer"],"text":"{\"task\":\"Inner\"}"})", "inner"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseNativeReportInput(c.spec).input.Task, c.task) << c.spec;
  }
}

struct InputCase {
  const char* name;
  std::string spec;
  NativeReportInput want;
};

// Starts from a default input and applies only the given edits, so each wanted value differs from
// the defaults just where it is shown.
NativeReportInput inputWith(auto&& edit) {
  NativeReportInput in;
  edit(in);
  return in;
}

TEST(NativeReportInput, Decoding) {
  const InputCase cases[] = {
      {"plain prose text becomes the notes", R"({"text":"  Roof looks fine  "})",
       inputWith([](auto& in) { in.Notes = "Roof looks fine"; })},
      {"notes win over text", R"({"notes":"leak","text":"ignored"})", inputWith([](auto& in) { in.Notes = "leak"; })},
      {"a text object without notes still becomes the notes", R"({"text":"{\"site_id\":\"S1\"}"})",
       inputWith([](auto& in) {
         // The object's fields are applied, and because it holds no notes its raw text becomes the
         // notes too.
         in.SiteID = "S1";
         in.Notes = R"({"site_id":"S1"})";
       })},
      {"a malformed text object is prose", R"({"text":"{not json"})",
       inputWith([](auto& in) { in.Notes = "{not json"; })},
      {"values of other types are ignored",
       R"({"site_id":5,"site_name":true,"external_ref":[],"notes":{"a":1},"photos":"x","requested_outputs":[1,"  "," pdf "]})",
       inputWith([](auto& in) { in.RequestedOutputs = {"pdf"}; })},
      {"blank requested outputs keep json", R"({"requested_outputs":[" ",""]})", NativeReportInput{}},
      {"keys match exactly", R"({"Notes":"leak","SITE_ID":"S1"})", NativeReportInput{}},
      {"the last duplicate wins", R"({"site_id":"a","site_id":"b"})", inputWith([](auto& in) { in.SiteID = "b"; })},
      {"malformed spec", R"({"notes":"leak")", NativeReportInput{}},
      {"array spec", R"([{"notes":"leak"}])", NativeReportInput{}},
      {"null spec", "null", NativeReportInput{}},
      {"empty spec", "", NativeReportInput{}},
      {"a number beyond double range spoils the whole object", R"({"notes":"leak","n":1e400})", NativeReportInput{}},
      {"a tiny number is fine", R"({"notes":"leak","n":1e-400})", inputWith([](auto& in) { in.Notes = "leak"; })},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseNativeReportInput(c.spec).input, c.want) << c.name;
  }
}

TEST(NativeReportInput, DigestIsOfTheTrimmedSpec) {
  // sha256("") and sha256("not json"): the digest does not depend on decoding.
  EXPECT_EQ(parseNativeReportInput(" \n\t").inputDigest,
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(parseNativeReportInput("  not json\n").inputDigest,
            "7ccfa1fbf3940e6f0c0375d87c0f9235a50514e14cb427bdfaf5077987b26ccf");
}

// ---- titles

TEST(NativeReportText, TruncateSentence) {
  // Runs of white space collapse to one blank. A text within max is kept, a longer one keeps max-1
  // bytes with any trailing blank trimmed, then "...". Example: "abc def" at 5 keeps "abc " and
  // gives "abc...". A max of 0 disables the cut.
  const std::string s96(96, 'x');
  struct Case {
    std::string in;
    int max;
    std::string want;
  } cases[] = {
      {"  several\t words \n  apart  ", 96, "several words apart"},
      {s96, 96, s96},
      {s96 + "y", 96, std::string(95, 'x') + "..."},
      {std::string(200, 'z'), 96, std::string(95, 'z') + "..."},
      {"abc def", 5, "abc..."},
      {"abcdefgh", 0, "abcdefgh"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(truncateSentence(c.in, c.max), c.want) << c.in;
  }
}

TEST(NativeReportText, UnicodeSpacesAndCase) {
  // No-break and ideographic spaces trim and split like blanks; the Kelvin sign lower-cases to
  // "k", and the long s folds to "s" when "args" names the task.
  auto parsed = parseNativeReportInput(
      "{\"notes\":\"\u00a0Pipe\u3000under   sink\u00a0;LEA\u212a at valve\",\"args\":[\"ta\u017fk=Survey\"]}");
  EXPECT_EQ(parsed.input.Task, "survey");
  auto obs = buildNativeReportObservations(parsed.input);
  // The ";" splits two lines; the Kelvin-sign "LEAK" still ranks high while the first line stays
  // info.
  ASSERT_EQ(obs.size(), 2u);
  EXPECT_EQ(obs[0].Title, "Pipe under sink");
  EXPECT_EQ(obs[0].Severity, "info");
  EXPECT_EQ(obs[1].Severity, "high");
}

// ---- receipt keys and the work file

TEST(NativeReportReceipt, EngineKeys) {
  auto parsed = parseNativeReportInput(R"({"task":"Site_Report","notes":"Loose rail <east>"})");
  auto report = buildNativeInspectionReport("job-keys", parsed.inputDigest, kStart, parsed.input);
  // The report text passes through verbatim as report_json, and 1234 becomes duration_ms.
  auto keys = nativeReportReceiptKeys(report, parsed.input.Task, "{REPORT}", 1234);
  // Integers stay integers, the confidence a double, the flags a list (canonical form, sorted).
  EXPECT_EQ(core::json::encode(core::json::Value(keys)),
            R"({"content":"Processed 0 photo reference(s) and 1 note line(s) for Untitled site. )"
            R"(Generated 1 structured observation(s) with 76% QC confidence.","duration_ms":1234,"executor":"native_report",)"
            R"("exit_code":0,"observation_count":1,"photo_count":0,"qc_confidence":0.7599999999999999,)"
            R"("qc_flags":["missing_photo_evidence"],"report_json":"{REPORT}","report_summary":"Processed 0 photo )"
            R"(reference(s) and 1 note line(s) for Untitled site. Generated 1 structured observation(s) with 76% QC )"
            R"(confidence.","report_type":"inspection_report","task":"inspection_report"})");

  auto empty = parseNativeReportInput("{}");
  auto emptyReport = buildNativeInspectionReport("job-keys", empty.inputDigest, kStart, empty.input);
  // Even with no flags, qc_flags is still emitted, as an empty list.
  emptyReport.QC.Flags.clear();
  EXPECT_EQ(core::json::encode(nativeReportReceiptKeys(emptyReport, "t", "", 0).at("qc_flags")), "[]");
}

class NativeReportFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // Naming the directory by process id and test name keeps parallel runs apart; it is wiped
    // before and after each test.
    dir_ = std::filesystem::temp_directory_path() /
           ("native-report-test-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(NativeReportFile, WritesAPrivateFileAndRemovesIt) {
  auto path = writeNativeReportFile("{\n  \"a\": 1\n}", dir_);
  ASSERT_TRUE(path.has_value()) << path.error().text();
  EXPECT_EQ(path->parent_path(), dir_);
  const std::string name = path->filename().string();
  EXPECT_TRUE(name.starts_with("talmyr-native-report-") && name.ends_with(".json")) << name;
  // Only the owner may read and write the file; every other permission bit must be clear.
  EXPECT_EQ(std::filesystem::status(*path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  std::ifstream in(*path, std::ios::binary);
  std::string got((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(got, "{\n  \"a\": 1\n}");

  // Two jobs never share a file.
  auto other = writeNativeReportFile("", dir_);
  ASSERT_TRUE(other.has_value());
  EXPECT_NE(*other, *path);
  EXPECT_EQ(std::filesystem::file_size(*other), 0u);

  { RemoveFileOnExit guard(*path); }
  EXPECT_FALSE(std::filesystem::exists(*path));
}

TEST_F(NativeReportFile, MissingDirectoryIsAnError) {
  // A missing directory is not created; the error starts with "createtemp " and ends with the
  // system's message.
  auto path = writeNativeReportFile("x", dir_ / "missing");
  ASSERT_FALSE(path.has_value());
  EXPECT_TRUE(path.error().text().starts_with("createtemp ")) << path.error().text();
  EXPECT_TRUE(path.error().text().ends_with(": no such file or directory")) << path.error().text();
}

}  // namespace
}  // namespace talmyr::node
