// The web server of qelfx --preview, on cpp-httplib: the page, its script,
// the latest frame as PNG, the latest state as JSON (long-polled), and the
// page's control changes. Nothing a request says reaches the file system:
// the routes are fixed, and everything served is in memory. A request
// whose Host header names anything but the address it came in on or
// localhost (with the port) is refused, as is a change posted from a page
// of another origin: another site in the same browser, or a name rebound
// to this machine, gets nothing.
//
// The server's threads answer requests; the main thread renders, publishes
// each result and takes the changes the page asked for, woken through
// wake_fd().
#ifndef QELFX_TOOLS_PREVIEW_SERVER_H
#define QELFX_TOOLS_PREVIEW_SERVER_H

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
}

namespace qelfx {

// text as a JSON string, quotes included.
std::string json_string(const std::string& text);

class PreviewServer {
public:
    PreviewServer();
    PreviewServer(const PreviewServer&) = delete;
    PreviewServer& operator=(const PreviewServer&) = delete;
    ~PreviewServer();

    // Binds address:port (port 0: any free one) and serves from a thread of
    // its own; false with a reason.
    bool start(const std::string& address, int port, std::string* error);
    int port() const { return port_; }
    // Ends the answers still waiting and the server's threads.
    void stop();

    // A new state (a JSON object's members, without braces) and, when png is
    // not empty, a new frame; the page's waiting requests get them.
    void publish(const std::string& members, std::vector<uint8_t> png);

    // Readable while changes wait.
    int wake_fd() const { return wake_[0]; }
    // The changes posted since the last call, in order: name and value.
    std::vector<std::pair<std::string, std::string>> take_changes();

private:
    bool host_allowed(const std::string& host, const std::string& local_address) const;
    void add_routes();

    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = -1;
    int wake_[2] = { -1, -1 };

    std::mutex lock_;
    std::condition_variable published_;
    bool stopping_ = false;
    long version_ = 0;
    std::string members_;
    std::vector<uint8_t> png_;
    std::vector<std::pair<std::string, std::string>> changes_;
};

} // namespace qelfx

#endif
