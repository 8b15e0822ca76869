// The loopback operator API as a request's bytes reach it: the request line, query values,
// the Host and Origin headers the front checks read, and the JSON bodies of the routes,
// answered in process without a socket (OperatorAPIServer::answer) by an unbound server over
// a runtime whose hub is in memory, whose sidecar is off and whose preferences file lives in
// a private folder.
//
// Input: byte 0 the status the hub answers with, bytes 1-2 a run length (runLength: the first
// 0xFF c pair becomes c repeated about 4 KiB, 64 KiB or 1 MiB times, to reach the limits),
// then the request's bytes.
//
// Properties:
//  - the (first) answer is an HTTP/1.1 response; a JSON answer's body is one JSON value;
//  - nothing runs for a request without a loopback host: a route's answer (JSON), a body
//    builder, a hub call or a preferences write needs the request's host (an absolute-form
//    target's authority, else its one Host line) to be 127.0.0.1, localhost or [::1] in ASCII
//    letter case, with no port or the API's;
//  - a POST with an Origin that is not local changes nothing (no hub call, no preferences
//    write); a body over 1 MiB reaches no route's effect;
//  - the logs route answers at most 1000 lines; a country the API stores is empty or two
//    letters A to Z;
//  - allowedOperatorHost and allowLocalOrigin accept only what their rules name.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "check.h"
#include "support.h"
#include "core/ambient.h"
#include "core/env.h"
#include "core/json.h"
#include "core/text.h"
#include "hub/client.h"
#include "node/console/api.h"
#include "node/console/logring.h"
#include "node/console/runtime.h"
#include "preferences/preferences.h"
#include "v7/llamacpp/manager.h"

namespace hub = talmyr::hub;
namespace json = talmyr::core::json;
namespace text = talmyr::core::text;
namespace node = talmyr::node;
using talmyr::fuzz::check;
using talmyr::fuzz::readFile;

