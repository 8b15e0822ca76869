/*
 * Converts the fake server's script between JSON and FakeLlamaScript, and provides the builders
 * tests use to write scripted answers and SSE streams. Reading goes parse → fromJson →
 * answerFromJson → pieceFromJson. Each level checks its keys with onlyKeys and its values with the
 * typed readers, and stops at the first problem. That problem comes back as an Error naming where
 * it was found, such as "POST /v1/chat/completions[0] stream[2]". Writing goes the other way
 * (toJson → answerToJson → pieceToJson → putStop) and leaves out fields that hold their defaults,
 * so a saved script parses back to the same values. The stream builders each append pieces of
 * ready-made SSE text, all built from the same chunk template.
 */
#include "support/fakellama/script.h"

#include <fstream>
#include <initializer_list>

namespace talmyr::testsupport {

using core::Error;
using core::fail;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// What every scripted chunk carries besides its choices.
constexpr std::int64_t kCreated = 1740000000;
constexpr std::string_view kChunkId = "chatcmpl-fake";
constexpr std::string_view kFingerprint = "b4748-c392e5094";

// Compact output; error_handler_t::replace swaps invalid UTF-8 for a replacement character rather
// than throwing while dumping.
std::string dumpCompact(const ordered_json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// ordered_json keeps insertion order, so every chunk serialises its keys as choices, created, id,
// model, system_fingerprint, object, with the same created and id values each time.
ordered_json chunk(ordered_json choices, std::string_view model) {
  ordered_json c;
  c["choices"] = std::move(choices);
  c["created"] = kCreated;
  c["id"] = kChunkId;
  c["model"] = model;
  c["system_fingerprint"] = kFingerprint;
  c["object"] = "chat.completion.chunk";
  return c;
}

// total_tokens is the sum, for example 5 prompt and 16 completion give 21.
ordered_json usageObject(int promptTokens, int completionTokens) {
  ordered_json u;
  u["completion_tokens"] = completionTokens;
  u["prompt_tokens"] = promptTokens;
  u["total_tokens"] = promptTokens + completionTokens;
  return u;
}

// {"code":C,"message":M,"type":T}: what llama-server writes after "error: " in a stream.
ordered_json errorFields(std::string_view message, int code, std::string_view type) {
  ordered_json e;
  e["code"] = code;
  e["message"] = message;
  e["type"] = type;
  return e;
}

// {"error":{...}}: llama-server's error answers.
ordered_json errorObject(std::string_view message, int code, std::string_view type) {
  ordered_json outer;
  outer["error"] = errorFields(message, code, type);
  return outer;
}

// ---- reading ------------------------------------------------------------------------------

Error bad(std::string_view where, std::string_view what) {
  // For example, bad("start", "not an object") gives "fake llama-server script: start: not an
  // object".
  return Error("fake llama-server script: " + std::string(where) + ": " + std::string(what));
}

// Succeeds on an empty object. A non-object fails here, so callers can use find and contains
// afterwards. Because nlohmann::json objects iterate in sorted key order, the unknown key reported
// is the alphabetically first one.
core::Result<void> onlyKeys(const json& obj, std::string_view where, std::initializer_list<std::string_view> keys) {
  if (!obj.is_object()) return fail(bad(where, "not an object"));
  for (const auto& [k, v] : obj.items()) {
    bool known = false;
    for (auto key : keys) known = known || k == key;
    if (!known) return fail(bad(where, "unknown key \"" + k + "\""));
  }
  return {};
}

// A missing key gives the fallback, but a key present with null or a float such as 1.5 is an error
// and does not fall back.
core::Result<int> intAt(const json& obj, const char* key, std::string_view where, int fallback) {
  auto it = obj.find(key);
  if (it == obj.end()) return fallback;
  if (!it->is_number_integer()) return fail(bad(where, std::string("\"") + key + "\" is not an integer"));
  return it->get<int>();
}

core::Result<bool> boolAt(const json& obj, const char* key, std::string_view where, bool fallback) {
  auto it = obj.find(key);
  if (it == obj.end()) return fallback;
  if (!it->is_boolean()) return fail(bad(where, std::string("\"") + key + "\" is not true or false"));
  return it->get<bool>();
}

// A missing key and an empty string both yield "", so a caller that must tell them apart checks
// contains first (see "version").
core::Result<std::string> stringAt(const json& obj, const char* key, std::string_view where) {
  auto it = obj.find(key);
  if (it == obj.end()) return std::string();
  if (!it->is_string()) return fail(bad(where, std::string("\"") + key + "\" is not a string"));
  return it->get<std::string>();
}

// The stop an object names ("hang", "close", "abort": true, "exit": S), if any.
core::Result<std::pair<FakeLlamaStop, int>> stopOf(const json& obj, std::string_view where) {
  // A flag set to false is allowed and is not counted. "exit" counts whenever the key is present,
  // even as 0. So {"abort":false,"exit":0} gives Exit with status 0, while {"hang":true,"exit":3}
  // fails as two stops.
  std::pair<FakeLlamaStop, int> out{FakeLlamaStop::None, 0};
  int named = 0;
  for (auto [key, stop] : {std::pair{"hang", FakeLlamaStop::Hang}, std::pair{"close", FakeLlamaStop::Close},
                           std::pair{"abort", FakeLlamaStop::Abort}}) {
    auto on = boolAt(obj, key, where, false);
    if (!on) return fail(on.error());
    if (*on) {
      out.first = stop;
      ++named;
    }
  }
  if (obj.contains("exit")) {
    auto status = intAt(obj, "exit", where, 0);
    if (!status) return fail(status.error());
    out = {FakeLlamaStop::Exit, *status};
    ++named;
  }
  if (named > 1) return fail(bad(where, "more than one of \"hang\", \"close\", \"abort\", \"exit\""));
  return out;
}

// Inverse of stopOf: None writes nothing, and only Exit carries its status.
void putStop(ordered_json& obj, FakeLlamaStop stop, int status) {
  switch (stop) {
    case FakeLlamaStop::None: break;
    case FakeLlamaStop::Hang: obj["hang"] = true; break;
    case FakeLlamaStop::Close: obj["close"] = true; break;
    case FakeLlamaStop::Abort: obj["abort"] = true; break;
    case FakeLlamaStop::Exit: obj["exit"] = status; break;
  }
}

// A bare JSON string is a text piece with the default repeat and chunks, as textPiece makes it.
core::Result<FakeLlamaPiece> pieceFromJson(const json& j, std::string_view where) {
  FakeLlamaPiece p;
  if (j.is_string()) {
    p.text = j.get<std::string>();
    return p;
  }
  if (auto ok = onlyKeys(j, where, {"text", "repeat", "chunks", "wait", "hang", "close", "abort", "exit"}); !ok) {
    return fail(ok.error());
  }
  auto text = stringAt(j, "text", where);
  auto repeat = intAt(j, "repeat", where, 1);
  auto chunks = intAt(j, "chunks", where, 1);
  auto gate = stringAt(j, "wait", where);
  auto stop = stopOf(j, where);
  // All five readers have already run, so when several fields are bad, the first in the order
  // text, repeat, chunks, wait, stop is the one reported.
  for (auto* e : {text ? nullptr : &text.error(), repeat ? nullptr : &repeat.error(),
                  chunks ? nullptr : &chunks.error(), gate ? nullptr : &gate.error(), stop ? nullptr : &stop.error()}) {
    if (e) return fail(*e);
  }
  // Text counts by key presence, so {"text":""} is a valid empty piece, while "wait":"" counts as
  // no gate. {"text":"a","wait":"g"} gives 2 and {"repeat":3} gives 0, and both are rejected.
  int kinds = (j.contains("text") ? 1 : 0) + (gate->empty() ? 0 : 1) + (stop->first == FakeLlamaStop::None ? 0 : 1);
  if (kinds != 1) return fail(bad(where, "a piece is one of text, wait or a stop"));
  if (*repeat < 0) return fail(bad(where, "\"repeat\" is negative"));
  // Zero is accepted, and so is FakeLlamaStream::kEndless; only values below it are rejected.
  if (*chunks < FakeLlamaStream::kEndless) return fail(bad(where, "\"chunks\" is below -1"));
  p.text = std::move(*text);
  p.repeat = *repeat;
  p.chunks = *chunks;
  p.waitGate = std::move(*gate);
  p.stop = stop->first;
  p.exitStatus = stop->second;
  return p;
}

// Checked in the same order that makes a piece exactly one kind (gate, stop, text). A text piece
// with default repeat and chunks collapses back to a bare string.
ordered_json pieceToJson(const FakeLlamaPiece& p) {
  if (!p.waitGate.empty()) return ordered_json{{"wait", p.waitGate}};
  if (p.stop != FakeLlamaStop::None) {
    ordered_json o = ordered_json::object();
    putStop(o, p.stop, p.exitStatus);
    return o;
  }
  if (p.repeat == 1 && p.chunks == 1) return p.text;
  ordered_json o{{"text", p.text}};
  if (p.repeat != 1) o["repeat"] = p.repeat;
  if (p.chunks != 1) o["chunks"] = p.chunks;
  return o;
}

// `where` is the route key with the answer's index, and it prefixes every error from this answer
// and its stream pieces.
core::Result<FakeLlamaAnswer> answerFromJson(const json& j, const std::string& where) {
  if (auto ok = onlyKeys(j, where, {"status", "content_type", "headers", "body", "json", "stream", "wait", "hang",
                                    "close", "abort", "exit", "builtin"});
      !ok) {
    return fail(ok.error());
  }
  FakeLlamaAnswer a;
  auto status = intAt(j, "status", where, 200);
  if (!status) return fail(status.error());
  a.status = *status;
  // Three states: null sets noContentType, a string sets contentType, and absence leaves both
  // untouched.
  if (auto it = j.find("content_type"); it != j.end()) {
    if (it->is_null()) {
      a.noContentType = true;
    } else if (it->is_string()) {
      a.contentType = it->get<std::string>();
    } else {
      return fail(bad(where, "\"content_type\" is not a string or null"));
    }
  }
  if (auto it = j.find("headers"); it != j.end()) {
    if (!it->is_object()) return fail(bad(where, "\"headers\" is not an object"));
    // Headers keep the object's iteration order, which is sorted by name; a JSON object cannot
    // carry the same name twice.
    for (const auto& [k, v] : it->items()) {
      if (!v.is_string()) return fail(bad(where, "header \"" + k + "\" is not a string"));
      a.headers.emplace_back(k, v.get<std::string>());
    }
  }
  // "json" is stored as its compact dump in body, which is why it cannot be combined with "body".
  if (j.contains("body") && j.contains("json")) return fail(bad(where, "both \"body\" and \"json\""));
  auto body = stringAt(j, "body", where);
  if (!body) return fail(body.error());
  a.body = std::move(*body);
  if (auto it = j.find("json"); it != j.end()) a.body = it->dump();
  if (auto it = j.find("stream"); it != j.end()) {
    if (!it->is_array()) return fail(bad(where, "\"stream\" is not a list"));
    FakeLlamaStream s;
    for (std::size_t i = 0; i < it->size(); ++i) {
      auto p = pieceFromJson((*it)[i], where + " stream[" + std::to_string(i) + "]");
      if (!p) return fail(p.error());
      s.pieces.push_back(std::move(*p));
    }
    a.stream = std::move(s);
  }
  // Unlike a piece, an answer is not limited to one kind, so body, stream, wait, a stop and
  // builtin are all read independently.
  auto gate = stringAt(j, "wait", where);
  if (!gate) return fail(gate.error());
  a.waitGate = std::move(*gate);
  auto stop = stopOf(j, where);
  if (!stop) return fail(stop.error());
  a.stop = stop->first;
  a.exitStatus = stop->second;
  auto builtin = boolAt(j, "builtin", where, false);
  if (!builtin) return fail(builtin.error());
  a.builtin = *builtin;
  return a;
}

// status is always written. body is written only when non-empty, so an absent body and "" both
// read back as empty, and an answer built from "json" comes back under "body".
ordered_json answerToJson(const FakeLlamaAnswer& a) {
  ordered_json o;
  o["status"] = a.status;
  if (a.noContentType) {
    o["content_type"] = nullptr;
  } else if (a.contentType) {
    o["content_type"] = *a.contentType;
  }
  if (!a.headers.empty()) {
    ordered_json h = ordered_json::object();
    for (const auto& [k, v] : a.headers) h[k] = v;
    o["headers"] = std::move(h);
  }
  if (!a.body.empty()) o["body"] = a.body;
  if (a.stream) {
    ordered_json pieces = ordered_json::array();
    for (const auto& p : a.stream->pieces) pieces.push_back(pieceToJson(p));
    o["stream"] = std::move(pieces);
  }
  if (!a.waitGate.empty()) o["wait"] = a.waitGate;
  putStop(o, a.stop, a.exitStatus);
  if (a.builtin) o["builtin"] = true;
  return o;
}

FakeLlamaPiece textPiece(std::string text) {
  FakeLlamaPiece p;
  p.text = std::move(text);
  return p;
}

FakeLlamaPiece stopPiece(FakeLlamaStop stop, int status = 0) {
  FakeLlamaPiece p;
  p.stop = stop;
  p.exitStatus = status;
  return p;
}

}  // namespace

// ---- FakeLlamaStream -------------------------------------------------------------------------

std::string FakeLlamaStream::dataText(std::string_view payload) { return "data: " + std::string(payload) + "\n\n"; }

// Identical to dataText except that there is no space after "data:".
std::string FakeLlamaStream::dataWithoutBlankText(std::string_view payload) {
  return "data:" + std::string(payload) + "\n\n";
}

// shortest is the length of a delta line with empty content, without its "\n\n". Padding with
// single-byte 'x' characters, which need no JSON escaping, makes the line exactly `bytes` long. If
// shortest were 150, asking for 200 adds 50 x's; any request below shortest gives the shortest
// line.
std::string FakeLlamaStream::deltaTextOfLineLength(std::size_t bytes) {
  const std::size_t shortest = deltaText("").size() - 2;
  return deltaText(std::string(bytes > shortest ? bytes - shortest : 0, 'x'));
}

// One choice at index 0 with finish_reason null and only "content" in the delta.
std::string FakeLlamaStream::deltaText(std::string_view content, std::string_view model) {
  ordered_json delta;
  delta["content"] = content;
  ordered_json choice;
  choice["finish_reason"] = nullptr;
  choice["index"] = 0;
  choice["delta"] = std::move(delta);
  return dataText(dumpCompact(chunk(ordered_json::array({std::move(choice)}), model)));
}

// The closing chunk pairs the finish_reason with an empty delta and puts usage in the same event.
std::string FakeLlamaStream::finishText(std::string_view reason, int promptTokens, int completionTokens,
                                        std::string_view model) {
  ordered_json choice;
  choice["finish_reason"] = reason;
  choice["index"] = 0;
  choice["delta"] = ordered_json::object();
  auto c = chunk(ordered_json::array({std::move(choice)}), model);
  c["usage"] = usageObject(promptTokens, completionTokens);
  return dataText(dumpCompact(c));
}

// A usage-only chunk has an empty choices array.
std::string FakeLlamaStream::usageText(int promptTokens, int completionTokens, std::string_view model) {
  auto c = chunk(ordered_json::array(), model);
  c["usage"] = usageObject(promptTokens, completionTokens);
  return dataText(dumpCompact(c));
}

std::string FakeLlamaStream::errorEventText(std::string_view message, int code, std::string_view type) {
  return dataText(dumpCompact(errorObject(message, code, type)));
}

// This is not an SSE data event: the fields follow "error: " on their own line, ended by a blank
// line.
std::string FakeLlamaStream::errorLineText(std::string_view message, int code, std::string_view type) {
  return "error: " + dumpCompact(errorFields(message, code, type)) + "\n\n";
}

// Every text builder goes through here, so each call becomes its own piece.
FakeLlamaStream& FakeLlamaStream::write(std::string text) {
  pieces.push_back(textPiece(std::move(text)));
  return *this;
}

FakeLlamaStream& FakeLlamaStream::data(std::string_view payload) { return write(dataText(payload)); }
FakeLlamaStream& FakeLlamaStream::dataWithoutBlank(std::string_view payload) {
  return write(dataWithoutBlankText(payload));
}
FakeLlamaStream& FakeLlamaStream::delta(std::string_view content) { return write(deltaText(content)); }

FakeLlamaStream& FakeLlamaStream::finish(std::string_view reason, int promptTokens, int completionTokens) {
  return write(finishText(reason, promptTokens, completionTokens));
}

FakeLlamaStream& FakeLlamaStream::usage(int promptTokens, int completionTokens) {
  return write(usageText(promptTokens, completionTokens));
}

FakeLlamaStream& FakeLlamaStream::errorEvent(std::string_view message, int code, std::string_view type) {
  return write(errorEventText(message, code, type));
}

FakeLlamaStream& FakeLlamaStream::errorLine(std::string_view message, int code, std::string_view type) {
  return write(errorLineText(message, code, type));
}

FakeLlamaStream& FakeLlamaStream::done() { return write("data: [DONE]\n\n"); }

// times is not checked here; the JSON reader rejects a negative repeat, but this builder does not.
FakeLlamaStream& FakeLlamaStream::repeat(std::string text, int times) {
  auto p = textPiece(std::move(text));
  p.repeat = times;
  pieces.push_back(std::move(p));
  return *this;
}

FakeLlamaStream& FakeLlamaStream::chunks(std::string text, int count) {
  auto p = textPiece(std::move(text));
  p.chunks = count;
  pieces.push_back(std::move(p));
  return *this;
}

// Each piece's text is expanded repeat × chunks times, with chunks of zero or below counting once.
// For example, "ab" with repeat 2 and chunks 3 adds six copies. Gate and stop pieces carry empty
// text and so vanish from the single piece that results.
FakeLlamaStream& FakeLlamaStream::burst(const FakeLlamaStream& events) {
  std::string joined;
  for (const auto& p : events.pieces) {
    const int times = p.repeat * (p.chunks > 0 ? p.chunks : 1);
    for (int i = 0; i < times; ++i) joined += p.text;
  }
  return write(std::move(joined));
}

FakeLlamaStream& FakeLlamaStream::wait(std::string gate) {
  FakeLlamaPiece p;
  p.waitGate = std::move(gate);
  pieces.push_back(std::move(p));
  return *this;
}

FakeLlamaStream& FakeLlamaStream::hang() {
  pieces.push_back(stopPiece(FakeLlamaStop::Hang));
  return *this;
}

FakeLlamaStream& FakeLlamaStream::close() {
  pieces.push_back(stopPiece(FakeLlamaStop::Close));
  return *this;
}

FakeLlamaStream& FakeLlamaStream::abort() {
  pieces.push_back(stopPiece(FakeLlamaStop::Abort));
  return *this;
}

FakeLlamaStream& FakeLlamaStream::exit(int status) {
  pieces.push_back(stopPiece(FakeLlamaStop::Exit, status));
  return *this;
}

// ---- FakeLlamaAnswer -------------------------------------------------------------------------

FakeLlamaAnswer FakeLlamaAnswer::json(int status, const nlohmann::json& value) {
  FakeLlamaAnswer a;
  a.status = status;
  a.body = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return a;
}

FakeLlamaAnswer FakeLlamaAnswer::text(int status, std::string body, std::string contentType) {
  FakeLlamaAnswer a;
  a.status = status;
  a.body = std::move(body);
  a.contentType = std::move(contentType);
  return a;
}

// The HTTP status doubles as the body's "code", so error(404, "File Not Found", "not_found_error")
// gives {"error":{"code":404,"message":"File Not Found","type":"not_found_error"}}.
FakeLlamaAnswer FakeLlamaAnswer::error(int status, std::string_view message, std::string_view type) {
  FakeLlamaAnswer a;
  a.status = status;
  a.body = dumpCompact(errorObject(message, status, type));
  return a;
}

FakeLlamaAnswer FakeLlamaAnswer::sse(FakeLlamaStream stream) {
  FakeLlamaAnswer a;
  a.stream = std::move(stream);
  return a;
}

FakeLlamaAnswer FakeLlamaAnswer::hanging() {
  FakeLlamaAnswer a;
  a.stop = FakeLlamaStop::Hang;
  return a;
}

FakeLlamaAnswer FakeLlamaAnswer::closing() {
  FakeLlamaAnswer a;
  a.stop = FakeLlamaStop::Close;
  return a;
}

FakeLlamaAnswer FakeLlamaAnswer::aborting() {
  FakeLlamaAnswer a;
  a.stop = FakeLlamaStop::Abort;
  return a;
}

FakeLlamaAnswer FakeLlamaAnswer::exiting(int status) {
  FakeLlamaAnswer a;
  a.stop = FakeLlamaStop::Exit;
  a.exitStatus = status;
  return a;
}

FakeLlamaAnswer FakeLlamaAnswer::builtIn() {
  FakeLlamaAnswer a;
  a.builtin = true;
  return a;
}

// This setter and withContentType keep noContentType and contentType from both being set at once.
FakeLlamaAnswer& FakeLlamaAnswer::withoutContentType() {
  noContentType = true;
  contentType.reset();
  return *this;
}

FakeLlamaAnswer& FakeLlamaAnswer::withContentType(std::string type) {
  noContentType = false;
  contentType = std::move(type);
  return *this;
}

FakeLlamaAnswer& FakeLlamaAnswer::withHeader(std::string name, std::string value) {
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

FakeLlamaAnswer& FakeLlamaAnswer::afterGate(std::string gate) {
  waitGate = std::move(gate);
  return *this;
}

// ---- FakeLlamaScript -------------------------------------------------------------------------

FakeLlamaScript& FakeLlamaScript::on(std::string_view method, std::string_view path, FakeLlamaAnswer answer) {
  // The key joins method and path with one space, the form fromJson requires. Repeated calls for
  // the same route append to its list in call order.
  routes[std::string(method) + " " + std::string(path)].push_back(std::move(answer));
  return *this;
}

// Only non-default fields are written. bind_fail wins over atStart in "start", and exit_after
// carries "status" only when its stop is not Abort.
nlohmann::json FakeLlamaScript::toJson() const {
  ordered_json o = ordered_json::object();
  if (loading != 0) o["loading"] = loading;
  if (!loadingGate.empty()) o["loading_gate"] = loadingGate;
  if (bindFails) {
    o["start"] = ordered_json{{"bind_fail", true}};
  } else if (atStart != FakeLlamaStop::None) {
    ordered_json s = ordered_json::object();
    putStop(s, atStart, startExitStatus);
    o["start"] = std::move(s);
  }
  if (strictArgs) o["strict_args"] = true;
  if (!checkModel) o["model_check"] = false;
  if (exitAfterRequests > 0) {
    ordered_json e;
    e["requests"] = exitAfterRequests;
    if (exitAfterStop == FakeLlamaStop::Abort) {
      e["abort"] = true;
    } else {
      e["status"] = exitAfterStatus;
    }
    o["exit_after"] = std::move(e);
  }
  if (version) o["version"] = *version;
  if (!record.empty()) o["record"] = record;
  if (!routes.empty()) {
    ordered_json r = ordered_json::object();
    for (const auto& [key, answers] : routes) {
      ordered_json list = ordered_json::array();
      for (const auto& a : answers) list.push_back(answerToJson(a));
      r[key] = std::move(list);
    }
    o["routes"] = std::move(r);
  }
  // Key order is for people reading the file; the reader does not depend on it.
  return nlohmann::json::parse(o.dump());
}

// Checks run in a fixed order, and the first failure is returned, so a script with several errors
// reports only one.
core::Result<FakeLlamaScript> FakeLlamaScript::fromJson(const nlohmann::json& j) {
  if (auto ok = onlyKeys(j, "script", {"loading", "loading_gate", "start", "strict_args", "model_check", "exit_after",
                                       "version", "record", "routes"});
      !ok) {
    return fail(ok.error());
  }
  FakeLlamaScript s;
  auto loading = intAt(j, "loading", "script", 0);
  if (!loading) return fail(loading.error());
  // -1 is allowed, but anything lower is rejected.
  if (*loading < -1) return fail(bad("script", "\"loading\" is below -1"));
  s.loading = *loading;
  auto gate = stringAt(j, "loading_gate", "script");
  if (!gate) return fail(gate.error());
  s.loadingGate = std::move(*gate);
  if (auto it = j.find("start"); it != j.end()) {
    if (auto ok = onlyKeys(*it, "start", {"exit", "abort", "bind_fail"}); !ok) return fail(ok.error());
    auto bindFail = boolAt(*it, "bind_fail", "start", false);
    if (!bindFail) return fail(bindFail.error());
    s.bindFails = *bindFail;
    auto stop = stopOf(*it, "start");
    if (!stop) return fail(stop.error());
    // The bools add up as 0 or 1 each, so a stop together with bind_fail gives 2 and fails; with
    // one or neither, the script parses.
    if ((stop->first != FakeLlamaStop::None) + s.bindFails > 1) {
      return fail(bad("start", "more than one of \"exit\", \"abort\", \"bind_fail\""));
    }
    s.atStart = stop->first;
    s.startExitStatus = stop->second;
  }
  auto strict = boolAt(j, "strict_args", "script", false);
  if (!strict) return fail(strict.error());
  s.strictArgs = *strict;
  auto check = boolAt(j, "model_check", "script", true);
  if (!check) return fail(check.error());
  s.checkModel = *check;
  if (auto it = j.find("exit_after"); it != j.end()) {
    if (auto ok = onlyKeys(*it, "exit_after", {"requests", "status", "abort"}); !ok) return fail(ok.error());
    auto n = intAt(*it, "requests", "exit_after", 0);
    auto status = intAt(*it, "status", "exit_after", 0);
    auto abort = boolAt(*it, "abort", "exit_after", false);
    if (!n) return fail(n.error());
    if (!status) return fail(status.error());
    if (!abort) return fail(abort.error());
    // "status" is read even when "abort" is true, but it then has no effect on exitAfterStop, and
    // toJson drops it.
    if (*n < 1) return fail(bad("exit_after", "\"requests\" must be at least 1"));
    s.exitAfterRequests = *n;
    s.exitAfterStatus = *status;
    s.exitAfterStop = *abort ? FakeLlamaStop::Abort : FakeLlamaStop::Exit;
  }
  // Checked with contains so that "version":"" sets the optional to an empty string, which is
  // distinct from the option being absent.
  if (j.contains("version")) {
    auto v = stringAt(j, "version", "script");
    if (!v) return fail(v.error());
    s.version = std::move(*v);
  }
  auto record = stringAt(j, "record", "script");
  if (!record) return fail(record.error());
  s.record = std::move(*record);
  if (auto it = j.find("routes"); it != j.end()) {
    if (!it->is_object()) return fail(bad("routes", "not an object"));
    for (const auto& [key, list] : it->items()) {
      auto space = key.find(' ');
      // The key needs a non-empty method, one space, then a path starting with '/'. "GET /health"
      // passes; "GET health", " /x" and "GET " fail. The method text itself is not checked.
      if (space == std::string::npos || space == 0 || key.size() <= space + 1 || key[space + 1] != '/') {
        return fail(bad("routes", "\"" + key + "\" is not \"METHOD /path\""));
      }
      // A route with an empty list is rejected rather than treated as absent.
      if (!list.is_array() || list.empty()) return fail(bad("routes", "\"" + key + "\" needs a list of answers"));
      auto& answers = s.routes[key];
      for (std::size_t i = 0; i < list.size(); ++i) {
        auto a = answerFromJson(list[i], key + "[" + std::to_string(i) + "]");
        if (!a) return fail(a.error());
        answers.push_back(std::move(*a));
      }
    }
  }
  return s;
}

core::Result<FakeLlamaScript> FakeLlamaScript::parse(std::string_view text) {
  // Parsing with exceptions off yields a discarded value on bad input, which is turned into an
  // Error here instead of throwing.
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return fail(Error("fake llama-server script: not valid JSON"));
  return fromJson(j);
}

// Written with one-space indentation; failure shows only in the stream's state after close, which
// also catches a failed open.
core::Result<void> FakeLlamaScript::save(const std::string& path) const {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << toJson().dump(1);
  out.close();
  if (!out) return fail(Error("fake llama-server script: cannot write " + path));
  return {};
}

}  // namespace talmyr::testsupport
