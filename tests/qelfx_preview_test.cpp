// qelfx --preview, run as a child process on a free loopback port: the
// server answers only its page, script, frame, state and changes, and only
// to requests naming this machine (a rebound name or another site's page
// gets nothing); and the page itself, in a real headless browser (Debian's
// chromium through its WebDriver), loads without a console error, renders
// again when a slider moves, shows a broken snippet's error at its line and
// the picture again once the snippet is mended.
#include "child_process.h"
#include "image_io.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

namespace {

using nlohmann::json;
using testsupport::ChildProcess;
using testsupport::read_file;
using testsupport::wait_until;

// Generous: a compile under a sanitizer on a loaded machine.
const std::chrono::milliseconds kLimit(30000);

// Line 8 holds the fault.
const char kSnippet[] = R"(// Darkens towards the corners.
// @param float strength = 0 min 0 max 1 step 0.05 label "Strength"
vec4 FUNCNAME(vec2 tc)
{
    vec4 c = INPUT(tc);
    vec2 d = tc - vec2(0.5);
    float falloff = 1.0 - PREFIX(strength) * clamp(4.0 * dot(d, d), 0.0, 1.0);
    return vec4(c.rgb * falloff, c.a);
}
)";
const char kBrokenLine[] = "    return vec4(c.rgb * fallof, c.a);";

class QelfxPreviewTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char name[] = "/tmp/qelfx_preview_test_XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir = name;
    }
    // An opaque grey 64 x 48 picture.
    void write_grey_png(const std::string& name, uint8_t grey)
    {
        qelfx::RgbaImage image;
        image.width = 64;
        image.height = 48;
        for (int i = 0; i < 64 * 48; ++i) {
            image.pixels.insert(image.pixels.end(), { grey, grey, grey, 255 });
        }
        std::string error;
        ASSERT_TRUE(qelfx::write_png_file(path(name), image, &error)) << error;
    }
    // qelfx --preview 0 with args, once it says its port.
    void start(const std::vector<std::string>& args)
    {
        std::vector<std::string> command = { QELFX_PROGRAM, "--preview", "0" };
        command.insert(command.end(), args.begin(), args.end());
        ASSERT_TRUE(qelfx.start(command, dir, "", path("qelfx.err")));
        const std::regex url("at http://127\\.0\\.0\\.1:([0-9]+)/");
        std::smatch match;
        ASSERT_TRUE(wait_until(
            [&] {
                const std::string err = read_file(path("qelfx.err"));
                return !qelfx.running() ||
                       (std::regex_search(err, match, url) && (port = atoi(match[1].str().c_str())) > 0);
            },
            kLimit) &&
            port > 0)
            << read_file(path("qelfx.err"));
    }
    // The vignette on a grey picture.
    void start_vignette()
    {
        write_file("s.frag", kSnippet);
        write_grey_png("in.png", 200);
        start({ "-s", "s.frag", "in.png" });
    }
    void TearDown() override
    {
        // A preview that came up ends cleanly at the interrupt.
        if (port > 0) {
            qelfx.signal(SIGINT);
            const int status = qelfx.wait_for_exit(kLimit);
            EXPECT_TRUE(status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0)
                << "status " << status << "\n" << read_file(path("qelfx.err"));
        }
        qelfx.kill_group();
        const std::string command = "rm -rf '" + dir + "'";
        EXPECT_EQ(system(command.c_str()), 0);
    }
    std::string path(const std::string& name) const { return dir + "/" + name; }
    void write_file(const std::string& name, const std::string& text)
    {
        std::ofstream(path(name), std::ios::binary) << text;
    }
    std::string host() const { return "127.0.0.1:" + std::to_string(port); }
    // The preview's current state.
    json state()
    {
        httplib::Client client("127.0.0.1", port);
        httplib::Result result = client.Get("/state", { { "Host", host() } });
        return result ? json::parse(result->body, nullptr, false) : json();
    }
    // The value of the named control in the current state, null if none.
    json control_value(const std::string& name, long* version = nullptr)
    {
        const json s = state();
        if (version) {
            *version = s.is_object() ? s.value("version", -1L) : -1L;
        }
        for (const json& c : s.is_object() ? s.value("controls", json::array()) : json::array()) {
            if (c.value("name", "") == name) {
                return c["value"];
            }
        }
        return json();
    }
    // The browser on the preview's page; skips the test without one.
    void open_page(class Browser& browser);

    std::string dir;
    int port = 0;
    ChildProcess qelfx;
};