namespace {

constexpr std::string_view kPort = "41234";

struct Effects {
  int builders = 0;
};
Effects effects;

const std::string& prefsDir() {
  static const std::string dir = talmyr::fuzz::privateDir("fuzz_operator_api_");
  return dir;
}

std::string prefsPath() { return prefsDir() + "/config.json"; }

talmyr::fuzz::LocalServer& hubServer() {
  static talmyr::fuzz::LocalServer s;
  return s;
}

node::OperatorAPIServer& server() {
  static const std::unique_ptr<node::OperatorAPIServer> api = [] {
    for (int i = 0; i < 1200; ++i) node::operatorLogRing.write("line " + std::to_string(i) + "\n");
    static const talmyr::fuzz::StillClock clock;
    const auto env = talmyr::core::mapGetenv({{"TLM_LLAMA_CPP_BENCH", "1"}});
    const hub::Client& client = talmyr::fuzz::hubClient(hubServer());
    node::OperatorRuntimeArgs args;
    args.agentVersion = "1.0.0";
    args.hubURL = "http://hub.test";
    args.hub = std::shared_ptr<const hub::Client>(std::shared_ptr<void>(), &client);
    args.sidecar.ambient = talmyr::core::Ambient().withEnv(env).withClock(clock);
    args.sidecar.manager = talmyr::llamacpp::NewManager(talmyr::llamacpp::LlamaCppSidecarConfig{});
    args.ambient = talmyr::core::Ambient().withClock(clock).withEnv(env);
    auto rt = node::newOperatorRuntime(std::move(args));

    node::OperatorAPIOptions opts;
    opts.ambient = talmyr::core::Ambient().withEnv(env).withClock(clock);
    opts.bodies.status = [](const talmyr::core::Context&, node::OperatorRuntime& r, std::string_view, json::Writer& w) {
      ++effects.builders;
      const auto s = r.snapshot();
      w.beginObject().field("declared_country", s.declaredCountry).field("public_ai", s.publicAIOptIn).endObject();
    };
    opts.bodies.diagnostics = [](const talmyr::core::Context&, node::OperatorRuntime&, std::string_view,
                                 json::Writer& w) -> talmyr::core::Result<void> {
      ++effects.builders;
      w.beginObject().endObject();
      return {};
    };
    opts.bodies.heartbeatPreview = [](const talmyr::core::Context&, node::OperatorRuntime&,
                                      json::Writer& w) -> talmyr::core::Result<void> {
      ++effects.builders;
      w.beginObject().endObject();
      return {};
    };
    opts.bodies.modelBenchmark = [](const talmyr::core::Context&, node::OperatorRuntime&, std::string_view model,
                                    int64_t maxTokens, int64_t timeoutMs,
                                    json::Writer& w) -> talmyr::core::Result<void> {
      ++effects.builders;
      w.beginObject().field("model_id", model).field("max_tokens", maxTokens).field("timeout_ms", timeoutMs).endObject();
      return {};
    };
    return node::OperatorAPIServer::unbound(std::move(rt), kPort, std::move(opts));
  }();
  return *api;
}


// A header value as the server reads it: blanks and tabs trimmed at both ends.
std::string_view headerValue(std::string_view v) { return text::trim(v, " \t"); }

// What the first request's head shows, read as the server reads it: lines end in a line feed
// (a CR before it is dropped), empty lines before the request line are skipped, the head ends
// at the first empty line after it, a value is trimmed of blanks and tabs, the first of
// several Origin headers counts.
struct Seen {
  std::string method;
  bool loopbackHost = false;  // the request's host names the loopback interface
  bool foreignOrigin = false;  // the Origin header is not local
  bool overLongBody = false;  // every Content-Length declares more than the API takes, no chunks
};

// A loopback name with no port or the API's, compared byte for byte after lowering A-Z.
bool loopbackName(std::string_view host) {
  std::string name(host);
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (name.ends_with(":" + std::string(kPort))) name.resize(name.size() - kPort.size() - 1);
  return name == "127.0.0.1" || name == "localhost" || name == "[::1]";
}

Seen readRequest(std::string_view req) {
  Seen s;
  bool first = true, originSeen = false, lengthSeen = false, lengthWithin = false, chunked = false;
  std::optional<std::string_view> authority;  // of an absolute-form target
  int hosts = 0;
  std::string_view hostLine;
  while (!req.empty()) {
    const size_t nl = req.find('\n');
    if (nl == std::string_view::npos) break;
    std::string_view line = req.substr(0, nl);
    req.remove_prefix(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) {
      if (first) continue;
      break;
    }
    if (std::exchange(first, false)) {  // the request line
      s.method = std::string(line.substr(0, line.find(' ')));
      std::string_view target = line.substr(std::min(line.size(), s.method.size() + 1));
      target = target.substr(0, target.find(' '));
      if (auto sep = target.find("://"); sep != std::string_view::npos && target.front() != '/') {
        std::string_view rest = target.substr(sep + 3);
        authority = rest.substr(0, rest.find_first_of("/?#"));
      }
      continue;
    }
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = headerValue(line.substr(colon + 1));
    if (text::equalFoldASCII(name, "Host")) {
      ++hosts;
      hostLine = value;
    } else if (text::equalFoldASCII(name, "Content-Length")) {
      lengthSeen = true;
      auto n = text::parseInt(value);
      lengthWithin = lengthWithin || !n || *n <= static_cast<int64_t>(node::kOperatorAPIMaxBody);
    } else if (text::equalFoldASCII(name, "Transfer-Encoding")) {
      chunked = true;
    } else if (text::equalFoldASCII(name, "Origin") && !std::exchange(originSeen, true)) {
      const std::string_view o = text::trimSpace(value);
      s.foreignOrigin = !o.empty() && !node::allowLocalOrigin(o);
    }
  }
  s.overLongBody = lengthSeen && !lengthWithin && !chunked;
  s.loopbackHost = hosts == 1 && loopbackName(authority ? *authority : hostLine);
  return s;
}

void checkRules(std::string_view line, std::string_view input) {
  if (node::allowedOperatorHost(line, kPort)) {
    check(loopbackName(line), "a host outside the loopback was allowed", input);
  }
  if (node::allowLocalOrigin(line)) {
    const std::string o = text::toLower(text::trimSpace(line));
    check(o.starts_with("http://localhost:") || o.starts_with("http://127.0.0.1:"), "a foreign origin was allowed",
          input);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  talmyr::fuzz::silenceLogs();
  if (size < 3) return 0;
  static constexpr int kStatus[] = {200, 200, 400, 500};
  node::OperatorAPIServer& api = server();
  auto& hub = hubServer();
  hub.status = kStatus[data[0] % 4];
  hub.body = R"({"account_id":"acct_1","url":"https://connect.test/x","onboarded":true})";
  hub.urls.clear();
  effects = {};
  talmyr::preferences::setOperatorConfigPathFunc([]() -> talmyr::core::Result<std::string> { return prefsPath(); });
  ::unlink(prefsPath().c_str());

  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string request = talmyr::fuzz::stretch(input.substr(3), talmyr::fuzz::runLength(data[1], data[2]));
  checkRules(request.substr(0, request.find_first_of("\r\n")), input);

  const std::string answer = api.answer(request);
  const std::string prefs = readFile(prefsPath());
  const Seen seen = readRequest(request);

  int status = 0;
  std::string_view head(answer), body;
  if (auto end = answer.find("\r\n\r\n"); end != std::string::npos) {
    head = std::string_view(answer).substr(0, end);
    body = std::string_view(answer).substr(end + 4);
    // Pipelined requests get answers one after another: the first one's body ends at its length.
    const std::string lower = text::toLower(head);
    if (auto at = lower.find("\r\ncontent-length: "); at != std::string::npos) {
      body = body.substr(0, std::strtoull(lower.c_str() + at + 18, nullptr, 10));
    }
  }
  if (!answer.empty()) {
    check(answer.starts_with("HTTP/1.1 ") && answer.size() >= 12, "the answer is not an HTTP/1.1 response", input);
    status = std::atoi(answer.substr(9, 3).c_str());
    check(status >= 100 && status <= 599, "the answer's status is not a status", input);
  }
  const bool jsonAnswer = text::toLower(head).find("content-type: application/json") != std::string::npos;
  if (jsonAnswer && !body.empty()) check(json::parse(body).has_value(), "a JSON answer's body is not JSON", input);

  const bool effect = effects.builders > 0 || !hub.urls.empty() || !prefs.empty();
  if (jsonAnswer || effect) check(seen.loopbackHost, "a request without a loopback host reached a route", input);
  if (seen.method == "POST" && seen.foreignOrigin) {
    check(hub.urls.empty() && prefs.empty(), "a POST from a foreign origin changed something", input);
  }
  if (seen.overLongBody) {
    check(hub.urls.empty() && prefs.empty() && effects.builders == 0, "an over-long request reached a route", input);
  }

  if (jsonAnswer && status == 200 && !body.empty()) {
    auto n = json::parse(body);
    if (n && n->find("lines")) check(n->find("lines")->items.size() <= 1000, "the logs route answered too many lines", input);
  }
  if (!prefs.empty()) {
    auto p = json::parse(prefs);
    check(p.has_value(), "the preferences file is not JSON", input);
    if (const json::Node* c = p->find("declared_country")) {
      const std::string& v = c->text;
      check(v.empty() || (v.size() == 2 && v[0] >= 'A' && v[0] <= 'Z' && v[1] >= 'A' && v[1] <= 'Z'),
            "a country outside two letters was stored", input);
    }
  }
  return 0;
}
