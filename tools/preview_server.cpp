/*
 * Runs an HTTP server on its own thread, between the page and the code that renders. Outwards,
 * publish stores a state and picture and wakes the /state requests waiting on published_. Inwards,
 * /change queues the page's edits and writes a byte to the wake_ pipe, and take_changes empties
 * both. lock_ guards what the two sides share: version_, members_, png_, changes_ and stopping_.
 * start makes the pipe and binds the port before the thread runs; stop wakes the waiting requests
 * and joins it.
 */
#include "preview_server.h"

#include "preview_page.h"

#include <httplib.h>

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>

namespace qelfx {
namespace {

// How long a request for a newer state waits before it is answered with
// the current one; the page asks again at once.
const auto kLongPoll = std::chrono::seconds(20);

std::string lower(std::string text)
{
    for (char& c : text) {
        c = char(tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

} // namespace

std::string json_string(const std::string& text)
{
    std::string out = "\"";
    // Read as unsigned, so that the bytes of UTF-8 text from 0x80 up are not taken for control
    // characters and pass through unchanged.
    for (unsigned char c : text) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (c < 0x20) {
                char escaped[8];
                snprintf(escaped, sizeof(escaped), "\\u%04x", c);
                out += escaped;
            } else {
                out += char(c);
            }
        }
    }
    return out + "\"";
}

PreviewServer::PreviewServer() : server_(new httplib::Server) {}

PreviewServer::~PreviewServer()
{
    // The thread must be gone before the pipe is closed, because the /change handler writes to it.
    stop();
    for (int fd : wake_) {
        if (fd >= 0) {
            close(fd);
        }
    }
}

bool PreviewServer::host_allowed(const std::string& host, const std::string& local_address) const
{
    const std::string port = ":" + std::to_string(port_);
    // An IPv6 address stands in brackets in a Host header: ::1 is compared as [::1]:8080.
    const std::string bound = local_address.find(':') != std::string::npos ? "[" + local_address + "]" : local_address;
    const std::string asked = lower(host);
    return asked == lower(bound) + port || asked == "localhost" + port;
}

void PreviewServer::add_routes()
{
    httplib::Server& s = *server_;
    // An idle connection the browser keeps open holds a thread of the
    // server, and Ctrl-C waits for it: not long.
    s.set_keep_alive_timeout(1);
    s.set_default_headers({ { "Cache-Control", "no-store" },
                            { "X-Content-Type-Options", "nosniff" },
                            { "Referrer-Policy", "no-referrer" },
                            { "Content-Security-Policy",
                              "default-src 'none'; script-src 'self'; connect-src 'self'; img-src 'self' data:; "
                              "style-src 'unsafe-inline'; frame-ancestors 'none'" } });
    // Called before any route is looked up, so the check covers every path. Unhandled lets the
    // request go on to its route; Handled ends it with the 403.
    s.set_pre_routing_handler([this](const httplib::Request& request, httplib::Response& response) {
        const std::string origin = request.get_header_value("Origin");
        const bool host_ok = host_allowed(request.get_header_value("Host"), request.local_addr);
        // A browser names the page's origin on a post; another site's is
        // refused even though its Host would pass.
        const bool origin_ok = origin.empty() || (origin.compare(0, 7, "http://") == 0 &&
                                                  host_allowed(origin.substr(7), request.local_addr));
        if (host_ok && (request.method != "POST" || origin_ok)) {
            return httplib::Server::HandlerResponse::Unhandled;
        }
        response.status = 403;
        response.set_content(host_ok ? "qelfx preview: changes are taken from its own page only\n"
                                     : "qelfx preview: served to this machine's own address and localhost only\n",
                             "text/plain; charset=utf-8");
        return httplib::Server::HandlerResponse::Handled;
    });
    s.Get("/", [](const httplib::Request&, httplib::Response& response) {
        response.set_content(kPreviewPage, "text/html; charset=utf-8");
    });
    s.Get("/preview.js", [](const httplib::Request&, httplib::Response& response) {
        response.set_content(kPreviewScript, "text/javascript; charset=utf-8");
    });
    s.Get("/frame.png", [this](const httplib::Request&, httplib::Response& response) {
        std::lock_guard<std::mutex> hold(lock_);
        // No picture until the first publish that brings one.
        if (png_.empty()) {
            response.status = 404;
            return;
        }
        response.set_content(reinterpret_cast<const char*>(png_.data()), png_.size(), "image/png");
    });
    s.Get("/state", [this](const httplib::Request& request, httplib::Response& response) {
        // Without the parameter, -1 asks for the current state.
        const long after = request.has_param("after") ? atol(request.get_param_value("after").c_str()) : -1;
        std::unique_lock<std::mutex> hold(lock_);
        // The wait gives up the lock, so publish can get in. The condition is tested before
        // waiting too, so a version published between two requests is answered at once. On a
        // timeout the old version is sent again, and the page ignores it.
        published_.wait_for(hold, kLongPoll, [&] { return stopping_ || version_ > after; });
        // members_ is the inside of a JSON object without its braces: "ok":true becomes
        // {"version":3,"ok":true}.
        response.set_content("{\"version\":" + std::to_string(version_) + (members_.empty() ? "" : ",") + members_ +
                                 "}",
                             "application/json; charset=utf-8");
    });
    s.Post("/change", [this](const httplib::Request& request, httplib::Response& response) {
        {
            std::lock_guard<std::mutex> hold(lock_);
            for (const auto& param : request.params) {
                changes_.push_back(param);
            }
        }
        const char byte = 1;
        // Written after the changes are queued, so whoever it wakes finds them. If the pipe is
        // full the write fails, which does no harm: the bytes already in it wake the reader just
        // as well.
        ssize_t ignored = write(wake_[1], &byte, 1);
        (void)ignored;
        response.status = 204;
    });
}

bool PreviewServer::start(const std::string& address, int port, std::string* error)
{
    // Non-blocking at both ends: take_changes reads until nothing is left, and a handler never
    // hangs on a full pipe. Close-on-exec keeps the pipe out of programs started from here.
    if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
        *error = "cannot make the preview's wake-up pipe";
        return false;
    }
    add_routes();
    if (port == 0) {
        // Port 0 lets the system choose; port_ keeps the real number, which host_allowed compares
        // with.
        port_ = server_->bind_to_any_port(address);
    } else if (server_->bind_to_port(address, port)) {
        port_ = port;
    }
    if (port_ <= 0) {
        *error = "the preview cannot listen on " + address + ":" + std::to_string(port) +
                 " (in use, or not an address of this machine)";
        return false;
    }
    // The port is already bound here, so a failure was reported to the caller and only the serving
    // is left to the thread.
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    return true;
}

void PreviewServer::stop()
{
    {
        std::lock_guard<std::mutex> hold(lock_);
        // Set and announced before the join: a /state request may be waiting, and would otherwise
        // hold the join up for as long as kLongPoll. A second call finds no thread to join and
        // does nothing more.
        stopping_ = true;
    }
    published_.notify_all();
    if (thread_.joinable()) {
        server_->stop();
        thread_.join();
    }
}

void PreviewServer::publish(const std::string& members, std::vector<uint8_t> png)
{
    {
        std::lock_guard<std::mutex> hold(lock_);
        // Number, members and picture change under one lock, so no request sees a new version with
        // old members.
        ++version_;
        members_ = members;
        // An empty picture keeps the last one, so a state can be published without a new frame.
        if (!png.empty()) {
            png_ = std::move(png);
        }
    }
    published_.notify_all();
}

std::vector<std::pair<std::string, std::string>> PreviewServer::take_changes()
{
    char bytes[64];
    // Emptied before the changes are taken. A change that arrives in between leaves its byte and
    // costs at most one wake-up with nothing to do; in the other order its byte could be
    // swallowed, and the change would lie there until the next one.
    while (read(wake_[0], bytes, sizeof(bytes)) > 0) {
    }
    std::lock_guard<std::mutex> hold(lock_);
    std::vector<std::pair<std::string, std::string>> changes;
    changes.swap(changes_);
    return changes;
}

} // namespace qelfx