TEST_F(QelfxPreviewTest, AnswersOnlyItsOwnRoutesToItsOwnHost)
{
    ASSERT_NO_FATAL_FAILURE(start_vignette());
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(30, 0);
    const std::string own = host();
    ASSERT_TRUE(wait_until(
        [&] {
            httplib::Result frame = client.Get("/frame.png", { { "Host", own } });
            return frame && frame->status == 200;
        },
        kLimit))
        << "no first frame";
    struct Case {
        const char* method;
        const char* path;
        std::string host; // the Host header
        std::string origin;
        int status;
    };
    const Case cases[] = {
        { "GET", "/", own, "", 200 },
        { "GET", "/preview.js", own, "", 200 },
        { "GET", "/frame.png", own, "", 200 },
        { "GET", "/state", own, "", 200 },
        { "GET", "/", "localhost:" + std::to_string(port), "", 200 },
        { "GET", "/", "LOCALHOST:" + std::to_string(port), "", 200 },
        // Files beside the snippet, named or reached by climbing.
        { "GET", "/s.frag", own, "", 404 },
        { "GET", "/in.png", own, "", 404 },
        { "GET", "/%2e%2e/s.frag", own, "", 404 },
        { "GET", "/preview.js/../s.frag", own, "", 404 },
        { "GET", "//etc/passwd", own, "", 404 },
        { "GET", "/frame.png?file=s.frag", own, "", 200 },
        // Names that are not this machine's: a rebound name, another port,
        // none.
        { "GET", "/", "attacker.example:" + std::to_string(port), "", 403 },
        { "GET", "/frame.png", "attacker.example", "", 403 },
        { "GET", "/state", "127.0.0.1:" + std::to_string(port + 1), "", 403 },
        { "GET", "/", "127.0.0.1", "", 403 },
        { "GET", "/", "localhost.attacker.example:" + std::to_string(port), "", 403 },
        // A change from another site's page, from this page, without a page.
        { "POST", "/change", own, "http://attacker.example", 403 },
        { "POST", "/change", own, "http://127.0.0.1:" + std::to_string(port + 1), 403 },
        { "POST", "/change", own, "http://" + own, 204 },
        { "POST", "/change", "attacker.example:" + std::to_string(port), "http://" + own, 403 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path + " Host " + c.host + " Origin " + c.origin);
        httplib::Headers headers = { { "Host", c.host } };
        if (!c.origin.empty()) {
            headers.emplace("Origin", c.origin);
        }
        httplib::Result result = std::string(c.method) == "GET"
                                     ? client.Get(c.path, headers)
                                     : client.Post(c.path, headers, "p.strength=0.25", "application/x-www-form-urlencoded");
        ASSERT_TRUE(result) << httplib::to_string(result.error());
        EXPECT_EQ(result->status, c.status);
        if (c.status != 200) {
            EXPECT_EQ(result->body.find("PREFIX(strength)"), std::string::npos) << "the snippet's text served";
        }
    }
    // Only the change from the page's own origin counted.
    ASSERT_TRUE(wait_until(
        [&] {
            httplib::Result state = client.Get("/state", { { "Host", own } });
            return state && json::parse(state->body, nullptr, false).value("controls", json::array()).dump().find(
                                "\"value\":[0.25]") != std::string::npos;
        },
        kLimit));
    // The frame is the rendered one, at the input's size.
    httplib::Result frame = client.Get("/frame.png", { { "Host", own } });
    ASSERT_TRUE(frame);
    qelfx::RgbaImage image;
    std::string error;
    ASSERT_TRUE(qelfx::decode_png(reinterpret_cast<const uint8_t*>(frame->body.data()), frame->body.size(), &image,
                                  &error))
        << error;
    EXPECT_EQ(image.width, 64);
    EXPECT_EQ(image.height, 48);
    EXPECT_LT(image.pixels[0], 200) << "the corner is not darkened";
}

