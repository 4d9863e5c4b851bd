#include "sim/serve/http_server.h"

#include <httplib.h>

#include <atomic>
#include <thread>

#include "sim/board/trace.h"
#include "sim/serve/json_text.h"
#include "sim/serve/page_files.h"

namespace sim::serve {
namespace {

using namespace std::chrono_literals;

// An input or a control line is one scenario line: far shorter than this.
constexpr size_t kLongestBody = 4096;
// Streams of events at once (one per tab); each holds one of the server's threads.
constexpr int kMostStreams = 12;
constexpr size_t kThreads = kMostStreams + 4;
// How long a request waits for the run's thread (which looks at its jobs every few
// milliseconds of wall time, paused or not).
constexpr auto kJobWait = 5s;
// How long the end of a run waits for the open streams to send their last frames.
constexpr auto kStreamsEnd = 2s;
// The request line and its header fields: every browser's fit in far less.
constexpr size_t kLongestHeader = 8192;

constexpr const char* kPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'self'; "
    "frame-ancestors 'none'; base-uri 'none'; form-action 'none'";

void reply(httplib::Response& res, int status, const std::string& json)
{
    res.status = status;
    res.set_content(json, "application/json; charset=utf-8");
}

}  // namespace

struct PageServer::Impl {
    EventStream& events;
    BoardJobs& jobs;
    PageHandlers handlers;
    httplib::Server server;
    std::thread thread;
    std::atomic<int> streams{0};
    std::string host;
    uint16_t port = 0;

    Impl(EventStream& e, BoardJobs& j, PageHandlers h) : events(e), jobs(j), handlers(std::move(h)) {}

    // A POST from another site's page (its Origin not ours) could drive the board from any
    // page the user opens; the page itself sends its own origin.
    bool from_our_page(const httplib::Request& req) const
    {
        if (!req.has_header("Origin"))
            return true;  // not sent by a browser's cross-site request
        return req.get_header_value("Origin") == "http://" + req.get_header_value("Host");
    }

    // With a loopback address, the Host a browser sends names this machine: another name
    // means a page of another site that had its name resolved to us (DNS rebinding).
    bool host_is_ours(const httplib::Request& req) const
    {
        if (host != "localhost" && host.rfind("127.", 0) != 0)
            return true;
        const std::string value = req.get_header_value("Host");
        const std::string suffix = ":" + std::to_string(port);
        if (value.size() <= suffix.size() || value.compare(value.size() - suffix.size(), suffix.size(), suffix) != 0)
            return false;
        const std::string name = value.substr(0, value.size() - suffix.size());
        return name == "localhost" || name.rfind("127.", 0) == 0;
    }

