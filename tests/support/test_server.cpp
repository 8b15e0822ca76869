#include "support/test_server.h"

#include <algorithm>

#include "support/fakellama/warmup.h"

namespace talmyr::testsupport {

namespace {

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// cpp-httplib adds these to the request headers itself; they were never sent.
bool isPseudoHeader(std::string_view name) {
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT";
}

}  // namespace

// ---- Gate --------------------------------------------------------------------------------

void Gate::open() {
  std::lock_guard lk(mu_);
  open_ = true;
  cv_.notify_all();
}

bool Gate::isOpen() const {
  std::lock_guard lk(mu_);
  return open_;
}

void Gate::wait() const {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return open_; });
}

bool Gate::waitFor(std::chrono::milliseconds d) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, d, [&] { return open_; });
}

// ---- RecordedRequest ---------------------------------------------------------------------

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return std::nullopt;
}

std::string RecordedRequest::param(std::string_view name) const {
  std::string_view q = query;
  while (!q.empty()) {
    auto amp = q.find('&');
    auto pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    auto eq = pair.find('=');
    auto key = httplib::detail::decode_url(std::string(pair.substr(0, eq)), true);
    if (key == name) {
      return eq == std::string_view::npos ? std::string() : httplib::detail::decode_url(std::string(pair.substr(eq + 1)), true);
    }
  }
  return {};
}

RecordedRequest recordOf(const httplib::Request& req, std::string body) {
  RecordedRequest r;
  r.method = req.method;
  r.path = req.path;
  r.target = req.target;
  auto q = req.target.find('?');
  if (q != std::string::npos) r.query = req.target.substr(q + 1);
  for (const auto& [k, v] : req.headers) {
    if (!isPseudoHeader(k)) r.headers.emplace_back(k, v);
  }
  r.body = std::move(body);
  r.remotePort = req.remote_port;
  return r;
}

// ---- TestServer --------------------------------------------------------------------------

TestServer::TestServer() {
  svr_.new_task_queue = [] { return new httplib::ThreadPool(32); };
  svr_.set_keep_alive_timeout(1);
  // Answers go out at once: with Nagle on, a reply written in two pieces waits for the
  // client's delayed acknowledgement (tens of milliseconds per kept-alive request).
  svr_.set_tcp_nodelay(true);
  auto plain = [this](const httplib::Request& req, httplib::Response& res) { dispatch(req, res, nullptr); };
  auto withReader = [this](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
    dispatch(req, res, &reader);
  };
  svr_.Get(".*", plain);
  svr_.Options(".*", plain);
  svr_.Post(".*", withReader);
  svr_.Put(".*", withReader);
  svr_.Patch(".*", withReader);
  svr_.Delete(".*", withReader);
  svr_.set_post_routing_handler([this](const httplib::Request&, httplib::Response& res) {
    if (!keepAlive_) res.set_header("Connection", "close");
  });
}

TestServer::~TestServer() { stop(); }

core::Result<void> TestServer::start() {
  if (running_) return {};
  fakellama::warmUpHttplib();
  int port = svr_.bind_to_any_port("127.0.0.1");
  if (port <= 0) return core::fail(core::Error("test server: cannot bind 127.0.0.1"));
  port_ = port;
  thread_ = std::thread([this] { svr_.listen_after_bind(); });
  // stop() only reaches a listener that is already accepting.
  for (int i = 0; !svr_.is_running() && i < 5000; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  running_ = true;
  if (!svr_.is_running()) {
    stop();
    return core::fail(core::Error("test server: listener did not start"));
  }
  return {};
}

void TestServer::stop() {
  stopping_.open();
  if (!running_) return;
  running_ = false;
  svr_.stop();
  if (thread_.joinable()) thread_.join();
}

std::string TestServer::baseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }

void TestServer::on(std::string method, std::string route, Handler h) {
  std::lock_guard lk(mu_);
  routes_.push_back(Route{std::move(method), std::move(route), std::move(h), nullptr});
}

void TestServer::onRaw(std::string method, std::string route, RawHandler h) {
  std::lock_guard lk(mu_);
  routes_.push_back(Route{std::move(method), std::move(route), nullptr, std::move(h)});
}

std::optional<TestServer::Route> TestServer::findRoute(const std::string& method, const std::string& path) const {
  std::lock_guard lk(mu_);
  const Route* best = nullptr;
  std::size_t bestLen = 0;
  for (const auto& r : routes_) {
    if (r.method != method && !(method == "HEAD" && r.method == "GET")) continue;
    if (!r.route.empty() && r.route.back() == '*') {
      std::string_view prefix(r.route.data(), r.route.size() - 1);
      if (std::string_view(path).starts_with(prefix) && (!best || prefix.size() > bestLen)) {
        best = &r;
        bestLen = prefix.size();
      }
    } else if (r.route == path) {
      best = &r;
      bestLen = std::string::npos;
    }
  }
  if (!best) return std::nullopt;
  return *best;
}

void TestServer::record(RecordedRequest r) {
  std::lock_guard lk(mu_);
  requests_.push_back(std::move(r));
  cv_.notify_all();
}

void TestServer::dispatch(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* reader) {
  auto route = findRoute(req.method, req.path);
  if (route && route->raw) {
    record(recordOf(req, {}));
    route->raw(req, res, reader);
    return;
  }
  std::string body;
  if (reader) {
    (*reader)([&](const char* data, size_t n) {
      body.append(data, n);
      return true;
    });
  } else {
    body = req.body;
  }
  auto rec = recordOf(req, std::move(body));
  record(rec);
  Reply reply = route ? route->handler(rec) : Reply::text(404, "404 page not found\n");
  res.status = reply.status;
  for (const auto& [k, v] : reply.headers) res.set_header(k, v);
  if (!reply.body.empty() || !reply.contentType.empty()) res.set_content(reply.body, reply.contentType);
}

std::vector<RecordedRequest> TestServer::requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}

std::vector<RecordedRequest> TestServer::requests(std::string_view path) const {
  std::lock_guard lk(mu_);
  std::vector<RecordedRequest> out;
  for (const auto& r : requests_) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

std::size_t TestServer::requestCount() const {
  std::lock_guard lk(mu_);
  return requests_.size();
}

bool TestServer::waitForRequests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return requests_.size() >= n; });
}

void TestServer::clearRequests() {
  std::lock_guard lk(mu_);
  requests_.clear();
}

}  // namespace talmyr::testsupport