// A session of Debian's chromium, headless, through chromedriver's
// WebDriver protocol. The driver runs in a process group of its own and the
// browser with a profile folder of its own, so that whatever is left of
// either at the end can be found and killed.
class Browser {
public:
    ~Browser() { quit(); }

    // False with a reason; *skip when the browser or its driver is missing.
    bool start(const std::string& profile, bool* skip, std::string* reason)
    {
        *skip = access(kChromium, X_OK) != 0 || access(kDriver, X_OK) != 0;
        if (*skip) {
            *reason = std::string("needs ") + kChromium + " and " + kDriver + " (Debian's chromium and chromium-driver)";
            return false;
        }
        profile_ = profile;
        const int port = free_port();
        if (!driver_.start({ kDriver, "--port=" + std::to_string(port) }, "/", "", profile + ".driver.log")) {
            *reason = "chromedriver did not start";
            return false;
        }
        client_.reset(new httplib::Client("127.0.0.1", port));
        client_->set_read_timeout(60, 0);
        if (!wait_until([&] { return bool(client_->Get("/status")); }, kLimit)) {
            *reason = "chromedriver does not answer";
            return false;
        }
        const json options = { { "binary", kChromium },
                               { "args",
                                 { "--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                                   "--no-first-run", "--window-size=1180,860", "--user-data-dir=" + profile } } };
        const json session =
            call("POST", "/session",
                 { { "capabilities",
                     { { "alwaysMatch",
                         { { "browserName", "chrome" },
                           { "goog:chromeOptions", options },
                           { "goog:loggingPrefs", { { "browser", "ALL" } } } } } } } });
        session_ = session.value("sessionId", "");
        if (session_.empty()) {
            *reason = "no browser session: " + session.dump();
            return false;
        }
        return true;
    }

    // The command's "value", or null after a failed request.
    json call(const std::string& method, const std::string& path, const json& body = json::object())
    {
        httplib::Result result = method == "GET"      ? client_->Get(path)
                                 : method == "DELETE" ? client_->Delete(path)
                                                      : client_->Post(path, body.dump(), "application/json");
        if (!result) {
            return json();
        }
        const json answer = json::parse(result->body, nullptr, false);
        return answer.is_object() ? answer.value("value", json()) : json();
    }
    json session(const std::string& method, const std::string& path, const json& body = json::object())
    {
        return call(method, "/session/" + session_ + path, body);
    }
    json run(const std::string& script)
    {
        return session("POST", "/execute/sync", { { "script", script }, { "args", json::array() } });
    }
    // The element a CSS selector finds, as the protocol names it; empty
    // when none.
    std::string find(const std::string& css)
    {
        const json found = session("POST", "/element", { { "using", "css selector" }, { "value", css } });
        return found.is_object() ? found.value(kElementKey, "") : "";
    }
    // The browser's console since the last call: its errors and warnings.
    std::vector<std::string> console_complaints()
    {
        std::vector<std::string> complaints;
        const json entries = session("POST", "/se/log", { { "type", "browser" } });
        for (const json& entry : entries.is_array() ? entries : json::array()) {
            if (entry.value("level", "") == "SEVERE" || entry.value("level", "") == "WARNING") {
                complaints.push_back(entry.value("message", ""));
            }
        }
        return complaints;
    }

    // Ends the session, then the driver's group and any process of the
    // browser's profile; false when one of them outlived it.
    bool quit()
    {
        if (!client_) {
            return true;
        }
        if (!session_.empty()) {
            client_->Delete("/session/" + session_);
            session_.clear();
        }
        driver_.kill_group();
        client_.reset();
        return wait_until([&] { return kill_profile_processes() == 0; }, std::chrono::milliseconds(10000));
    }

    static constexpr const char* kElementKey = "element-6066-11e4-a52e-4f735466cecf";

private:
    static constexpr const char* kChromium = "/usr/bin/chromium";
    static constexpr const char* kDriver = "/usr/bin/chromedriver";

    static int free_port()
    {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof(address);
        int port = 0;
        if (bind(fd, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
            getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
            port = ntohs(address.sin_port);
        }
        close(fd);
        return port;
    }

    // Kills every process whose command line names the profile; how many.
    int kill_profile_processes() const
    {
        int found = 0;
        DIR* proc = opendir("/proc");
        for (struct dirent* e = proc ? readdir(proc) : nullptr; e; e = readdir(proc)) {
            const int pid = atoi(e->d_name);
            if (pid <= 0) {
                continue;
            }
            std::string cmdline = read_file("/proc/" + std::string(e->d_name) + "/cmdline");
            if (cmdline.find("--user-data-dir=" + profile_) != std::string::npos) {
                kill(pid, SIGKILL);
                ++found;
            }
        }
        if (proc) {
            closedir(proc);
        }
        return found;
    }

    ChildProcess driver_;
    std::unique_ptr<httplib::Client> client_;
    std::string session_;
    std::string profile_;
};

// The shown frame's version and a hash of its pixels as the browser
// decoded them, "" while none is shown.
const char kShownFrame[] = R"(
    const img = document.getElementById('frame');
    if (img.hidden || !img.complete || !img.naturalWidth || !img.dataset.version) return '';
    const canvas = document.createElement('canvas');
    canvas.width = img.naturalWidth;
    canvas.height = img.naturalHeight;
    const g = canvas.getContext('2d');
    g.drawImage(img, 0, 0);
    const d = g.getImageData(0, 0, canvas.width, canvas.height).data;
    let h = 0;
    for (let i = 0; i < d.length; ++i) h = (h * 31 + d[i]) >>> 0;
    return img.dataset.version + ':' + h;
)";

std::string base64_decode(const std::string& text)
{
    static const std::string kDigits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string bytes;
    unsigned bits = 0, count = 0;
    for (char c : text) {
        const size_t digit = kDigits.find(c);
        if (digit == std::string::npos) {
            continue;
        }
        bits = (bits << 6) | unsigned(digit);
        count += 6;
        if (count >= 8) {
            count -= 8;
            bytes += char((bits >> count) & 0xFF);
        }
    }
    return bytes;
}

std::string pixels_of(const std::string& shown)
{
    return shown.substr(shown.find(':') + 1);
}

void QelfxPreviewTest::open_page(Browser& browser)
{
    bool skip = false;
    std::string reason;
    if (!browser.start(path("profile"), &skip, &reason)) {
        if (skip) {
            GTEST_SKIP() << reason;
        }
        FAIL() << reason;
    }
    browser.session("POST", "/url", { { "url", "http://" + host() + "/" } });
}

// The frame the page shows (kShownFrame).
std::string shown_frame(Browser& browser)
{
    const json value = browser.run(kShownFrame);
    return value.is_string() ? value.get<std::string>() : std::string();
}

TEST_F(QelfxPreviewTest, PageRendersOnSliderMovesAndShowsErrorsAtTheirLines)
{
    ASSERT_NO_FATAL_FAILURE(start_vignette());
    Browser browser;
    ASSERT_NO_FATAL_FAILURE(open_page(browser));
    if (IsSkipped()) {
        return;
    }
    auto shown = [&] { return shown_frame(browser); };
    std::string first;
    ASSERT_TRUE(wait_until([&] { return !(first = shown()).empty(); }, kLimit)) << read_file(path("qelfx.err"));
    std::vector<std::string> complaints = browser.console_complaints();
    EXPECT_TRUE(complaints.empty()) << complaints.front();

    // One control, the declared slider with its range and step.
    const json slider = browser.run(
        "const s = document.querySelector('.control[data-name=strength] input[type=range]');"
        "return s ? [s.min, s.max, s.step, s.value] : null;");
    ASSERT_EQ(slider, json({ "0", "1", "0.05", "0" }));
    const std::string handle = browser.find(".control[data-name=strength] input[type=range]");
    ASSERT_FALSE(handle.empty());
    // A click and the End key, as a user moves it: to the maximum.
    browser.session("POST", "/element/" + handle + "/click");
    browser.session("POST", "/element/" + handle + "/value", { { "text", "\xEE\x80\x90" } });
    long version = -1;
    ASSERT_TRUE(wait_until([&] { return control_value("strength", &version) == json({ 1 }); }, kLimit))
        << "the slider's move did not reach qelfx";
    std::string moved;
    ASSERT_TRUE(wait_until(
        [&] {
            moved = shown();
            return !moved.empty() && atol(moved.c_str()) >= version;
        },
        kLimit));
    EXPECT_NE(pixels_of(moved), pixels_of(first)) << "the frame did not change with the slider";

    // A broken save: its line marked with the compiler's message, no picture.
    std::string broken = kSnippet;
    broken.replace(broken.find("    return vec4(c.rgb * falloff, c.a);"), 38, kBrokenLine);
    write_file("s.frag", broken);
    json error;
    ASSERT_TRUE(wait_until(
        [&] {
            error = browser.run(
                "const line = document.querySelector('#source .line.error');"
                "const message = document.querySelector('#source .message');"
                "return line && message ? [line.dataset.line, line.textContent, message.textContent,"
                " document.getElementById('frame').hidden] : null;");
            return !error.is_null();
        },
        kLimit))
        << read_file(path("qelfx.err"));
    EXPECT_EQ(error[0], "8");
    EXPECT_NE(error[1].get<std::string>().find("fallof,"), std::string::npos) << error.dump();
    EXPECT_NE(error[2].get<std::string>().find("s.frag:8:"), std::string::npos) << error.dump();
    EXPECT_NE(error[2].get<std::string>().find("fallof"), std::string::npos) << error.dump();
    EXPECT_EQ(error[3], true) << "the picture of the broken snippet is shown";

    // Mended: the picture again, as the slider left it.
    write_file("s.frag", kSnippet);
    std::string mended;
    ASSERT_TRUE(wait_until(
        [&] {
            mended = shown();
            return !mended.empty() && mended != moved && browser.find("#source .line.error").empty();
        },
        kLimit))
        << read_file(path("qelfx.err"));
    EXPECT_EQ(pixels_of(mended), pixels_of(moved)) << "the mended snippet lost the slider's value";
    complaints = browser.console_complaints();
    EXPECT_TRUE(complaints.empty()) << complaints.front();

    if (const char* screenshot = getenv("QELFX_PREVIEW_SCREENSHOT")) {
        const json png = browser.session("GET", "/screenshot");
        ASSERT_TRUE(png.is_string());
        std::ofstream(screenshot, std::ios::binary) << base64_decode(png.get<std::string>());
    }
    EXPECT_TRUE(browser.quit()) << "a browser process outlived the session";
}

// Every declared kind gets its widget with the declared range and default,
// the command line's value wins over a declared default, a parameter only
// the command line gives gets a slider; and working each widget as a user
// would renders the frame again.
const char kAllKinds[] = R"(// @param float strength = 0.5 min 0 max 1 step 0.05 label "Strength"
// @param int invert = 0 min 0 max 1 label "Invert"
// @param int taps = 3 min 1 max 8
// @param vec2 centre = (0.5, 0.5) label "Centre"
// @param vec3 tint = (1.0, 0.5, 0.25) label "Tint"
// @param vec4 weights = (0.1, 0.2, 0.3, 0.4) min 0 max 1
vec4 FUNCNAME(vec2 tc)
{
    vec4 c = INPUT(tc);
    float d = distance(tc, PREFIX(centre));
    vec3 rgb = c.rgb * PREFIX(tint) * (1.0 - PREFIX(strength) * d) * PREFIX(gain);
    rgb = rgb * (0.5 + PREFIX(weights).x) + 0.001 * float(PREFIX(taps));
    return vec4(PREFIX(invert) == 1 ? 1.0 - rgb : rgb, c.a);
}
)";

bool near(const json& a, const json& b)
{
    if (!a.is_array() || a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::fabs(a[i].get<double>() - b[i].get<double>()) > 0.01) {
            return false;
        }
    }
    return true;
}

TEST_F(QelfxPreviewTest, OneControlPerParameterEachRenderingAgain)
{
    write_file("s.frag", kAllKinds);
    write_grey_png("in.png", 200);
    ASSERT_NO_FATAL_FAILURE(start({ "-s", "s.frag", "--float", "strength=0.3", "--float", "gain=0.8", "in.png" }));
    Browser browser;
    ASSERT_NO_FATAL_FAILURE(open_page(browser));
    if (IsSkipped()) {
        return;
    }
    std::string before;
    ASSERT_TRUE(wait_until([&] { return !(before = shown_frame(browser)).empty(); }, kLimit));

    // What each control row holds: its widget and its inputs' types and
    // values (and range where there is one).
    const json rows = browser.run(R"(
        return Array.from(document.querySelectorAll('.control')).map((row) => [row.dataset.name, row.dataset.widget,
            Array.from(row.querySelectorAll('input')).map((i) =>
                i.type + ' ' + (i.type === 'checkbox' ? String(i.checked) : i.value) +
                (i.type === 'range' ? ' ' + i.min + '..' + i.max + '/' + i.step : '')),
            row.querySelectorAll('.pad').length]);)");
    const json expected = json::parse(R"([
        ["strength", "slider", ["range 0.3 0..1/0.05"], 0],
        ["invert", "checkbox", ["checkbox false"], 0],
        ["taps", "number", ["number 3"], 0],
        ["centre", "point", [], 1],
        ["tint", "colour", ["color #ff8040"], 0],
        ["weights", "sliders", ["range 0.1 0..1/0.001", "range 0.2 0..1/0.001", "range 0.3 0..1/0.001",
                                "range 0.4 0..1/0.001"], 0],
        ["gain", "slider", ["range 0.8 0..1/0.001"], 0]
    ])");
    EXPECT_EQ(rows, expected) << rows.dump(1);