    void routes()
    {
        server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
            res.set_header("Content-Security-Policy", kPolicy);
            res.set_header("X-Content-Type-Options", "nosniff");
            res.set_header("Cache-Control", "no-store");
            size_t header_bytes = req.method.size() + req.target.size();
            for (const auto& [name, value] : req.headers)
                header_bytes += name.size() + value.size() + 4;
            if (header_bytes > kLongestHeader) {
                reply(res, 431, error_json("the request's header fields are too large"));
                return httplib::Server::HandlerResponse::Handled;
            }
            if (!host_is_ours(req)) {
                reply(res, 403, error_json("this page answers to its own address only"));
                return httplib::Server::HandlerResponse::Handled;
            }
            if (req.method == "POST" && !from_our_page(req)) {
                reply(res, 403, error_json("inputs come from the board's own page only"));
                return httplib::Server::HandlerResponse::Handled;
            }
            return httplib::Server::HandlerResponse::Unhandled;
        });
        size_t count = 0;
        const PageFile* files = page_files(count);
        for (size_t i = 0; i < count; ++i) {
            const PageFile file = files[i];
            const auto serve = [file](const httplib::Request&, httplib::Response& res) {
                res.set_content(std::string(file.bytes), std::string(file.content_type).c_str());
            };
            server.Get(std::string(file.path), serve);
            if (file.path == "/index.html")
                server.Get("/", serve);
        }
        server.Get("/api/board", [this](const httplib::Request&, httplib::Response& res) {
            reply(res, 200, handlers.board_json);
        });
        server.Get("/api/events", [this](const httplib::Request&, httplib::Response& res) { stream(res); });
        server.Post("/api/input", [this](const httplib::Request& req, httplib::Response& res) {
            on_board(res, [this, body = req.body] { return handlers.input(body); });
        });
        server.Post("/api/control", [this](const httplib::Request& req, httplib::Response& res) {
            on_board(res, [this, body = req.body] { return handlers.control(body); });
        });
        server.Get("/api/scenario.scn", [this](const httplib::Request&, httplib::Response& res) {
            const auto text = jobs.call<std::string>([this] { return handlers.scenario(); }, kJobWait);
            if (!text) {
                reply(res, 503, error_json("the run has ended"));
                return;
            }
            res.set_header("Content-Disposition", "attachment; filename=\"corvane-recorded.scn\"");
            res.set_content(*text, "text/plain; charset=utf-8");
        });
    }

    void on_board(httplib::Response& res, std::function<Answer()> job)
    {
        const auto answer = jobs.call<Answer>(std::move(job), kJobWait);
        if (!answer)
            reply(res, 503, error_json("the run has ended"));
        else
            reply(res, answer->status, answer->json);
    }

    void stream(httplib::Response& res)
    {
        if (streams.fetch_add(1) >= kMostStreams) {
            streams.fetch_sub(1);
            reply(res, 503, error_json("too many pages are open on this board"));
            return;
        }
        res.set_header("X-Accel-Buffering", "no");
        auto reader = std::make_shared<EventStream::Reader>();
        res.set_chunked_content_provider(
            "text/event-stream",
            [this, reader](size_t, httplib::DataSink& sink) {
                std::string out;
                if (!events.read(*reader, out, 500ms)) {
                    sink.done();
                    return true;
                }
                if (out.empty())
                    out = ": still here\n\n";  // finds a closed tab: the write fails
                return sink.write(out.data(), out.size());
            },
            [this](bool) { streams.fetch_sub(1); });
    }
};

PageServer::PageServer(EventStream& events, BoardJobs& jobs, PageHandlers handlers)
    : impl_(std::make_unique<Impl>(events, jobs, std::move(handlers)))
{
}

PageServer::~PageServer() { stop(); }

std::string PageServer::start(const sim::program::ServeAddress& address, uint16_t& port)
{
    Impl& s = *impl_;
    s.server.new_task_queue = [] { return new httplib::ThreadPool(kThreads); };
    s.server.set_payload_max_length(kLongestBody);
    s.server.set_keep_alive_timeout(2);
    s.server.set_read_timeout(5, 0);
    s.routes();
    int bound = address.port;
    if (address.port == 0)
        bound = s.server.bind_to_any_port(address.host);
    else if (!s.server.bind_to_port(address.host, address.port))
        bound = -1;
    if (bound < 0)
        return "cannot listen at " + address.host + ":" + std::to_string(address.port) +
               " (in use, or not an address of this machine)";
    s.host = address.host;
    s.port = static_cast<uint16_t>(bound);
    port = s.port;
    s.thread = std::thread([&s] { s.server.listen_after_bind(); });
    return "";
}

void PageServer::stop()
{
    if (!impl_ || !impl_->thread.joinable())
        return;
    // The streams end by themselves once the events are closed and sent: a server that
    // stops first may cut a stream before its last frames (the run's end).
    const auto give_up = std::chrono::steady_clock::now() + kStreamsEnd;
    while (impl_->streams.load() > 0 && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(10ms);
    impl_->server.stop();
    impl_->thread.join();
}

}  // namespace sim::serve