    // Each a user's move, and the value qelfx must get from it (to a
    // hundredth: the pad's pixels place the point).
    struct Move {
        const char* name;
        std::function<void()> act;
        json value;
    };
    auto element = [&](const std::string& css) { return browser.find(".control[data-name=" + css); };
    const Move moves[] = {
        { "invert", [&] { browser.session("POST", "/element/" + element("invert] input") + "/click"); }, { 1 } },
        { "centre",
          [&] {
              // A click 60 pixels up and left of the pad's centre: a quarter
              // of its 160 pixels in, either way.
              const json origin = { { Browser::kElementKey, element("centre] .pad") } };
              const json pointer = { { "type", "pointer" },
                                     { "id", "mouse" },
                                     { "parameters", { { "pointerType", "mouse" } } },
                                     { "actions",
                                       { { { "type", "pointerMove" }, { "origin", origin }, { "x", -40 }, { "y", -40 } },
                                         { { "type", "pointerDown" }, { "button", 0 } },
                                         { { "type", "pointerUp" }, { "button", 0 } } } } };
              browser.session("POST", "/actions", { { "actions", { pointer } } });
          },
          { 0.25, 0.25 } },
        // The colour picker's own dialog is the browser's, out of the
        // page's reach: its choice arrives as the input's value and event.
        { "tint",
          [&] {
              browser.run("const i = document.querySelector('.control[data-name=tint] input');"
                          "i.value = '#00ff00'; i.dispatchEvent(new Event('input'));");
          },
          { 0, 1, 0 } },
        { "weights",
          [&] {
              const std::string first = element("weights] input");
              browser.session("POST", "/element/" + first + "/click");
              browser.session("POST", "/element/" + first + "/value", { { "text", "\xEE\x80\x90" } });
          },
          { 1, 0.2, 0.3, 0.4 } },
    };
    for (const Move& move : moves) {
        SCOPED_TRACE(move.name);
        move.act();
        long version = -1;
        ASSERT_TRUE(wait_until([&] { return near(control_value(move.name, &version), move.value); }, kLimit))
            << control_value(move.name).dump();
        std::string after;
        ASSERT_TRUE(wait_until(
            [&] {
                after = shown_frame(browser);
                return !after.empty() && atol(after.c_str()) >= version;
            },
            kLimit));
        EXPECT_NE(pixels_of(after), pixels_of(before)) << "the frame did not change";
        before = after;
    }
    // A number typed into the int's field reaches qelfx as it is.
    const std::string taps = element("taps] input");
    browser.session("POST", "/element/" + taps + "/clear");
    browser.session("POST", "/element/" + taps + "/value", { { "text", "7" } });
    EXPECT_TRUE(wait_until([&] { return control_value("taps") == json({ 7 }); }, kLimit))
        << control_value("taps").dump();
    const std::vector<std::string> complaints = browser.console_complaints();
    EXPECT_TRUE(complaints.empty()) << complaints.front();
    EXPECT_TRUE(browser.quit());
}

// A sequence gets a scrubber over its frames; moving it shows the frame
// asked for, forwards and back, with the values keyed at that frame.
TEST_F(QelfxPreviewTest, ScrubberShowsTheFrameAskedFor)
{
    const uint8_t greys[] = { 40, 120, 220 };
    for (int n = 0; n < 3; ++n) {
        write_grey_png("seq-00" + std::to_string(n + 1) + ".png", greys[n]);
    }
    // A gain keyed over the frames follows the frame shown.
    write_file("s.frag", "vec4 FUNCNAME(vec2 tc)\n{\n    return vec4(INPUT(tc).rgb * PREFIX(gain), 1.0);\n}\n");
    ASSERT_NO_FATAL_FAILURE(start({ "-s", "s.frag", "--float", "gain=1@0,0.5@2", "seq-%03d.png" }));
    Browser browser;
    ASSERT_NO_FATAL_FAILURE(open_page(browser));
    if (IsSkipped()) {
        return;
    }
    auto red_shown = [&] {
        return browser.run("const img = document.getElementById('frame');"
                           "if (img.hidden || !img.complete || !img.naturalWidth) return -1;"
                           "const c = document.createElement('canvas'); c.width = 1; c.height = 1;"
                           "const g = c.getContext('2d'); g.drawImage(img, 0, 0);"
                           "return [g.getImageData(0, 0, 1, 1).data[0], document.getElementById('frameno').textContent];");
    };
    ASSERT_TRUE(wait_until([&] { return red_shown() == json({ 40, "frame 1 of 3" }); }, kLimit))
        << red_shown().dump();
    const std::string scrub = browser.find("#scrub");
    ASSERT_FALSE(scrub.empty());
    EXPECT_EQ(browser.run("return document.getElementById('scrub').max"), "2");
    struct Step {
        const char* key;
        json shown;
    };
    const Step steps[] = { { "\xEE\x80\x90", { 110, "frame 3 of 3" } }, // End: 220 at half gain
                           { "\xEE\x80\x91", { 40, "frame 1 of 3" } },  // Home
                           { "\xEE\x80\x94", { 90, "frame 2 of 3" } } }; // Right: 120 at 0.75
    for (const Step& step : steps) {
        SCOPED_TRACE(step.shown.dump());
        browser.session("POST", "/element/" + scrub + "/value", { { "text", step.key } });
        EXPECT_TRUE(wait_until([&] { return red_shown() == step.shown; }, kLimit)) << red_shown().dump();
    }
    EXPECT_TRUE(browser.quit());
}

} // namespace
