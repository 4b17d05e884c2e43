// The built program's daemon, api-less option checks and service command,
// started as separate processes the way users, the background service and
// the desktop shell start them: a private HOME, loopback only, the
// simulated Glowdeck on a pseudo-terminal and the fake usage tool.
#include <gmock/gmock.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "aitheme/concept_image.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "childproc/childproc.hpp"
#include "httpclient/client.hpp"
#include "runtimeconfig/runtimeconfig.hpp"
#include "service/systemd_unit.hpp"
#include "service/task_config.hpp"
#include "service_command.hpp"
#include "testing/fake_ai_service/fake_ai_service.hpp"
#include "testing/fake_tallymeter/fake_serve.hpp"
#include "testing/fake_tallymeter/fake_tallymeter.hpp"
#include "testing/fakes/free_port.hpp"
#include "testing/fakes/netns.hpp"
#include "testing/fakes/process_group.hpp"
#include "testing/fakes/temp_dir.hpp"
#include "testing/glowdeck_sim/cable_sim.hpp"
#include "testing/glowdeck_wifi_sim/wifi_sim.hpp"
#include "testing/httplib_server/library_tables.hpp"

namespace glowdeck::cli {
namespace {

using namespace std::chrono_literals;
using glowdeck::testing::FakeReply;
using glowdeck::testing::FreeLoopbackPort;
using glowdeck::testing::FakeTallymeterScenario;

// A loopback HTTP server on a free port, answering with handler.
class LoopbackServer {
 public:
  // Routes GET and POST on any path to the same handler; other methods have no route. The port is
  // taken in the constructor's own thread, so port() and addr() are valid as soon as the object
  // exists. The loop after the thread start matters for the destructor: stop() acts on a running
  // server, so a stop sent before the listening loop had begun could be lost and the join would
  // then wait forever.
  explicit LoopbackServer(httplib::Server::Handler handler) {
    server_.Get(".*", handler);
    server_.Post(".*", handler);
    port_ = server_.bind_to_any_port("127.0.0.1");
    httplib_server::MakeLibraryTables();
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // stop() makes listen_after_bind return and the join then collects the thread; a std::thread
  // destroyed while still joinable would end the whole test program. Handlers run on the server's
  // threads until here, so whatever a test's lambda captures by reference has to be declared
  // before its LoopbackServer, as `refusal`, `asked` and `health_asks` are in the tests below.
  ~LoopbackServer() {
    server_.stop();
    thread_.join();
  }
  int port() const { return port_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
};

// A status of 0 means that no answer came at all, be it a refused connection or a timeout.
// Comparing with the expected status is therefore enough in the tests; there is no separate error
// to look at.
struct Http {
  int status = 0;
  std::string body;
};
// Sends one request with a client of its own and folds any transport failure into an empty Http.
// Polling callers depend on this: while a daemon is still starting, its refused connections just
// look like a status other than 200.
Http Send(const std::string& method, const std::string& url, std::string body = "",
          std::chrono::seconds timeout = 10s) {
  httpclient::Client client;
  client.timeout = timeout;
  httpclient::Request req;
  req.method = method;
  req.url = url;
  // Decided before the body is moved into the request below; after the move the string could no
  // longer be asked whether it was empty. Requests without a body go out without a content type.
  if (!body.empty()) req.headers.Set("Content-Type", "application/json");
  req.body = std::move(body);
  auto res = client.Do(std::move(req));
  if (!res) return {};
  return {res->status, res->body};
}
Http Get(const std::string& url) { return Send("GET", url, "", 3s); }

// The child processes of pid, read from /proc.
std::set<pid_t> ChildrenOf(pid_t pid) {
  // Linux lists children per thread, in /proc/<pid>/task/<tid>/children, under the thread that
  // started them. A daemon starts programs from several threads, so the lists of the threads are
  // merged here. The result is a snapshot and has to be taken while pid still runs, which is why
  // the tests call this before Terminate. A process that has gone gives an empty set.
  std::set<pid_t> out;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = ::opendir(tasks.c_str());
  if (!dir) return out;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    auto text = ReadFile(tasks + "/" + e->d_name + "/children");
    // A thread may end between the directory listing and this read; its entry is then passed over
    // rather than failing the walk.
    if (!text) continue;
    size_t pos = 0;
    // The file holds pids separated by spaces, usually with a space at the end. For "12 345 " the
    // loop takes 12 from positions 0 to 2 and 345 from 3 to 6, then stands at 7, the size, and
    // stops. Empty pieces are skipped by the end > pos test, so std::stoi is not handed an empty
    // string.
    while (pos < text->size()) {
      size_t end = text->find(' ', pos);
      if (end == std::string::npos) end = text->size();
      if (end > pos) out.insert(std::stoi(text->substr(pos, end - pos)));
      pos = end + 1;
    }
  }
  ::closedir(dir);
  return out;
}

// The session of pid, from /proc; -1 when it has gone.
pid_t SessionOf(pid_t pid) {
  auto text = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!text) return -1;
  // The second field of /proc/<pid>/stat is the program name in parentheses, and that name may
  // itself hold spaces or a ')'. The search therefore runs from the end. For "42 (my) sh) S 1 42
  // 42 ..." the text after the last ')' and one space is "S 1 42 42 ...", which reads as state S,
  // parent 1, group 42 and session 42.
  const size_t close = text->rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(text->substr(close + 2));
  std::string state;
  pid_t ppid = 0, group = 0, session = -1;
  rest >> state >> ppid >> group >> session;
  return session;
}

// A stand-in for a program started for the user (a login, a browser): it
// writes its pid to <dir>/<name>.pid, waits for <dir>/go and then writes its
// arguments to <dir>/<name>.done, showing it was still alive.
std::string StandInScript(const std::string& dir, const std::string& name) {
  // The script's $$ is the pid of the shell that runs it, so the .pid file names the process a
  // test can look up or kill. The file names stand in single quotes, so dir must not contain one.
  // The wait for <dir>/go has no limit of its own: a test that gives up on the script has to kill
  // it, as the callers do when no .done file appears.
  return "#!/bin/sh\necho $$ > '" + dir + "/" + name + ".pid'\nwhile [ ! -e '" + dir +
         "/go' ]; do sleep 0.05; done\necho \"$@\" > '" + dir + "/" + name + ".done'\n";
}

// The content of path once it is there and ends in a line feed (60 s at
// most); nullopt otherwise.
std::optional<std::string> WaitForLine(const std::string& path) {
  for (int i = 0; i < 6000; ++i) {
    // The line feed is the sign that the writer has finished. A shell redirection creates the file
    // empty before echo writes to it, so mere existence would let a test read "" and fail to parse
    // a pid from it.
    if (auto text = ReadFile(path); text && text->ends_with("\n")) return *text;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

// The usage tool's local server answers with the same usage as its client.
constexpr char kClaudeUsage[] = R"([{"provider":"claude","usage":{"primary":{"usedPercent":27,"windowMinutes":300}}}])";

// The fixture gives each test a temporary directory with a HOME, a bin directory and a scenario
// for the fake usage tool. The usual course is to set up files and extra_env_, start a daemon,
// wait with WaitForEndpoint or WaitForHealth, ask it something, and end with Terminate, whose 0 is
// part of what is tested. Env() is read when a program is started, so later changes to extra_env_
// do not reach a daemon already running.
class DaemonProgramTest : public ::testing::Test {
 protected:
  // An empty path means that the temporary directory could not be made; going on would build paths
  // from nothing. The bin directory comes first on the PATH that Env() sets, so a test replaces
  // systemctl, xdg-open or codex by writing a script of that name into it.
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    ASSERT_TRUE(MakeDirs(home(), 0700));
    ASSERT_TRUE(MakeDirs(dir_ / "bin", 0700));
    ASSERT_TRUE(glowdeck::testing::OneProviderScenario().WriteTo(dir_ / "scenario.json"));
  }

  std::string home() const { return dir_ / "home"; }
  // Where the tests look for config, endpoint file, logs and timeline. It has to agree with the
  // XDG_CONFIG_HOME entry of Env(), which is also home() + "/.config".
  std::string root() const { return home() + "/.config/tallymeter-display"; }

  // The simulated Glowdeck on a pty, with the cable chosen in config.json
  // (as the Control Center saves it); null after a reported failure.
  std::unique_ptr<glowdeck::sim::CableSim> StartChosenCable() {
    auto sim = glowdeck::sim::CableSim::Start();
    if (!sim) {
      // The ASSERT macros of GoogleTest return without a value and so cannot be used in a function
      // that returns a pointer. The failure is recorded here instead, and the caller has to ASSERT
      // on the pointer before it uses the device.
      ADD_FAILURE() << sim.error().Message();
      return nullptr;
    }
    runtimeconfig::Config config;
    config.ConnectionMode = "cable";
    if (!runtimeconfig::Save(home(), config)) {
      ADD_FAILURE() << "save config.json";
      return nullptr;
    }
    return std::move(*sim);
  }
  std::string endpoint_path() const { return root() + "/run/runtime-endpoint.json"; }
  // The simulated Glowdeck on WiFi, paired with token and chosen in
  // config.json.
  [[nodiscard]] Status ChooseWiFi(const sim::WiFiSim& device, const std::string& token) {
    // Starts from a default Config and fills in the four fields that make up a paired WiFi device;
    // it does not read what was saved before. The address comes from the device, so callers start
    // the simulator first, and they save this before starting the program that shall read it.
    runtimeconfig::Config c;
    c.ConnectionMode = "wifi";
    c.DeviceTarget = device.BaseURL();
    c.DeviceToken = token;
    c.DeviceID = "GD-SIM-0001";
    return runtimeconfig::Save(home(), c);
  }

  std::vector<std::string> Env(const std::string& serial_ports = "") const {
    // The order of the first three entries is relied on: the test with another user's daemon
    // replaces HOME, XDG_CONFIG_HOME and XDG_DATA_HOME by index 0, 1 and 2. Other tests find
    // TALLYMETER_BIN by its prefix, so that one may move.
    std::vector<std::string> env{"HOME=" + home(),
                                 "XDG_CONFIG_HOME=" + home() + "/.config",
                                 "XDG_DATA_HOME=" + home() + "/.local/share",
                                 "PATH=" + (dir_ / "bin") + ":/usr/bin:/bin",
                                 "LANG=C",
                                 "TALLYMETER_BIN=" + glowdeck::testing::FakeTallymeterPath(),
                                 "FAKE_TALLYMETER_SCENARIO=" + (dir_ / "scenario.json"),
                                 "FAKE_TALLYMETER_LOG=" + (dir_ / "calls.log")};
    // Set just for the tests that draw over the cable. With no port given the variable stays out
    // of the environment altogether, rather than being there with an empty value.
    if (!serial_ports.empty()) env.push_back("TALLYMETER_DISPLAY_SERIAL_PORTS=" + serial_ports);
    env.insert(env.end(), extra_env_.begin(), extra_env_.end());
    // A sanitizer build's program reports with the run's settings and
    // suppressions, as the test program itself does.
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
      if (const char* value = ::getenv(name)) env.push_back(std::string(name) + "=" + value);
    }
    return env;
  }

  // Runs the program to its end (90 s at most): exit status and stderr.
  std::pair<int, std::string> Run(std::vector<std::string> args) {
    // What the second value holds depends on the first: standard output after a success, standard
    // error after a failure. A status of -1 stands for a failure that carries no exit status, and
    // the string is then the error's own message. Diagnose below returns both streams, for
    // commands whose report matters even when they fail.
    childproc::Command cmd{TALLYMETER_DISPLAY_BIN, std::move(args), Env()};
    auto [ctx, cancel] = WithTimeout(Context::Background(), 90s);
    childproc::RunResult r = childproc::Run(ctx, cmd);
    cancel();
    if (!r.err) return {0, r.out};
    const auto* exit = As<childproc::ExitError>(*r.err);
    return {exit ? exit->exit_code() : -1, exit ? exit->stderr_text() : r.err->Message()};
  }

  // Starts a daemon that runs until stopped.
  // Its standard error goes to daemon.err (the shell execs the program, so
  // the pid is the daemon's).
  std::unique_ptr<childproc::Process> StartDaemon(std::vector<std::string> args, const std::string& ports = "") {
    // Returns as soon as the process has been started, which says nothing about its readiness.
    // Tests wait for the endpoint file, the health answer or a frame before they rely on the
    // daemon.
    return StartCommand("daemon", std::move(args), Env(ports));
  }
  // The same for any long-running command word.
  std::unique_ptr<childproc::Process> StartCommand(const std::string& word, std::vector<std::string> args,
                                                   std::vector<std::string> env) {
    // With sh -c, the first word after the script becomes $0 and the rest "$@". So {"--interval",
    // "1h"} for daemon turns into sh -c '...' <program> --interval 1h, and the script runs exec
    // <program> daemon --interval 1h. The arguments need no quoting this way, but word is pasted
    // into the script itself and has to be one plain word. The >> keeps the messages of an earlier
    // daemon of the same test.
    args.insert(args.begin(), {"-c", "exec \"$0\" " + word + " \"$@\" 2>>\"$DAEMON_ERR\"", TALLYMETER_DISPLAY_BIN});
    // The path travels as a variable and is expanded inside double quotes, so it needs no escaping
    // in the script.
    env.push_back("DAEMON_ERR=" + (dir_ / "daemon.err"));
    childproc::Command cmd{"/bin/sh", std::move(args), std::move(env)};
    // Started without a deadline, since the process shall run until the test stops it; the time
    // limits sit in the waiting helpers and in Terminate. On a failed start the result is null
    // after a reported failure, so callers ASSERT on it.
    auto p = childproc::Process::Start(Context::Background(), cmd);
    EXPECT_TRUE(p) << p.error().Message();
    return p ? std::move(*p) : nullptr;
  }

  // The endpoint file's content once it names pid (60 s at most: a
  // sanitizer build on a busy machine starts slowly).
  std::optional<Json> WaitForEndpoint(pid_t pid) {
    // The pid is compared because the file may belong to somebody else: an earlier daemon of the
    // same HOME, or a server a test wrote there by hand. Text that does not parse, or is no
    // object, counts as not there yet and is read again 10 ms later.
    for (int i = 0; i < 6000; ++i) {
      if (auto text = ReadFile(endpoint_path())) {
        auto j = ParseJSON(*text);
        if (j && j->is_object() && j->value("pid", 0) == pid) return *j;
      }
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  }

  // 3000 tries 20 ms apart come to 60 s when connections are refused at once, as they are before
  // the daemon listens. A server that accepts and stays silent makes it longer, because each Get
  // may then take up to 3 s.
  bool WaitForHealth(const std::string& origin) {
    for (int i = 0; i < 3000; ++i) {
      if (Get(origin + "/v1/runtime-health").status == 200) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // SIGTERM, then the exit status within 60 s (-1: still running, killed);
  // stop_error_ keeps what a failed stop reported.
  int Terminate(childproc::Process& p) {
    ::kill(p.pid(), SIGTERM);
    // Wait blocks without a limit, so it runs on a thread of its own and the future supplies the
    // 60 s. The lambda holds p by reference; p must therefore stay alive until the future is
    // ready, which both paths below see to.
    auto done = std::async(std::launch::async, [&] { return p.Wait(); });
    if (done.wait_for(60s) != std::future_status::ready) {
      (void)p.Kill();
      // After the kill the waiting thread still has to finish, since it uses p. The result is
      // dropped: -1 already tells that the daemon had to be killed.
      done.wait();
      return -1;
    }
    auto err = done.get();
    if (!err) return 0;
    // Keeps the daemon's own words next to the exit error, because the temporary directory with
    // daemon.err is of little use once the test has ended. The result is 0 for a clean end, the
    // exit status where there is one, and -2 when waiting failed in some other way.
    stop_error_ = err->Message() + "\n" + ReadFile(dir_ / "daemon.err").value_or("");
    const auto* exit = As<childproc::ExitError>(*err);
    return exit ? exit->exit_code() : -2;
  }

  // The session percent of the first frame for provider the device decodes
  // after its first `skip` frames (60 s at most).
  std::optional<int64_t> WaitForShown(glowdeck::sim::CableSim& device, std::string_view provider, size_t skip = 0) {
    // Frames are numbered from 0, so skip = 5 starts at the sixth one. Frames of other providers
    // and text that is no JSON object are passed over. A matching frame without a session value
    // gives -1, which differs both from a real percentage and from the nullopt of a timeout.
    for (int i = 0; i < 6000; ++i) {
      const auto frames = device.state()->Frames();
      for (size_t n = skip; n < frames.size(); ++n) {
        auto j = ParseJSON(frames[n]);
        if (j && j->is_object() && j->value("provider", "") == provider) return j->value("session", int64_t{-1});
      }
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  }

  glowdeck::testing::TempDir dir_{"gd-daemon"};
  // Used as EXPECT_EQ(0, Terminate(...)) << stop_error_. This works because GoogleTest evaluates
  // what is streamed after the comparison, and just when it failed, so the text is the one
  // Terminate has just stored.
  std::string stop_error_;
  // Further "NAME=value" entries for the programs started.
  std::vector<std::string> extra_env_;
};

TEST_F(DaemonProgramTest, RunsTheDisplayAndTheAPIAndStopsCleanlyOnSIGTERM) {
  auto sim = StartChosenCable();
  ASSERT_TRUE(sim);
  auto& device = *sim;
  const std::string addr = "127.0.0.1:" + std::to_string(FreeLoopbackPort());
  auto daemon = StartDaemon({"--transport", "usb", "--api-addr", addr, "--api-fallback"}, device.path());
  ASSERT_TRUE(daemon);

  auto endpoint = WaitForEndpoint(daemon->pid());
  ASSERT_TRUE(endpoint);
  EXPECT_EQ("http://" + addr, endpoint->value("origin", ""));
  ASSERT_TRUE(WaitForHealth("http://" + addr));
  auto health = ParseJSON(Get("http://" + addr + "/v1/runtime-health").body);
  ASSERT_TRUE(health);
  EXPECT_EQ(true, health->value("ok", false));
  EXPECT_EQ(true, health->value("displayWriter", false));

  // The frames the device decodes carry the fake tool's usage.
  std::optional<int64_t> shown = WaitForShown(device, "claude");
  ASSERT_TRUE(shown) << ReadFile(root() + "/logs/daemon.out.log").value_or("(no log)");
  EXPECT_EQ(27, *shown);

  // The status answer names this runtime and the Cable device it draws on.
  auto status = ParseJSON(Get("http://" + addr + "/v1/status").body);
  ASSERT_TRUE(status);
  EXPECT_EQ(true, status->value("ok", false));
  const Json companion = status->value("companion", Json::object());
  EXPECT_EQ("ready", companion.value("status", ""));
  EXPECT_NE("", companion.value("version", ""));
  const Json shown_on = status->value("device", Json::object());
  auto saved = runtimeconfig::Load(home());
  ASSERT_TRUE(saved);
  // StartChosenCable saved nothing but the connection mode. An identity found in config.json now
  // was therefore put there while the daemon ran, and the status answer has to name the same one.
  EXPECT_NE("", saved->DeviceID);
  EXPECT_EQ(saved->DeviceID, shown_on.value("deviceId", ""));
  EXPECT_EQ(true, shown_on.value("connected", false)) << shown_on.dump();
  EXPECT_EQ(true, shown_on.value("stream", Json::object()).value("running", false)) << shown_on.dump();

  // Another user's daemon asked for the same address meets a runtime of
  // this system there and refuses to start.
  std::vector<std::string> other_env = Env();
  const std::string other = dir_ / "other";
  ASSERT_TRUE(MakeDirs(other, 0700));
  // A HOME of its own is what separates this case from SecondDaemonStopsAtTheWriterLock below.
  // There the second daemon shares the first one's HOME and ends with the display-writer-locked
  // code; here the address is to be the reason. The indexes follow the order in which Env() lists
  // its entries.
  other_env[0] = "HOME=" + other;
  other_env[1] = "XDG_CONFIG_HOME=" + other + "/.config";
  other_env[2] = "XDG_DATA_HOME=" + other + "/.local/share";
  {
    childproc::Command second{TALLYMETER_DISPLAY_BIN, {"daemon", "--api-addr", addr, "--api-fallback"}, other_env};
    auto [ctx, cancel] = WithTimeout(Context::Background(), 90s);
    childproc::RunResult r = childproc::Run(ctx, second);
    cancel();
    ASSERT_TRUE(r.err);
    const auto* exit = As<childproc::ExitError>(*r.err);
    ASSERT_TRUE(exit) << r.err->Message();
    EXPECT_EQ(1, exit->exit_code());
    // The address is expected twice: once in the refusal's own sentence and once in the listen
    // error that follows as its cause.
    EXPECT_NE(std::string::npos, exit->stderr_text().find("error: another Glowdeck service already owns " + addr +
                                                          ": listen tcp " + addr))
        << exit->stderr_text();
  }

  // Taken before the stop, because the /proc entry that lists the children goes away with the
  // daemon. Afterwards each pid is looked up as a process group, which also covers what the child
  // itself may have started in that group.
  const std::set<pid_t> children = ChildrenOf(daemon->pid());
  EXPECT_EQ(0, Terminate(*daemon)) << stop_error_;
  EXPECT_FALSE(FileExists(endpoint_path()));
  for (pid_t child : children) EXPECT_TRUE(glowdeck::testing::GroupGone(child)) << "child " << child;

  auto timeline = ParseJSON(ReadFile(root() + "/timeline.json").value_or("{}"));
  ASSERT_TRUE(timeline);
  // Read after the daemon has ended, so the stopped event is on disk as well. Events of other
  // components are skipped, and a later event of the same state replaces an earlier one.
  std::string started_id, stopped_id;
  for (const auto& e : timeline->value("events", Json::array())) {
    if (e.value("component", "") != "companion") continue;
    if (e.value("state", "") == "started") started_id = e.value("correlationId", "");
    if (e.value("state", "") == "stopped") stopped_id = e.value("correlationId", "");
  }
  // The length check gives the comparison below its meaning: with both events absent the two ids
  // would be empty, and equal. A matching pair shows that start and stop were written by the same
  // run.
  EXPECT_EQ(16u, started_id.size());
  EXPECT_EQ(started_id, stopped_id);
}

// Without --api-addr the daemon is the display worker alone; --once runs a
// single cycle, which shows what the last run left on disk at once.
TEST_F(DaemonProgramTest, WorkerAloneKeepsItsFilesAndOnceShowsThemAgain) {
  auto sim = StartChosenCable();
  ASSERT_TRUE(sim);
  auto& device = *sim;

  auto worker = StartDaemon({"--transport", "usb"}, device.path());
  ASSERT_TRUE(worker);
  std::optional<int64_t> shown = WaitForShown(device, "claude");
  ASSERT_TRUE(shown);
  EXPECT_EQ(27, *shown);
  const std::set<pid_t> children = ChildrenOf(worker->pid());
  EXPECT_EQ(0, Terminate(*worker)) << stop_error_;
  for (pid_t child : children) EXPECT_TRUE(glowdeck::testing::GroupGone(child)) << "child " << child;

  // What it leaves for the next run and for the local API.
  struct stat st{};
  ASSERT_EQ(0, ::stat((root() + "/last-good-frame.json").c_str(), &st));
  // The mask keeps the permission bits and drops the file type that st_mode also carries. The
  // expected 0644 lets other accounts read the frame but not write it.
  EXPECT_EQ(0644u, st.st_mode & 0777);
  auto last_good = ParseJSON(ReadFile(root() + "/last-good-frame.json").value_or(""));
  ASSERT_TRUE(last_good);
  // The needle includes the quotation marks, so it matches claude as a whole JSON string and not
  // as a part of a longer word. Where in the document it stands is left open.
  EXPECT_NE(std::string::npos, last_good->dump().find("\"claude\"")) << last_good->dump();
  auto snapshots = ParseJSON(ReadFile(root() + "/provider-snapshots.json").value_or(""));
  ASSERT_TRUE(snapshots);
  EXPECT_NE(std::string::npos, snapshots->dump().find("\"claude\"")) << snapshots->dump();
  auto saved = runtimeconfig::Load(home());
  ASSERT_TRUE(saved);
  EXPECT_FALSE(saved->KnownDevices.empty()) << "the cable identity is kept";

  // The first daemon already sent frames with claude at 27, the very values expected below.
  // Counting them here and handing the count to WaitForShown as skip makes sure that the frame
  // found came from the --once run.
  const size_t before = device.state()->Frames().size();
  // Built by hand because the Run helper calls Env() without a serial port, and this cycle needs
  // the simulated cable.
  childproc::Command once{TALLYMETER_DISPLAY_BIN, {"daemon", "--once", "--transport", "usb"}, Env(device.path())};
  auto [ctx, cancel] = WithTimeout(Context::Background(), 90s);
  childproc::RunResult r = childproc::Run(ctx, once);
  cancel();
  ASSERT_FALSE(r.err) << r.err->Message();
  // The spaces around both needles tie them to whole words of the line, so that for example a
  // longer transport name would not match.
  EXPECT_NE(std::string::npos, r.out.find(" sent frame -> " + device.path() + " transport=usb ")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find(" provider=claude ")) << r.out;
  shown = WaitForShown(device, "claude", before);
  ASSERT_TRUE(shown);
  EXPECT_EQ(27, *shown);
}

// A first run of one cycle, HOME holding only the paired device's
// configuration (no usage kept by an earlier run): the cycle waits for the
// usage tool's first answer and the device shows its usage.
TEST_F(DaemonProgramTest, OnceOnAFreshHomeShowsTheUsageToolsUsage) {
  sim::WiFiSim device({.token = "tok-once"});
  ASSERT_TRUE(device.Start());
  ASSERT_TRUE(ChooseWiFi(device, "tok-once"));
  auto [status, out] = Run({"daemon", "--once", "--transport", "wifi"});
  EXPECT_EQ(0, status) << out;
  const auto frames = device.Frames();
  // One cycle sends one frame. A second frame would mean that something was sent before the tool's
  // first answer, or that the run did more than its cycle.
  ASSERT_EQ(1u, frames.size()) << out;
  auto frame = ParseJSON(frames[0]);
  ASSERT_TRUE(frame && frame->is_object()) << frames[0];
  EXPECT_FALSE(frame->contains("error")) << frames[0];
  EXPECT_EQ("claude", frame->value("provider", "")) << frames[0];
  // The default of -1 makes a frame without a session value fail here. With 0 as the default, an
  // absent value could be mistaken for an unused session in the failure text.
  EXPECT_EQ(27, frame->value("session", int64_t{-1})) << frames[0];
}

// The display worker's own sweep for a device that moved, for real inside a
// network namespace the test makes: a private /24 on lo, the simulated
// device (the configured one) on port 80 of another address of it, and the
// configured address answering nothing. With GLOWDECK_DISABLE_LAN_SCAN=1
// nothing is swept and nothing adopted; without it the sweep finds the
// device, which shows the setup would reveal a sweep.
constexpr char kLANNetnsChildEnv[] = "GLOWDECK_DAEMON_LAN_NETNS_CHILD";

// These tests need addresses that exist just for them, so they run in two stages. DaemonLANSweep
// below starts this test program again inside a network namespace, with kLANNetnsChildEnv set and
// one inner test chosen; RunOnceWithSwitch skips itself when that variable is absent. In an
// ordinary run the inner tests thus show as skipped, and the outer one does the work.
class DaemonLANSweepTest : public DaemonProgramTest {
 protected:
  void RunOnceWithSwitch(bool switched_off) {
    if (std::getenv(kLANNetnsChildEnv) == nullptr) GTEST_SKIP() << "runs only inside its own network namespace";
    ASSERT_EQ(0, std::system("ip link set lo up && ip addr add 10.77.0.1/24 dev lo && "
                             "ip addr add 10.77.0.5/24 dev lo"));
    sim::WiFiSim device({.host = "10.77.0.5", .port = 80, .token = "tok-lan"});
    ASSERT_TRUE(device.Start());
    runtimeconfig::Config c;
    c.ConnectionMode = "wifi";
    c.DeviceTarget = "http://10.77.0.1:9";  // refused at once
    c.DeviceToken = "tok-lan";
    c.DeviceID = "GD-SIM-0001";
    ASSERT_TRUE(runtimeconfig::Save(home(), c));
    // Has to come before Run, which reads extra_env_ through Env(). The rest of the setup is the
    // same for both cases, so a difference in the outcome is due to this entry alone.
    if (switched_off) extra_env_.push_back("GLOWDECK_DISABLE_LAN_SCAN=1");
    auto [status, out] = Run({"daemon", "--once", "--transport", "wifi"});
    auto saved = runtimeconfig::Load(home());
    ASSERT_TRUE(saved);
    std::string seen;
    for (const auto& r : device.Requests()) seen += r.method + " " + r.path + "\n";
    if (switched_off) {
      EXPECT_NE(0, status);
      EXPECT_EQ("", seen);
      EXPECT_EQ("http://10.77.0.1:9", saved->DeviceTarget);
    } else {
      EXPECT_EQ(0, status) << out;
      EXPECT_NE(std::string::npos, seen.find("GET /hello")) << seen;
      EXPECT_EQ(1u, device.Frames().size()) << seen;
      EXPECT_EQ("http://10.77.0.5", saved->DeviceTarget);
    }
  }
};

TEST_F(DaemonLANSweepTest, InnerSwitchedOff) { RunOnceWithSwitch(true); }
TEST_F(DaemonLANSweepTest, InnerSwitchedOn) { RunOnceWithSwitch(false); }

// The skip on the first line keeps the child process from running this outer test and starting a
// namespace of its own in turn. Each inner test gets its own call and so a fresh namespace; the
// second `ip addr add` of the same address in one namespace would fail.
TEST(DaemonLANSweep, SwitchHoldsForTheWorkersSweep) {
  if (std::getenv(kLANNetnsChildEnv) != nullptr) GTEST_SKIP();
  for (const char* inner : {"DaemonLANSweepTest.InnerSwitchedOff", "DaemonLANSweepTest.InnerSwitchedOn"}) {
    auto run = glowdeck::testing::RunTestInNetworkNamespace(kLANNetnsChildEnv, inner);
    // Where the system does not allow such namespaces the test is skipped rather than failed,
    // since the sweep was then not tried at all. A run that did start but did not pass fails with
    // the child's output.
    if (!run.ran) GTEST_SKIP() << "no network namespaces here";
    EXPECT_TRUE(run.Passed()) << inner << "\n" << run.output;
  }
}

// The server that holds the port answers 404 to everything, /v1/status included, and so is not
// taken for a runtime of this system. That is the case in which --api-fallback may move to another
// port. PortHeldByAnotherRuntimeIsRefused is the counterpart, with the same flag and a server that
// does identify itself.
TEST_F(DaemonProgramTest, PortHeldByAForeignServerMovesToAFreeOneAndPublishesIt) {
  LoopbackServer foreign([](const httplib::Request&, httplib::Response& res) { res.status = 404; });
  auto daemon = StartDaemon({"--api-addr", foreign.addr(), "--api-fallback", "--interval", "1h"});
  ASSERT_TRUE(daemon);
  auto endpoint = WaitForEndpoint(daemon->pid());
  ASSERT_TRUE(endpoint);
  const std::string origin = endpoint->value("origin", "");
  EXPECT_NE("http://" + foreign.addr(), origin);
  // rfind with position 0 can match at the very start and nowhere else, so a result of 0 means
  // that the origin begins with this text. The port behind it was picked at run time and is known
  // from the endpoint file alone.
  EXPECT_EQ(0u, origin.rfind("http://127.0.0.1:", 0)) << origin;
  EXPECT_TRUE(WaitForHealth(origin));
  EXPECT_EQ(0, Terminate(*daemon)) << stop_error_;
  EXPECT_FALSE(FileExists(endpoint_path()));
}

// The endpoint file names a fallback port, so without it nobody finds the
// daemon; on the requested port it is only a note.
TEST_F(DaemonProgramTest, AnEndpointThatCannotBeWrittenStopsOnlyAFallbackPort) {
  // Makes the endpoint path a directory with something in it, and a file cannot be put in its
  // place. The inner directory also serves the last check of this test: the daemon has to leave
  // alone what it found there.
  ASSERT_TRUE(MakeDirs(endpoint_path() + "/in-the-way", 0700));
  LoopbackServer foreign([](const httplib::Request&, httplib::Response& res) { res.status = 404; });
  // The foreign server forces the fallback port here, and the daemon ends by itself with status 1,
  // so Run is enough. In the second half the requested port is free; the same obstacle then costs
  // just a line in the log, and the daemon is started and stopped like any other.
  auto [status, err] = Run({"daemon", "--api-addr", foreign.addr(), "--api-fallback", "--interval", "1h"});
  EXPECT_EQ(1, status);
  EXPECT_NE(std::string::npos, err.find("error: write runtime endpoint: ")) << err;

  const std::string addr = "127.0.0.1:" + std::to_string(FreeLoopbackPort());
  auto daemon = StartDaemon({"--api-addr", addr, "--api-fallback", "--interval", "1h"});
  ASSERT_TRUE(daemon);
  EXPECT_TRUE(WaitForHealth("http://" + addr)) << ReadFile(dir_ / "daemon.err").value_or("");
  EXPECT_EQ(0, Terminate(*daemon)) << stop_error_;
  EXPECT_NE(std::string::npos,
            ReadFile(root() + "/logs/daemon.out.log")
                .value_or("")
                .find("Glowdeck companion API kept the default endpoint because runtime discovery could not be "
                      "written: "))
      << ReadFile(root() + "/logs/daemon.out.log").value_or("");
  EXPECT_TRUE(FileExists(endpoint_path() + "/in-the-way"));
}

TEST_F(DaemonProgramTest, PortHeldByAnotherRuntimeIsRefused) {
  LoopbackServer runtime([](const httplib::Request& req, httplib::Response& res) {
    // What marks a runtime of this system to the daemon is this status answer, with ok and a
    // companion section. Without it the server would look like the foreign one in the tests above
    // and the daemon would move to another port.
    if (req.path == "/v1/status") {
      res.set_content(R"({"ok":true,"companion":{"status":"ready","version":"1.0.66"}})", "application/json");
    } else {
      res.status = 404;
    }
  });
  auto [status, err] = Run({"daemon", "--api-addr", runtime.addr(), "--api-fallback"});
  EXPECT_EQ(1, status);
  EXPECT_NE(std::string::npos, err.find("error: another Glowdeck service already owns " + runtime.addr() +
                                        ": listen tcp " + runtime.addr()))
      << err;
  EXPECT_FALSE(FileExists(endpoint_path()));
}

TEST_F(DaemonProgramTest, SecondDaemonStopsAtTheWriterLock) {
  auto first = StartDaemon({"--api-addr", "127.0.0.1:" + std::to_string(FreeLoopbackPort()), "--api-fallback",
                            "--interval", "1h"});
  ASSERT_TRUE(first);
  // The second daemon may start once the first has published its endpoint. Started together,
  // either of them could take the lock first and the test would sometimes fail on the wrong one.
  ASSERT_TRUE(WaitForEndpoint(first->pid()));
  // Port 0 lets the system choose a free port, so the address cannot be what stops this second
  // daemon; the lock is the reason left.
  auto [status, err] = Run({"daemon", "--api-addr", "127.0.0.1:0"});
  EXPECT_EQ(1, status);
  EXPECT_NE(std::string::npos, err.find("error code=runtime/display-writer-locked")) << err;
  // The first one's endpoint is untouched.
  EXPECT_TRUE(WaitForEndpoint(first->pid()));
  EXPECT_EQ(0, Terminate(*first)) << stop_error_;
}

// A sign-in started for the user is theirs: stopping the daemon (or its
// service) leaves the login running.
TEST_F(DaemonProgramTest, SignInLoginOutlivesTheDaemon) {
  // The daemon's PATH starts with this bin directory, so its call for codex runs the script. The
  // script notes its pid and then waits for the go file, which lets the test stop the daemon while
  // the login is still under way.
  ASSERT_TRUE(WriteFilePlain(dir_ / "bin/codex", StandInScript(dir_.path(), "codex"), 0755));
  const std::string addr = "127.0.0.1:" + std::to_string(FreeLoopbackPort());
  auto daemon = StartDaemon({"--api-addr", addr, "--interval", "1h"});
  ASSERT_TRUE(daemon);
  ASSERT_TRUE(WaitForHealth("http://" + addr));

  Http res = Send("POST", "http://" + addr + "/v1/providers/sign-in?provider=codex");
  ASSERT_EQ(200, res.status) << res.body;
  EXPECT_EQ(R"({"ok":true,"action":"cli_login","url":""})" "\n", res.body);
  auto pid_text = WaitForLine(dir_ / "codex.pid");
  ASSERT_TRUE(pid_text);
  const pid_t login = std::stoi(*pid_text);
  // A process whose session id equals its own pid leads a session. Signals sent to the daemon's
  // process group, or a hangup of its terminal, do not reach such a process.
  EXPECT_EQ(login, SessionOf(login)) << "a session of its own";

  EXPECT_EQ(0, Terminate(*daemon)) << stop_error_;
  // The order carries the proof: the go file appears after Terminate has seen the daemon end, and
  // the script writes its .done file after it has seen go. A .done file therefore comes from a
  // login that outlived the daemon.
  ASSERT_TRUE(WriteFilePlain(dir_ / "go", ""));
  auto done = WaitForLine(dir_ / "codex.done");
  // The ASSERT below leaves the test on failure, and a script still waiting for its go file would
  // loop on after it. It is killed first for that reason.
  if (!done) ::kill(login, SIGKILL);
  ASSERT_TRUE(done) << "the login died with the daemon";
  EXPECT_EQ("login\n", *done);
}

// The desktop shell's daemon pins the firmware manifest to its release
// first; a release host that never answers holds the pin until its 3 s
// deadline, whose timer thread must not take the stop signal later.
TEST_F(DaemonProgramTest, StopsCleanlyOnSIGTERMAfterPinningTheManifest) {
  // Takes connections and does not answer, so the request for the manifest runs into its deadline
  // instead of failing at once. The listener has to stay in scope until the daemon has ended.
  const glowdeck::testing::StalledLoopbackListener stalled;
  ASSERT_NE(0, stalled.port());

  std::vector<std::string> env = Env();
  env.push_back("TALLYMETER_DISPLAY_RELEASE_REPO=glowdeck/companion");
  env.push_back("TALLYMETER_DISPLAY_RELEASE_DOWNLOAD_BASE=http://127.0.0.1:" + std::to_string(stalled.port()));
  const std::string addr = "127.0.0.1:" + std::to_string(FreeLoopbackPort());
  auto daemon = StartCommand("daemon",
                             {"--api-addr", addr, "--api-fallback", "--interval", "1h", "--native-shell",
                              "--app-version", "1.2.3"},
                             env);
  ASSERT_TRUE(daemon);
  ASSERT_TRUE(WaitForEndpoint(daemon->pid()));
  ASSERT_TRUE(WaitForHealth("http://" + addr));

  EXPECT_EQ(0, Terminate(*daemon)) << stop_error_;
  EXPECT_FALSE(FileExists(endpoint_path()));
  auto timeline = ParseJSON(ReadFile(root() + "/timeline.json").value_or("{}"));
  ASSERT_TRUE(timeline);
  // Collects the states in the order the timeline holds them. Those of the stream get the prefix
  // "stream ", so that its stopped event reads "stream stopped" and cannot be confused with the
  // companion's own.
  std::vector<std::string> companion_states;
  for (const auto& e : timeline->value("events", Json::array())) {
    if (e.value("component", "") == "companion") companion_states.push_back(e.value("state", ""));
    if (e.value("component", "") == "stream") companion_states.push_back("stream " + e.value("state", ""));
  }
  EXPECT_THAT(companion_states, ::testing::Contains("stopped"));
  // The companion's stopped event has to be the last of the two components, after whatever the
  // stream wrote on its way down. The empty() test is needed because the EXPECT above does not
  // leave the test, and back() on an empty vector is undefined.
  EXPECT_EQ("stopped", companion_states.empty() ? "" : companion_states.back());
}

// What the desktop shell's options become, as the API, the stream log and
// the children see them.
TEST_F(DaemonProgramTest, TheShellsOptionsReachTheAPIAndTheChildren) {
  // The usage tool notes the frame age limit it was started with.
  ASSERT_TRUE(WriteFilePlain(dir_ / "bin/usage-tool",
                             "#!/bin/sh\necho \"$TALLYMETER_DISPLAY_LAST_GOOD_MAX_AGE\" >> '" + (dir_ / "age.log") +
                                 "'\nexec '" + glowdeck::testing::FakeTallymeterPath() + "' \"$@\"\n",
                             0755));
  // Removes the entry from the environment before adding the new one. Appending alone would leave
  // two TALLYMETER_BIN entries, and programs differ in which of the two they take.
  std::vector<std::string> env;
  for (const std::string& e : Env()) {
    if (!e.starts_with("TALLYMETER_BIN=")) env.push_back(e);
  }
  env.push_back("TALLYMETER_BIN=" + (dir_ / "bin/usage-tool"));
  const std::string addr = "127.0.0.1:" + std::to_string(FreeLoopbackPort());
  auto daemon = StartCommand("daemon",
                             {"--api-addr", addr, "--interval", "1h", "--native-shell", "--app-version", "1.4.0",
                              "--app-build", "77", "--runtime-label", "glowdeck.control-center.runtime",
                              "--last-good-max-age", "168h"},
                             env);
  ASSERT_TRUE(daemon);
  ASSERT_TRUE(WaitForHealth("http://" + addr)) << ReadFile(dir_ / "daemon.err").value_or("");
  auto health = ParseJSON(Get("http://" + addr + "/v1/runtime-health").body).value_or(Json::object());
  const Json companion = health.value("companion", Json::object());
  EXPECT_EQ("glowdeck.control-center.runtime",
            companion.value("runtime", Json::object()).value("listenerOwner", "")) << health.dump();
  const Json app = companion.value("app", Json::object());
  EXPECT_EQ("1.4.0", app.value("version", "")) << health.dump();
  EXPECT_EQ("77", app.value("build", "")) << health.dump();
  EXPECT_EQ("dmg", app.value("installationMode", "")) << health.dump();
  // The page is the shell's alone.
  EXPECT_EQ(410, Get("http://" + addr + "/control-center").status);
  const std::optional<std::string> age = WaitForLine(dir_ / "age.log");
  // The script adds a line for each start of the tool, so just the first line is compared. The
  // option was given as 168h and reaches the child in the long form of durations, 168h0m0s. "<no
  // run>" in a failure tells that the tool was not started at all.
  EXPECT_EQ("168h0m0s", age ? age->substr(0, age->find('\n')) : "<no run>");
  EXPECT_EQ(0, Terminate(*daemon)) << stop_error_;
  EXPECT_NE(std::string::npos, ReadFile(root() + "/logs/daemon.out.log")
                                   .value_or("")
                                   .find("runtime event=stream-start label=\"glowdeck.control-center.runtime\""))
      << ReadFile(root() + "/logs/daemon.out.log").value_or("");
}

// The desktop shell compares the runtime's version with `version --short`
// byte for byte; both hosts of the API answer with this build's values.
TEST_F(DaemonProgramTest, BothHostsAnswerWithTheBuildsVersionAndCommit) {
  auto [short_status, short_out] = Run({"version", "--short"});
  ASSERT_EQ(0, short_status) << short_out;
  // Guards the line below, which cuts off exactly one character. Without a line feed at the end it
  // would take a character of the version, and for an empty string size() - 1 would wrap around.
  ASSERT_TRUE(short_out.ends_with("\n")) << short_out;
  const std::string version = short_out.substr(0, short_out.size() - 1);
  auto [json_status, json_out] = Run({"version", "--json"});
  ASSERT_EQ(0, json_status) << json_out;
  auto built = ParseJSON(json_out);
  ASSERT_TRUE(built);
  const std::string commit = built->value("commit", "");
  // A full SHA-1 commit id has 40 hexadecimal digits. The check also keeps an empty commit from
  // matching empty fields in the answers below.
  ASSERT_EQ(40u, commit.size()) << json_out;

  for (const std::string word : {"daemon", "api"}) {
    SCOPED_TRACE(word);
    const std::string addr = "127.0.0.1:" + std::to_string(FreeLoopbackPort());
    // The two commands name their address option differently: --api-addr for daemon, --addr for
    // api. The interval has a meaning for the daemon alone.
    std::vector<std::string> args = word == "daemon" ? std::vector<std::string>{"--api-addr", addr, "--interval", "1h"}
                                                     : std::vector<std::string>{"--addr", addr};
    auto runtime = StartCommand(word, args, Env());
    ASSERT_TRUE(runtime);
    ASSERT_TRUE(WaitForHealth("http://" + addr)) << ReadFile(dir_ / "daemon.err").value_or("");
    auto health = ParseJSON(Get("http://" + addr + "/v1/runtime-health").body);
    ASSERT_TRUE(health);
    const Json health_companion = health->value("companion", Json::object());
    EXPECT_EQ(version, health_companion.value("version", ""));
    EXPECT_EQ(version, health_companion.value("runtime", Json::object()).value("version", ""));
    EXPECT_EQ(commit, health_companion.value("runtime", Json::object()).value("commit", ""));
    // The default is the opposite of what is expected, so an absent field fails for both words.
    // For daemon true is wanted and the default is false; for api false is wanted and the default
    // is true. A fixed default of false would let the api case pass without the field.
    EXPECT_EQ(word == "daemon", health->value("displayWriter", word != "daemon"));

    // Asked through Send with 30 s, where Get would give up after 3 s. On a loaded machine the
    // status answer may take longer than the health answer.
    auto status = ParseJSON(Send("GET", "http://" + addr + "/v1/status", "", 30s).body);
    ASSERT_TRUE(status);
    const Json status_companion = status->value("companion", Json::object());
    EXPECT_EQ(version, status_companion.value("version", ""));
    EXPECT_EQ(commit, status_companion.value("runtime", Json::object()).value("commit", ""));
    EXPECT_EQ(version, status_companion.value("update", Json::object()).value("installedVersion", ""));
    EXPECT_EQ(0, Terminate(*runtime)) << stop_error_;
  }
}

TEST_F(DaemonProgramTest, OptionErrorsEndWithStatusOne) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"daemon", "--transport", "serial"}, "error: unsupported transport \"serial\"\n"},
      {{"daemon", "--last-good-max-age", "-1h"}, "error: last-good-max-age must not be negative\n"},
  };
  // The message is searched for within standard error and not compared with the whole, so other
  // lines may stand around it. Each expected text ends in a line feed, which pins down the end of
  // the message.
  for (const auto& [args, want] : cases) {
    auto [status, err] = Run(args);
    EXPECT_EQ(1, status) << want;
    EXPECT_NE(std::string::npos, err.find(want)) << err;
  }
}

// ---- the AI key over the local API ---------------------------------------------

// Files under folder (recursively) whose bytes contain needle.
std::vector<std::string> FilesContaining(const std::string& folder, const std::string& needle) {
  std::vector<std::string> out;
  std::error_code ec;
  // The error_code forms report a failure instead of throwing, which matters because the daemon
  // may create and remove files while the walk runs. ec is tested first in the condition, so the
  // walk ends at an error with what it has found so far. Files that cannot be read are left out.
  for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    auto text = ReadFile(it->path().string());
    if (text && text->find(needle) != std::string::npos) out.push_back(it->path().string());
  }
  return out;
}

#ifdef GLOWDECK_AI_THEME_TEST_HOOK
TEST_F(DaemonProgramTest, AIKeyIsVerifiedKeptSealedAndRemovedOverTheAPI) {
  const std::string key = "sk-proc-test-key-0123456789";
  glowdeck::testing::FakeAIService service;
  service.AcceptKeys({key});
  ASSERT_TRUE(service.Start());
  ASSERT_TRUE(WriteFilePlain(dir_ / "ai-ca.pem", service.ca_pem()));
  const std::string addr = "127.0.0.1:" + std::to_string(FreeLoopbackPort());
  const std::string origin = "http://" + addr;
  // The stand-in's address reaches the daemon through the test build's hook
  // only.
  extra_env_ = {"GLOWDECK_AI_THEME_TEST_SERVICE=" + std::to_string(service.port()) + ":" + (dir_ / "ai-ca.pem")};
  // Both daemons of this test listen on the same address, so the origin that call uses stays right
  // across the restart. The test hook's entry is already in extra_env_ when this runs.
  auto start = [&] { return StartDaemon({"--api-addr", addr, "--interval", "1h"}); };
  std::vector<std::string> answers;
  // Like Send, with two additions: the Origin header, which the AI routes insist on, and a copy of
  // every answer that arrived, which the end of the test searches for the key. The with_origin
  // switch exists for the one request that has to be refused with 403.
  auto call = [&](const std::string& method, const std::string& path, std::string body = "",
                  bool with_origin = true) {
    httpclient::Client client;
    client.timeout = 60s;
    httpclient::Request req;
    req.method = method;
    req.url = origin + path;
    if (with_origin) req.headers.Set("Origin", origin);
    if (!body.empty()) req.headers.Set("Content-Type", "application/json");
    req.body = std::move(body);
    auto res = client.Do(std::move(req));
    if (!res) return Http{};
    answers.push_back(res->body);
    return Http{res->status, res->body};
  };
  // Asks anew at each use, so a check shows the state after the step before it. When there is no
  // usable answer the result is a null value; ["configured"] on that is null again, which equals
  // neither true nor false, and the check fails instead of crashing.
  auto provider = [&] {
    auto j = ParseJSON(call("GET", "/v1/ai-theme/capabilities").body);
    return j && j->is_object() ? (*j)["providers"][0] : Json();
  };
  const std::string key_file = root() + "/ai-theme-openai.key";

  auto daemon = start();
  ASSERT_TRUE(daemon);
  ASSERT_TRUE(WaitForHealth(origin));
  EXPECT_EQ(403, call("GET", "/v1/ai-theme/capabilities", "", false).status);
  // The key is sent with a space before and after it: the first literal ends in `" ` and the last
  // begins with ` "`. The service must nevertheless see "Bearer " followed by the bare key, as the
  // authorization check below demands, so the spaces have to be gone by then.
  EXPECT_EQ(200, call("PUT", "/v1/ai-theme/providers/openai/credential", R"({"apiKey":" )" + key + R"( "})").status);
  EXPECT_EQ(true, provider()["configured"]);
  EXPECT_EQ(true, provider()["verificationRequired"]);
  Http verified = call("POST", "/v1/ai-theme/providers/openai/verify");
  EXPECT_EQ(200, verified.status) << verified.body;
  EXPECT_EQ("{\"verified\":true,\"keptAcrossRestarts\":true}\n", verified.body);
  auto requests = service.Requests();
  ASSERT_EQ(2u, requests.size());
  for (const auto& r : requests) EXPECT_EQ("Bearer " + key, r.authorization);
  struct stat st {};
  ASSERT_EQ(0, ::stat(key_file.c_str(), &st));
  // The mask 07777 covers the set-user, set-group and sticky bits too, so the file has to be
  // exactly readable and writable for its owner and nothing more.
  EXPECT_EQ(0600u, st.st_mode & 07777);
  // Sealed: not even the key file holds the key's bytes.
  EXPECT_THAT(FilesContaining(dir_.path(), key), ::testing::IsEmpty());
  EXPECT_EQ(0, Terminate(*daemon)) << stop_error_;

  // The next daemon reads the sealed key back as verified.
  daemon = start();
  ASSERT_TRUE(daemon);
  ASSERT_TRUE(WaitForHealth(origin));
  EXPECT_EQ(true, provider()["configured"]);
  EXPECT_EQ(false, provider()["verificationRequired"]);
  EXPECT_EQ(200, call("DELETE", "/v1/ai-theme/providers/openai/credential").status);
  EXPECT_EQ(false, provider()["configured"]);
  EXPECT_FALSE(FileExists(key_file));
  EXPECT_EQ(0, Terminate(*daemon)) << stop_error_;

  // The key is in no answer, log or file.
  EXPECT_EQ(2u, service.RequestCount());
  // The service has still seen just the two requests of the first verification, so the second
  // daemon took the key as verified without asking again. Now each collected answer is searched,
  // and after that the whole temporary directory with its logs, while the key file itself has been
  // deleted.
  for (const auto& a : answers) EXPECT_EQ(std::string::npos, a.find(key)) << a;
  EXPECT_THAT(FilesContaining(dir_.path(), key), ::testing::IsEmpty());
}

// A scene, an animation and a layout edit asked over the API of the built
// daemon, and a second concept refused while one runs.
TEST_F(DaemonProgramTest, AIConceptsOverTheAPI) {
  const std::string key = "sk-proc-concept-key-0123456789";
  glowdeck::testing::FakeAIService service;
  service.AcceptKeys({key});
  ASSERT_TRUE(service.Start());
  // Makes a plain picture with 4 bytes per pixel, all of value 77. The size is worked out as
  // size_t, starting from the cast of w: 1200 x 640 x 4 is 3,072,000 bytes. Different sizes serve
  // as marks later, to tell which picture ended up in which field.
  auto png = [](int w, int h) {
    return aitheme::EncodePNG({w, h, std::vector<uint8_t>(static_cast<size_t>(w) * h * 4, 77)}).value();
  };
  service.SetCannedImage(png(1200, 640));
  Json style = {{"packName", "Owl"},           {"title", "Owl"},
                {"notes", "A night owl."},     {"artPrompt", "an owl"},
                {"environmentPrompt", "woods"}, {"animationMode", "static"},
                {"animationPrompt", ""},       {"backgroundColor", "#101820"},
                {"panelColor", "#202830"},     {"textColor", "#E0E8F0"},
                {"sessionColor", "#80C0FF"},   {"weeklyColor", "#4080C0"},
                {"progressStyle", "solid"},    {"borderRadius", 2}};
  // The canned text is stored under the name of the answer format that the request asks for. The
  // layout step further down uses another name, so the two answers do not get in each other's way.
  service.SetCannedText("glowdeck_theme_blueprint", style.dump());
  ASSERT_TRUE(WriteFilePlain(dir_ / "ai-ca.pem", service.ca_pem()));
  const std::string addr = "127.0.0.1:" + std::to_string(FreeLoopbackPort());
  const std::string origin = "http://" + addr;
  extra_env_ = {"GLOWDECK_AI_THEME_TEST_SERVICE=" + std::to_string(service.port()) + ":" + (dir_ / "ai-ca.pem")};
  auto call = [&](const std::string& method, const std::string& path, std::string body = "") {
    httpclient::Client client;
    client.timeout = 120s;
    httpclient::Request req;
    req.method = method;
    req.url = origin + path;
    req.headers.Set("Origin", origin);
    if (!body.empty()) req.headers.Set("Content-Type", "application/json");
    req.body = std::move(body);
    auto res = client.Do(std::move(req));
    if (!res) return Http{};
    return Http{res->status, res->body};
  };
  // Gives {0, 0} for a value that is no string or does not decode. No test picture has that size,
  // so a broken field fails the size comparison and needs no check of its own.
  auto picture_size = [](const Json& b64) -> std::pair<int, int> {
    if (!b64.is_string()) return {0, 0};
    auto img = aitheme::DecodePNG(b64.get<std::string>());
    return img ? std::pair{img->width, img->height} : std::pair{0, 0};
  };

  auto daemon = StartDaemon({"--api-addr", addr, "--interval", "1h"});
  ASSERT_TRUE(daemon);
  ASSERT_TRUE(WaitForHealth(origin));
  // The key is stored and then verified before the first concept is asked for. Both are ASSERTs,
  // because every later step depends on the daemon using the service with this key.
  ASSERT_EQ(200, call("PUT", "/v1/ai-theme/providers/openai/credential", Json{{"apiKey", key}}.dump()).status);
  ASSERT_EQ(200, call("POST", "/v1/ai-theme/providers/openai/verify").status);

  Http scene = call("POST", "/v1/ai-theme/concepts", Json{{"prompt", "an owl at night"}, {"target", "scene"}}.dump());
  ASSERT_EQ(200, scene.status) << scene.body;
  auto concept_answer = ParseJSON(scene.body);
  ASSERT_TRUE(concept_answer);
  EXPECT_EQ("image/png", (*concept_answer)["imageContentType"]);
  EXPECT_EQ((std::pair{1200, 640}), picture_size((*concept_answer)["imageBase64"]));
  EXPECT_EQ(style, (*concept_answer)["style"]);
  EXPECT_FALSE(concept_answer->contains("animation"));

  // Changes two fields of the same style and replaces the canned answer, so the next plan asks for
  // movement. Setting it again under the same name is what turns the scene case into the animation
  // case.
  Json animated = style;
  animated["animationMode"] = "four_frame";
  animated["animationPrompt"] = "the owl blinks";
  service.SetCannedText("glowdeck_theme_blueprint", animated.dump());
  // The previous picture is 240 x 128, while the service draws 1200 x 640. The returned background
  // can therefore be told from the new sprite sheet: the first has to equal the picture sent, the
  // second has the size of the drawn one.
  const Json previous = {{"imageBase64", png(240, 128)}, {"imageContentType", "image/png"}, {"style", style}};
  Http animation = call("POST", "/v1/ai-theme/concepts",
                        Json{{"prompt", "let the owl blink"}, {"target", "animation"}, {"previous", previous}}.dump());
  ASSERT_EQ(200, animation.status) << animation.body;
  auto animation_answer = ParseJSON(animation.body);
  ASSERT_TRUE(animation_answer);
  // The sprite only: the previous picture stays the background.
  EXPECT_EQ(previous["imageBase64"], (*animation_answer)["imageBase64"]);
  EXPECT_EQ((std::pair{1200, 640}), picture_size((*animation_answer)["animation"]["spriteSheetBase64"]));
  EXPECT_EQ(4, (*animation_answer)["animation"]["fps"]);
  EXPECT_EQ("#FF00FF", (*animation_answer)["animation"]["keyColor"]);

  const Json plan = {{"mode", "layout"},
                     {"notes", "Added a reset timer."},
                     {"edits", Json::array({{{"action", "add"},     {"index", -1},          {"kind", "text"},
                                             {"x", 4},              {"y", 226},             {"width", nullptr},
                                             {"height", nullptr},   {"fontSize", 1},        {"color", "#E0E8F0"},
                                             {"text", nullptr},     {"reading", "usageSlot1Reset"},
                                             {"fps", nullptr},      {"bgColor", nullptr},   {"borderColor", nullptr},
                                             {"borderRadius", nullptr}, {"progressStyle", nullptr}}})}};
  service.SetCannedText("glowdeck_layout_edit", plan.dump());
  Http layout = call("POST", "/v1/ai-theme/concepts",
                     Json{{"prompt", "add a reset timer"},
                          {"target", "layout"},
                          {"layout", Json::array({{{"type", "text"}, {"x", 4}, {"y", 140}}})}}
                         .dump());
  ASSERT_EQ(200, layout.status) << layout.body;
  // The plan comes back field by field as the service gave it, the null values included.
  // Dereferencing the parse result relies on the 200 asserted just above.
  EXPECT_EQ(plan, *ParseJSON(layout.body));

  // A concept held at its plan; a second one is refused.
  std::promise<void> release;
  service.Script("/v1/responses", {.release = release.get_future().share()});
  // Counted before the first concept is sent. The loop below compares with this number, so the
  // requests of the earlier steps do not count as the held one.
  const size_t before = service.RequestCount();
  auto first = std::async(std::launch::async, [&] {
    return call("POST", "/v1/ai-theme/concepts", Json{{"prompt", "an owl"}, {"target", "scene"}}.dump());
  });
  bool holding = false;
  // Waits up to 600 x 100 ms, or 60 s, for the service to receive the held request. From then on
  // the first concept is certainly under way; a second one sent earlier might come first and be
  // the one that runs.
  for (int i = 0; i < 600 && !holding; ++i) {
    holding = service.RequestCount() > before;
    if (!holding) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(holding);
  // Not JSON at all: refused as busy, not as invalid, so the body was never
  // judged.
  Http busy = call("POST", "/v1/ai-theme/concepts", "this is not json");
  EXPECT_EQ(409, busy.status);
  EXPECT_NE(std::string::npos, busy.body.find("\"generation_busy\"")) << busy.body;
  // The reply has to be released before get(), which waits for the first request to end. The other
  // way round the test would sit there until the client's 120 s had run out.
  release.set_value();
  Http held = first.get();
  EXPECT_EQ(200, held.status) << held.body;

  EXPECT_EQ(0, Terminate(*daemon)) << stop_error_;
}
#endif


// Nesting that no stack could recurse through, from a local client and from
// a device, is refused like any bad JSON; the daemon keeps answering.
TEST_F(DaemonProgramTest, DeeplyNestedJSONIsRefusedAndTheDaemonLives) {
  sim::WiFiSim device(sim::WiFiSimOptions{.token = "device-token"});
  ASSERT_TRUE(device.Start());
  // The brackets are balanced, so this is valid JSON apart from its depth. It comes with status
  // 200 below, which leaves the nesting as the one thing in the answer to refuse.
  const std::string deep_reply = std::string(300000, '[') + std::string(300000, ']');
  device.AddFault(sim::FaultRule{
      .method = "POST", .path = "/api/pair", .kind = sim::FaultKind::kStatus, .times = -1, .status = 200, .body = deep_reply});
  const std::string origin = "http://127.0.0.1:" + std::to_string(FreeLoopbackPort());
  auto daemon = StartDaemon({"--api-addr", origin.substr(7)});
  ASSERT_TRUE(daemon);
  ASSERT_TRUE(WaitForHealth(origin));

  // 1 << 20 is 1,048,576 opening brackets, one mebibyte of body. A parser that calls itself once
  // for each level would exhaust its stack long before the end.
  const std::string nest(1 << 20, '[');
  const std::string invalid_json =
      R"({"ok":false,"error":{"code":"invalid_json","message":"Request body must be valid JSON.",)"
      R"("nextAction":"Send a valid JSON request."}})"
      "\n";
  // An optional body and a required one.
  for (const auto& [method, path] : {std::pair{"POST", "/v1/runtime-health/update-hold"},
                                     std::pair{"PATCH", "/v1/provider-display"}}) {
    Http res = Send(method, origin + path, nest, 60s);
    EXPECT_EQ(400, res.status) << path;
    EXPECT_EQ(invalid_json, res.body) << path;
  }

  Http pair = Send("POST", origin + "/v1/device/pair", R"({"target":")" + device.BaseURL() + R"("})", 90s);
  EXPECT_GE(pair.status, 400) << pair.body;
  auto answer = ParseJSON(pair.body);
  ASSERT_TRUE(answer) << pair.body;
  EXPECT_EQ(false, answer->value("ok", true));
  // Makes sure that the device was really asked to pair. Otherwise a refusal for some other
  // reason, given before the deep reply was ever read, would satisfy the checks above as well.
  const auto asked = device.Requests();
  EXPECT_TRUE(std::any_of(asked.begin(), asked.end(), [](const auto& r) { return r.path == "/api/pair"; }));

  EXPECT_EQ(200, Get(origin + "/v1/runtime-health").status);
  EXPECT_EQ(0, Terminate(*daemon)) << stop_error_;
}

// A connected loopback socket to port (-1 on failure); the caller closes it.
int ConnectLoopback(int port) {
  // SOCK_CLOEXEC keeps the descriptor out of the programs the tests start. A copy held by a child
  // would keep the connection open after the test had closed its own end.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port and address are in network byte order, as connect expects them. A failed connect closes
  // the socket before -1 is returned, so the caller has something to close just when the result is
  // 0 or more.
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

// A client halfway through a request body holds up neither the API nor its
// stop: SIGTERM ends the daemon with status 0 (had the stop waited for the
// client, the grace time would have run out and the status been 1).
TEST_F(DaemonProgramTest, SIGTERMDoesNotWaitForAClientSendingABody) {
  const int port = FreeLoopbackPort();
  const std::string origin = "http://127.0.0.1:" + std::to_string(port);
  auto daemon = StartDaemon({"--api-addr", origin.substr(7)});
  ASSERT_TRUE(daemon);
  ASSERT_TRUE(WaitForHealth(origin));
  const int fd = ConnectLoopback(port);
  ASSERT_GE(fd, 0);
  // The header announces 200,000 bytes and a single "{" follows, so the server is left waiting for
  // 199,999 more that do not come.
  const std::string head = "POST /v1/runtime-health/update-hold HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                           "\r\nContent-Length: 200000\r\n\r\n{";
  // MSG_NOSIGNAL turns a connection already closed by the other side into an error of send;
  // without it a SIGPIPE would end the test program. The comparison also makes sure that the whole
  // head was handed over in one go.
  ASSERT_EQ(static_cast<ssize_t>(head.size()), ::send(fd, head.data(), head.size(), MSG_NOSIGNAL));
  // Another client is served while the first one is stuck. The half-sent request stays open across
  // the stop that follows, since its descriptor is closed after Terminate.
  EXPECT_EQ(200, Get(origin + "/v1/runtime-health").status);
  EXPECT_EQ(0, Terminate(*daemon)) << stop_error_;
  ::close(fd);
}

// SIGTERM while device requests wait on a device that takes connections and
// never answers (pairing, search, repair, a theme install that waits for
// it): the stop cancels them, the server outlives them, and the daemon ends
// with status 0 (before, it crashed in a handler reading a destroyed room).
TEST_F(DaemonProgramTest, SIGTERMEndsRequestsWaitingOnASilentDevice) {
  glowdeck::testing::StalledLoopbackListener device;
  ASSERT_NE(0, device.port());
  const std::string target = "http://127.0.0.1:" + std::to_string(device.port());
  // Filled in by hand because ChooseWiFi takes a simulated device, and this listener is none: it
  // has a port but answers nothing.
  runtimeconfig::Config c;
  c.ConnectionMode = "wifi";
  c.DeviceTarget = target;
  c.DeviceToken = "tok-silent";
  c.DeviceID = "GD-SILENT-1";
  ASSERT_TRUE(runtimeconfig::Save(home(), c));
  const int port = FreeLoopbackPort();
  const std::string origin = "http://127.0.0.1:" + std::to_string(port);
  auto daemon = StartDaemon({"--transport", "wifi", "--interval", "1h", "--api-addr", origin.substr(7)});
  ASSERT_TRUE(daemon);
  ASSERT_TRUE(WaitForHealth(origin));
  const std::string to_device = R"({"target":")" + target + R"("})";
  const std::pair<std::string, std::string> calls[] = {{"/v1/device/pair", to_device},
                                                       {"/v1/device/search", to_device},
                                                       {"/v1/device/repair", to_device},
                                                       {"/v1/themes/install", R"({"themeId":"classic"})"}};
  std::vector<std::future<Http>> answers;
  for (const auto& [path, body] : calls) {
    // Each request gets a thread of its own, as none of them is expected to return before the
    // stop. Path and body are copied into the lambda because the loop's names change with each
    // round; origin is held by reference and outlives the futures, which are declared after it.
    answers.push_back(std::async(std::launch::async, [&, path, body] { return Send("POST", origin + path, body, 60s); }));
  }
  // Time for the requests to reach the device; the stop is what is looked at.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(0, Terminate(*daemon)) << stop_error_;
  // Just waits for the clients to return. What they were told is not judged: depending on how far
  // a request had come, it may have been answered or cut off.
  for (auto& a : answers) a.wait();
}

// A daemon with few descriptors and a crowd of idle clients in front of a
// health check: the idle ones make room as they come, so the check is
// answered long before their own head deadlines would free the descriptors.
TEST_F(DaemonProgramTest, HealthIsAnsweredWhileIdleClientsTakeEveryDescriptor) {
  constexpr int kIdleClients = 2000;
  rlimit lim{};
  ASSERT_EQ(0, ::getrlimit(RLIMIT_NOFILE, &lim));
  // The test program needs a descriptor for each client, besides its own files, so 2200 must be
  // within the hard limit, which an ordinary process cannot raise.
  if (lim.rlim_max < kIdleClients + 200) GTEST_SKIP() << "too few descriptors for the clients";
  const rlimit saved = lim;
  // Raises the soft limit of the test program and does not lower one that is already higher. The
  // limit belongs to the whole process, which is why the old value is kept in saved and put back
  // at the end.
  lim.rlim_cur = std::max<rlim_t>(lim.rlim_cur, kIdleClients + 200);
  ASSERT_EQ(0, ::setrlimit(RLIMIT_NOFILE, &lim));

  const int port = FreeLoopbackPort();
  const std::string origin = "http://127.0.0.1:" + std::to_string(port);
  // Not started through StartCommand, because the limit has to be set in the shell before exec. It
  // then holds for the daemon alone: 256 descriptors there against 2000 clients here.
  std::vector<std::string> args{"-c", "ulimit -n 256 && exec \"$0\" daemon \"$@\" 2>>\"$DAEMON_ERR\"",
                                TALLYMETER_DISPLAY_BIN, "--api-addr", origin.substr(7)};
  std::vector<std::string> env = Env();
  env.push_back("DAEMON_ERR=" + (dir_ / "daemon.err"));
  auto started = childproc::Process::Start(Context::Background(), childproc::Command{"/bin/sh", args, env});
  ASSERT_TRUE(started) << started.error().Message();
  // The first * takes the pointer out of the result, the second the process out of the pointer.
  // The reference stays valid as long as started does.
  auto& daemon = **started;
  ASSERT_TRUE(WaitForHealth(origin));

  std::vector<int> idle;
  for (int i = 0; i < kIdleClients; ++i) {
    const int fd = ConnectLoopback(port);
    // Single connections may fail while the daemon is making room, and those are left out. The
    // check below asks for more than 1000 open ones, still about four times what the daemon has
    // descriptors for.
    if (fd >= 0) idle.push_back(fd);
  }
  EXPECT_GT(idle.size(), 1000u);
  // Behind all of them; the daemon closes idle clients after 5 s, so an
  // answer that waited for that would take many rounds of it.
  Http health = Send("GET", origin + "/v1/runtime-health", "", 20s);
  EXPECT_EQ(200, health.status);
  for (int fd : idle) ::close(fd);
  EXPECT_EQ(0, Terminate(daemon)) << stop_error_;
  ::setrlimit(RLIMIT_NOFILE, &saved);
}

// ---- providers over the local API ---------------------------------------------

// Two providers on in the usage tool, a daemon drawing them on the simulated
// Glowdeck over WiFi, and the Control Center's routes asked over loopback.
class ProviderProgramTest : public DaemonProgramTest {
 protected:
  // The base class comes first, as it makes the directories, and its scenario file is then
  // overwritten. Scenario, tool settings and device choice all have to be on disk before the
  // daemon starts, because its first cycle already uses them. The ASSERTs in here end the setup
  // early, and GoogleTest then leaves out the test body.
  void SetUp() override {
    DaemonProgramTest::SetUp();
    // The tool's answers stay the same whatever is switched: only the
    // companion's own filtering keeps a provider that was turned off away.
    ASSERT_TRUE(FakeTallymeterScenario()
                    .Version("tallymeter-cli v0.44.1")
                    .Inventory({{"claude", "Claude", true}, {"codex", "Codex", true}})
                    .EnabledFromSettings()
                    .Usage("claude",
                           FakeReply{.stdout_text = R"([{"provider":"claude","primary":{"usedPercent":27}}])"})
                    .Usage("codex", FakeReply{.stdout_text = R"([{"provider":"codex","primary":{"usedPercent":40}}])"})
                    .Serve(glowdeck::testing::FakeServe{
                        .snapshot = glowdeck::testing::FakeRoute{.body = kTwoProviderSnapshot},
                        .usage = {{"claude", glowdeck::testing::FakeRoute{.body = kClaudeUsage}},
                                  {"codex", glowdeck::testing::FakeRoute{.body = kCodexUsage}}}})
                    .WriteTo(dir_ / "scenario.json"));
    ASSERT_TRUE(MakeDirs(home() + "/.config/Tallymeter", 0700));
    ASSERT_TRUE(WriteFilePlain(home() + "/.config/Tallymeter/settings.json",
                               R"({"enabled_providers":["claude","codex"]})" "\n"));

    ASSERT_TRUE(device_.Start());
    ASSERT_TRUE(ChooseWiFi(device_, "tok-e2e"));
    const std::string addr = "127.0.0.1:" + std::to_string(FreeLoopbackPort());
    // No cycle falls due during a test: every frame after the first comes
    // from a wake the routes send.
    daemon_ = StartDaemon({"--transport", "wifi", "--interval", "1h", "--api-addr", addr, "--api-fallback"});
    ASSERT_TRUE(daemon_);
    ASSERT_TRUE(WaitForEndpoint(daemon_->pid()));
    origin_ = "http://" + addr;
    ASSERT_TRUE(WaitForHealth(origin_));
  }

  void TearDown() override {
    // GoogleTest calls TearDown even after a setup that failed, and then there may be no daemon.
    // The device is a member and so still answers while the daemon stops.
    if (daemon_) {
      EXPECT_EQ(0, Terminate(*daemon_)) << stop_error_;
    }
  }

  static constexpr char kTwoProviderSnapshot[] =
      R"({"schemaVersion":1,"providers":[)"
      R"({"id":"claude","windows":[{"kind":"session","label":"Session","usedPercent":27}]},)"
      R"({"id":"codex","windows":[{"kind":"session","label":"Session","usedPercent":40}]}]})";
  static constexpr char kCodexUsage[] =
      R"([{"provider":"codex","usage":{"primary":{"usedPercent":40,"windowMinutes":300}}}])";

  Http Call(const std::string& method, const std::string& path, std::string body = "") {
    return Send(method, origin_ + path, std::move(body));
  }

  // The provider ids GET /v1/usage lists, in order; none unless it answers 200.
  std::vector<std::string> UsageIDs() {
    // Any answer but a 200 with a JSON object gives an empty list. None of the tests expects an
    // empty list, so an error counts as not there yet when this is polled.
    std::vector<std::string> ids;
    const Http r = Call("GET", "/v1/usage");
    auto j = ParseJSON(r.body);
    if (r.status != 200 || !j || !j->is_object()) return ids;
    for (const auto& p : j->value("providers", Json::array())) ids.push_back(p.value("id", ""));
    return ids;
  }

  // Provider id -> health state of the providers section.
  std::map<std::string, std::string> ProviderHealth() {
    // An id that is absent gets an empty state when a test looks it up with [], and this equals
    // neither "healthy" nor "disabled". A failed request therefore reads like a provider whose
    // state is not known yet.
    std::map<std::string, std::string> out;
    auto j = ParseJSON(Call("GET", "/v1/preferences?section=providers").body);
    if (!j || !j->is_object()) return out;
    for (const auto& item : j->value("items", Json::array())) {
      out[item.value("providerId", "")] = item.value("health", Json::object()).value("state", "");
    }
    return out;
  }

  // What one frame the device received shows: its provider and the
  // providers of its slots.
  struct Shown {
    std::string provider;
    std::vector<std::string> slots;
    // Looks at the slots as well as the main provider. A frame about codex that still listed
    // claude in a slot would count as showing claude.
    bool Mentions(std::string_view id) const {
      return provider == id || std::ranges::find(slots, id) != slots.end();
    }
  };
  std::vector<Shown> Frames() {
    std::vector<Shown> out;
    for (const std::string& line : device_.Frames()) {
      Shown s;
      if (auto j = ParseJSON(line); j && j->is_object()) {
        s.provider = j->value("provider", "");
        for (const char* key : {"providerSlots", "usageSlots"}) {
          for (const auto& slot : j->value(key, Json::array())) s.slots.push_back(slot.value("id", ""));
        }
      }
      // Added even when the line did not parse or was no object, with empty fields. The indexes of
      // this list thus match those of device_.Frames(), which WaitForFrameOf, the sent_before
      // count and the failure texts rely on.
      out.push_back(std::move(s));
    }
    return out;
  }

  // The index of the first frame from `from` on that shows provider; polls
  // for 60 s at most.
  std::optional<size_t> WaitForFrameOf(std::string_view provider, size_t from) {
    std::optional<size_t> found;
    WaitUntil([&] {
      const auto frames = Frames();
      for (size_t n = from; n < frames.size(); ++n) {
        if (frames[n].provider == provider) {
          found = n;
          return true;
        }
      }
      return false;
    });
    return found;
  }

  // Polls cond for 60 s at most.
  static bool WaitUntil(const std::function<bool()>& cond) {
    // 3000 rounds of 20 ms are 60 s plus the time cond itself takes, which for the route checks
    // includes a request. After the last pause the condition is asked once more, so that pause is
    // not wasted.
    for (int i = 0; i < 3000; ++i) {
      if (cond()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return cond();
  }

  std::string Log() { return ReadFile(root() + "/logs/daemon.out.log").value_or("(no log)"); }

  // Declared before daemon_ and so destroyed after it. The device goes on taking requests for as
  // long as the daemon object exists.
  sim::WiFiSim device_{{.token = "tok-e2e"}};
  std::unique_ptr<childproc::Process> daemon_;
  std::string origin_;
};

TEST_F(ProviderProgramTest, TurningAProviderOffRemovesItFromUsageAndFromTheDevice) {
  const std::vector<std::string> both{"claude", "codex"};
  // Both providers have to be listed first. Otherwise a list without claude could simply mean that
  // its usage had not been read yet, and switching it off would prove nothing.
  ASSERT_TRUE(WaitUntil([&] { return UsageIDs() == both; })) << Call("GET", "/v1/usage").body;
  // Nothing moves the display off the first provider the tool lists.
  ASSERT_TRUE(WaitForFrameOf("claude", 0)) << Log();

  const Http off = Call("PATCH", "/v1/preferences/tallymeter.providers.claude.enabled", R"({"value":false})");
  ASSERT_EQ(200, off.status) << off.body;
  auto item = ParseJSON(off.body).value_or(Json::object()).value("item", Json::object());
  EXPECT_EQ(false, item.value("value", true)) << off.body;
  EXPECT_EQ("disabled", item.value("health", Json::object()).value("state", "")) << off.body;
  // Counted after the route has answered. Frames up to this point were sent while claude was still
  // on, so the search for the first codex frame begins behind them.
  const size_t sent_before = device_.Frames().size();

  // The tool was told, and the companion's answers follow it.
  auto calls = glowdeck::testing::ReadFakeTallymeterLog(dir_ / "calls.log");
  ASSERT_TRUE(calls);
  EXPECT_TRUE(std::ranges::any_of(*calls, [](const auto& c) {
    return c.argv == std::vector<std::string>{"config", "disable", "claude"};
  }));
  const std::vector<std::string> rest{"codex"};
  EXPECT_TRUE(WaitUntil([&] { return UsageIDs() == rest; })) << Call("GET", "/v1/usage").body;
  EXPECT_EQ("disabled", ProviderHealth()["claude"]);

  // The device moves to the other provider and is never shown the one
  // turned off again.
  std::optional<size_t> first = WaitForFrameOf("codex", sent_before);
  ASSERT_TRUE(first) << Log();
  const std::vector<Shown> frames = Frames();
  // Starts at the first codex frame and not at sent_before: a frame prepared before the switch
  // took effect may still arrive in between. From there on no frame may mention claude, neither as
  // provider nor in a slot.
  for (size_t n = *first; n < frames.size(); ++n) {
    EXPECT_FALSE(frames[n].Mentions("claude")) << "frame " << n << ": " << device_.Frames()[n];
  }
  EXPECT_EQ(rest, UsageIDs());
}

TEST_F(ProviderProgramTest, NextProviderIsShownOnTheDeviceAndWrapsAround) {
  const std::vector<std::string> both{"claude", "codex"};
  ASSERT_TRUE(WaitUntil([&] { return UsageIDs() == both; })) << Call("GET", "/v1/usage").body;
  // Waits until both providers are reported healthy, so that the presses below act on a settled
  // list and not on one still being filled.
  ASSERT_TRUE(WaitUntil([&] {
    auto health = ProviderHealth();
    return health["claude"] == "healthy" && health["codex"] == "healthy";
  })) << Call("GET", "/v1/preferences?section=providers").body;
  ASSERT_TRUE(WaitForFrameOf("claude", 0)) << Log();

  // Each press moves to the provider after the one shown, wrapping around.
  size_t from = device_.Frames().size();
  // The display starts on claude. The first press has to lead to codex, the second past the end of
  // the list and back to claude, so two presses cover both the step and the wrap.
  for (const std::string shows : {"codex", "claude"}) {
    const Http next = Call("POST", "/v1/provider-display/next");
    ASSERT_EQ(200, next.status) << next.body;
    // The inner braces around shows make an array with one element, as in "providerIds":
    // ["codex"]. The same object is expected from the answer to the press and from a separate GET,
    // which shows that the choice was stored and not just echoed.
    const Json want = {{"mode", "fixed"}, {"providerIds", {shows}}, {"configured", true}, {"valid", true}};
    EXPECT_EQ(want, ParseJSON(next.body).value_or(Json::object()).value("selection", Json::object())) << next.body;
    EXPECT_EQ(want, ParseJSON(Call("GET", "/v1/provider-display").body)
                        .value_or(Json::object())
                        .value("selection", Json::object()))
        << shows;

    std::optional<size_t> shown = WaitForFrameOf(shows, from);
    ASSERT_TRUE(shown) << shows << "\n" << Log();
    // The next search starts at the frame just found. That frame shows the other provider and
    // cannot match itself, while claude frames from before the first press lie further back and
    // are not looked at again.
    from = *shown;
  }
  // Once the device moved back, it stays on the provider chosen last.
  const std::vector<Shown> frames = Frames();
  for (size_t n = from; n < frames.size(); ++n) EXPECT_EQ("claude", frames[n].provider) << n;
}

// ---- service --------------------------------------------------------------------

// A runtime of the default label busy with an update: it refuses the hold.
void AnswerAsABusyRuntime(const httplib::Request& req, httplib::Response& res) {
  if (req.path == "/v1/runtime-health") {
    res.set_content(R"({"ok":true,"companion":{"runtime":{"listenerOwner":"com.tallymeter-display.daemon"}}})",
                    "application/json");
  } else if (req.path == "/v1/runtime-health/update-hold") {
    // Status 409 to the hold request is the refusal that the service commands have to respect. The
    // health answer before it names the default label, so the commands take this server for the
    // runtime of the task they are about to change.
    res.status = 409;
    res.set_content(R"({"ok":false})", "application/json");
  } else {
    res.status = 404;
  }
}

// Replaces systemctl by a script that notes its arguments in systemctl.log, prints nothing and
// succeeds. No real unit is registered; the tests look at the files the command wrote and at the
// calls in the log. Two of the tests write another script over it.
class ServiceProgramTest : public DaemonProgramTest {
 protected:
  void SetUp() override {
    DaemonProgramTest::SetUp();
    ASSERT_TRUE(WriteFilePlain(dir_ / "bin/systemctl",
                               "#!/bin/sh\necho \"$*\" >> '" + (dir_ / "systemctl.log") + "'\n", 0755));
  }
  // Gives an empty string when the log does not exist, that is when systemctl was not run at all.
  // Several tests use this to show that a refused command stopped before it touched the service.
  std::string SystemctlCalls() { return ReadFile(dir_ / "systemctl.log").value_or(""); }
};

TEST_F(ServiceProgramTest, InstallWithTheShellsArgumentsStoresThoseWordsAndWritesTheUnit) {
  const std::vector<std::string> daemon_args{
      "--transport",      "wifi", "--interval",        "30s",          "--api-addr",       "127.0.0.1:47832",
      "--api-dev-origin", "http://127.0.0.1:47832",    "--api-fallback", "--last-good-max-age", "168h",
      "--native-shell",   "--app-version",             "1.4.0",          "--app-build",      "77",
      "--runtime-label",  "glowdeck.control-center.runtime"};
  // The label is an option of install itself and is put in front of the daemon's words. It does
  // not appear in the stored arguments expected below, whereas --runtime-label belongs to the
  // daemon and does.
  std::vector<std::string> args{"service", "install", "--label", "glowdeck.control-center.runtime"};
  args.insert(args.end(), daemon_args.begin(), daemon_args.end());
  auto [status, out] = Run(args);
  ASSERT_EQ(0, status) << out;
  EXPECT_EQ("background service: installed and started\n", out);

  auto config = ParseJSON(ReadFile(root() + "/service/glowdeck.control-center.runtime.json").value_or(""));
  ASSERT_TRUE(config);
  std::vector<std::string> stored{"daemon"};
  stored.insert(stored.end(), daemon_args.begin(), daemon_args.end());
  // Compared word by word and in order, with "daemon" in front. The words are kept as given: 168h
  // stays 168h here, although the running daemon hands it to its children as 168h0m0s.
  EXPECT_EQ(stored, config->value("Arguments", std::vector<std::string>{}));
  EXPECT_TRUE(FileExists(home() + "/.config/systemd/user/glowdeck.control-center.runtime.service"));
  EXPECT_NE(std::string::npos, SystemctlCalls().find("glowdeck.control-center.runtime.service")) << SystemctlCalls();
}

// The shell's own label replaces the default one; a runtime of the default
// label still busy with an update keeps its task until it has finished.
TEST_F(ServiceProgramTest, InstallUnderAnotherLabelRetiresTheDefaultTask) {
  // Sets up the task of the default label, which the second install, under the shell's label, is
  // to replace.
  auto [status, out] = Run({"service", "install", "--transport", "usb"});
  ASSERT_EQ(0, status) << out;
  const std::string legacy_config = root() + "/service/com.tallymeter-display.daemon.json";
  const std::string legacy_unit = home() + "/.config/systemd/user/com.tallymeter-display.daemon.service";
  ASSERT_TRUE(FileExists(legacy_config));
  ASSERT_TRUE(FileExists(legacy_unit));
  // The same command is run twice below, once while the old runtime is busy and once after it has
  // gone. The difference in the outcome is thus due to the runtime alone.
  const std::vector<std::string> install{"service", "install", "--label", "glowdeck.control-center.runtime",
                                         "--transport", "wifi", "--interval", "30s"};
  {
    // The server lives as long as this block. When it ends, the endpoint file still names its
    // address but nothing answers there, so the later install finds no busy runtime and may retire
    // the old task.
    LoopbackServer busy(AnswerAsABusyRuntime);
    ASSERT_TRUE(MakeDirs(root() + "/run", 0700));
    ASSERT_TRUE(WriteFilePlain(endpoint_path(), R"({"origin":"http://)" + busy.addr() + R"(","pid":1})"));
    const std::string calls = SystemctlCalls();
    auto [refused, err] = Run(install);
    EXPECT_EQ(1, refused);
    EXPECT_NE(std::string::npos, err.find("error: a Glowdeck update or theme install is still running; try again "
                                          "when it has finished ({\"ok\":false})"))
        << err;
    EXPECT_TRUE(FileExists(legacy_config));
    EXPECT_TRUE(FileExists(legacy_unit));
    // The log is compared with its content from before, not with an empty one, since the first
    // install has already left calls in it.
    EXPECT_EQ(calls, SystemctlCalls()) << "nothing registered";
  }

  auto [done, lines] = Run(install);
  ASSERT_EQ(0, done) << lines;
  EXPECT_EQ("background service: retired legacy task com.tallymeter-display.daemon\n"
            "background service: installed and started\n",
            lines);
  EXPECT_FALSE(FileExists(legacy_config));
  EXPECT_FALSE(FileExists(legacy_unit));
  EXPECT_NE(std::string::npos, SystemctlCalls().find("--user disable com.tallymeter-display.daemon.service"))
      << SystemctlCalls();
  EXPECT_TRUE(FileExists(home() + "/.config/systemd/user/glowdeck.control-center.runtime.service"));
}

TEST_F(ServiceProgramTest, InstallWithBadDaemonOptionsWritesNothing) {
  auto [status, err] = Run({"service", "install", "--transport", "serial"});
  EXPECT_EQ(1, status);
  // The daemon's options are checked by install itself, before anything is stored. A mistake shows
  // up at once in the terminal and not later in a background task that cannot start.
  EXPECT_NE(std::string::npos, err.find("unsupported transport \"serial\"")) << err;
  EXPECT_FALSE(FileExists(root() + "/service/com.tallymeter-display.daemon.json"));
  EXPECT_EQ("", SystemctlCalls());
}

// Containers, ssh and some minimal sessions run no per-user manager: each
// command says so once, with systemctl's words once, and what to do.
TEST_F(ServiceProgramTest, WithoutAUserManagerEachCommandSaysSoAndWhatToDo) {
  const std::string words[] = {"Failed to connect to bus: No medium found",
                               "Reload daemon failed: Process org.freedesktop.systemd1 exited with status 1"};
  for (const std::string& said : words) {
    // Overwrites the fixture's script, once for each message. This one writes the message to
    // standard error and fails, whatever it is asked to do.
    ASSERT_TRUE(WriteFilePlain(dir_ / "bin/systemctl", "#!/bin/sh\necho '" + said + "' >&2\nexit 1\n", 0755));
    const std::string missing = "no per-user service manager is running (systemctl --user: " + said + ")\n";
    const std::string recovery = "recovery: Log in to a desktop session, or run `tallymeter-display daemon` yourself.\n";
    const std::string code = "error code=service/no-user-manager\n";
    struct Case {
      std::vector<std::string> args;
      std::string err;
    };
    const Case cases[] = {
        {{"service", "install", "--transport", "usb"}, code + "error: " + missing + recovery},
        {{"service", "start"}, code + "error: " + missing + recovery},
        {{"service", "status"}, code + "error: inspect background service: " + missing + recovery},
    };
    for (const Case& c : cases) {
      auto [status, err] = Run(c.args);
      EXPECT_EQ(1, status) << c.args[1];
      // Compared as a whole, so a message printed twice or an extra line would fail. Status alone
      // is expected to add what it was doing, "inspect background service: ", before the same
      // sentence.
      EXPECT_EQ(c.err, err) << c.args[1];
    }
  }
}

TEST_F(ServiceProgramTest, StatusOfNothing) {
  auto [status, out] = Run({"service", "status"});
  ASSERT_EQ(0, status) << out;
  // A service that was never installed is a valid answer and no error, hence status 0. The fake
  // systemctl prints nothing for this query, and the command has to turn that into "not-loaded"
  // and "no".
  EXPECT_EQ("tallymeter-display service\nlabel: com.tallymeter-display.daemon\nenabled: no\nstate: not-loaded\n"
            "task configuration: " +
                root() + "/service/com.tallymeter-display.daemon.json\n",
            out);
}

// Words are taken in any case; each success has its line, and an uninstall
// of what is already gone succeeds.
TEST_F(ServiceProgramTest, SubcommandsTheirLinesAndTheUsageErrors) {
  // The rows run in order against the same HOME, so each builds on the one before. Install creates
  // configuration and unit, stop and start leave both in place, the first uninstall removes them
  // and the second finds nothing and still succeeds. Moving a row changes what `installed` has to
  // be for it.
  const std::string config = root() + "/service/com.tallymeter-display.daemon.json";
  const std::string unit = home() + "/.config/systemd/user/com.tallymeter-display.daemon.service";
  const std::string choices = ": expected start, stop, status, install, or uninstall\n";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;  // standard output, or the error line on failure
    bool installed;   // the task's configuration and unit exist after
  } cases[] = {
      {{"service"}, 1, "error: missing service subcommand" + choices, false},
      {{"service", "restart"}, 1, "error: unknown service subcommand \"restart\"" + choices, false},
      {{"service", "Install", "--transport", "usb"}, 0, "background service: installed and started\n", true},
      {{"service", " STOP "}, 0, "background service: stopped and disabled\n", true},
      {{"service", "Start"}, 0, "background service: enabled and started\n", true},
      {{"service", "UNINSTALL"}, 0, "background service: uninstalled\n", false},
      {{"service", "uninstall"}, 0, "background service: uninstalled\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto [status, out] = Run(c.args);
    EXPECT_EQ(c.status, status);
    // Run returns standard output after a success and standard error after a failure. The success
    // line is therefore compared as a whole, while the error line may have others around it.
    if (c.status == 0) {
      EXPECT_EQ(c.out, out);
    } else {
      EXPECT_THAT(out, ::testing::HasSubstr(c.out));
    }
    EXPECT_EQ(c.installed, FileExists(config));
    EXPECT_EQ(c.installed, FileExists(unit));
  }
}

TEST_F(ServiceProgramTest, HoldRefusedByTheRunningRuntimeChangesNothing) {
  const std::string refusal =
      R"({"ok":false,"error":{"code":"update_in_progress","message":"An update is running.","nextAction":"Wait."}})";
  LoopbackServer runtime([&](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/v1/runtime-health") {
      res.set_content(
          R"({"ok":true,"displayWriter":true,"companion":{"runtime":{"listenerOwner":"glowdeck.control-center.runtime"}}})",
          "application/json");
    } else if (req.path == "/v1/runtime-health/update-hold") {
      res.status = 409;
      res.set_content(refusal + "\n", "application/json");
    } else {
      res.status = 404;
    }
  });
  ASSERT_TRUE(MakeDirs(root() + "/run", 0700));
  ASSERT_TRUE(WriteFilePlain(endpoint_path(), R"({"origin":"http://)" + runtime.addr() + R"(","pid":1})"));
  // These four would change the task, so all of them have to ask the runtime first. The refusal is
  // quoted in the message in parentheses, without the line feed the server sent after it.
  for (const char* sub : {"start", "stop", "install", "uninstall"}) {
    auto [status, err] = Run({"service", sub, "--label", "glowdeck.control-center.runtime"});
    EXPECT_EQ(1, status) << sub;
    EXPECT_NE(std::string::npos,
              err.find("error: a Glowdeck update or theme install is still running; try again when it has finished (" +
                       refusal + ")"))
        << err;
  }
  EXPECT_EQ("", SystemctlCalls());
}

// A runtime that says it is healthy and serves the Control Center.
void AnswerAsAHealthyRuntime(const httplib::Request& req, httplib::Response& res) {
  // Answers the two paths that matter to open-control-center, the health question and the page,
  // and gives 404 for the rest. The tests below write its address into the endpoint file by hand,
  // as a running daemon would do.
  if (req.path == "/v1/runtime-health") {
    res.set_content(R"({"ok":true,"companion":{"runtime":{"listenerOwner":""}}})", "application/json");
  } else if (req.path == "/control-center") {
    res.set_content("<html></html>", "text/html");
  } else {
    res.status = 404;
  }
}

TEST_F(ServiceProgramTest, OpenControlCenterLeavesAHealthyRuntimeAlone) {
  LoopbackServer runtime(AnswerAsAHealthyRuntime);
  ASSERT_TRUE(MakeDirs(root() + "/run", 0700));
  ASSERT_TRUE(WriteFilePlain(endpoint_path(), R"({"origin":"http://)" + runtime.addr() + R"(","pid":1})"));
  auto [status, out] = Run({"open-control-center", "--addr", runtime.addr(), "--no-open", "--timeout", "5s"});
  ASSERT_EQ(0, status) << out;
  // With --no-open the command stops once the page answers and says "ready"; the tests further
  // down that let it open the page expect "opened" in its place. The empty systemctl log shows
  // that a healthy runtime was not started a second time.
  EXPECT_EQ("Control Center ready: http://" + runtime.addr() + "/control-center\n", out);
  EXPECT_EQ("", SystemctlCalls());
}

// With no runtime answering, the service is started; a page that never
// comes up is reported with the last status seen, or the deadline.
TEST_F(ServiceProgramTest, OpenControlCenterStartsTheServiceAndReportsAPageThatNeverComes) {
  auto [installed, out] = Run({"service", "install", "--transport", "usb"});
  ASSERT_EQ(0, installed) << out;
  ASSERT_TRUE(MakeDirs(root() + "/run", 0700));
  // A port that was free a moment ago and has no listener, so connections to it are refused. The
  // endpoint file names it, which is how a runtime that ended without removing its file would
  // look.
  const std::string gone = "127.0.0.1:" + std::to_string(FreeLoopbackPort());
  ASSERT_TRUE(WriteFilePlain(endpoint_path(), R"({"origin":"http://)" + gone + R"(","pid":1})"));
  LoopbackServer starting([](const httplib::Request&, httplib::Response& res) { res.status = 503; });
  struct Case {
    std::string addr;
    std::string path;
    // The two rows end in different reasons. The first server answers 503 the whole time, so the
    // last status can be named; at the second address nothing answers and just the passed deadline
    // is left to report. The first row also shows that the path cc is taken as /cc.
    std::string want;
  } cases[] = {
      {starting.addr(), "cc", "error: local Control Center did not become ready at http://" + starting.addr() +
                                  "/cc (last HTTP 503)\n"},
      {gone, "/control-center/", "error: local Control Center did not become ready at http://" + gone +
                                     "/control-center/: context deadline exceeded\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr + c.path);
    // Emptied before each case. Otherwise the calls of the install above, which name the same
    // unit, would satisfy the check at the end of the loop.
    ASSERT_TRUE(WriteFilePlain(dir_ / "systemctl.log", ""));
    auto [status, err] = Run({"open-control-center", "--addr", c.addr, "--path", c.path, "--no-open", "--timeout", "1s"});
    EXPECT_EQ(1, status);
    EXPECT_THAT(err, ::testing::EndsWith(c.want));
    EXPECT_THAT(SystemctlCalls(), ::testing::HasSubstr("com.tallymeter-display.daemon.service"));
  }

  // A runtime that comes up meanwhile, busy with an update, keeps the
  // service from being started under it.
  std::atomic<int> health_asks{0};
  LoopbackServer late([&](const httplib::Request& req, httplib::Response& res) {
    // The counter goes up for health questions alone, because the path is compared first and &&
    // stops there for others. The first question gets 503, so the command decides to start the
    // service; from the second on the server is a busy runtime, and the start has to be given up.
    // The counter is atomic as the server may run handlers on several threads.
    if (req.path == "/v1/runtime-health" && health_asks++ == 0) {
      res.status = 503;
      return;
    }
    AnswerAsABusyRuntime(req, res);
  });
  ASSERT_TRUE(WriteFilePlain(endpoint_path(), R"({"origin":"http://)" + late.addr() + R"(","pid":1})"));
  ASSERT_TRUE(WriteFilePlain(dir_ / "systemctl.log", ""));
  auto [refused, err] = Run({"open-control-center", "--addr", late.addr(), "--no-open", "--timeout", "1s"});
  EXPECT_EQ(1, refused);
  EXPECT_THAT(err, ::testing::HasSubstr("a Glowdeck update or theme install is still running")) << err;
  EXPECT_EQ("", SystemctlCalls());
}

// Where no desktop service takes the address, xdg-open runs the browser
// itself and does not return; the command reports the page opened and the
// browser stays when it ends.
TEST_F(ServiceProgramTest, OpenControlCenterLeavesTheBrowserRunning) {
  LoopbackServer runtime(AnswerAsAHealthyRuntime);
  ASSERT_TRUE(MakeDirs(root() + "/run", 0700));
  ASSERT_TRUE(WriteFilePlain(endpoint_path(), R"({"origin":"http://)" + runtime.addr() + R"(","pid":1})"));
  ASSERT_TRUE(WriteFilePlain(dir_ / "bin/xdg-open", StandInScript(dir_.path(), "browser"), 0755));
  auto [status, out] = Run({"open-control-center", "--addr", runtime.addr(), "--timeout", "5s"});
  ASSERT_EQ(0, status) << out;
  EXPECT_EQ("Control Center opened: http://" + runtime.addr() + "/control-center\n", out);
  auto pid_text = WaitForLine(dir_ / "browser.pid");
  ASSERT_TRUE(pid_text);
  // The pid comes from the script itself, so it is that of the program xdg-open would have become.
  // The command has already ended at this point, and the script is still waiting for its go file.
  const pid_t browser = std::stoi(*pid_text);
  EXPECT_EQ(browser, SessionOf(browser)) << "a session of its own";

  ASSERT_TRUE(WriteFilePlain(dir_ / "go", ""));
  auto done = WaitForLine(dir_ / "browser.done");
  // As with the login above, a script that did not finish is killed before the ASSERT leaves the
  // test, since it would otherwise wait on without end.
  if (!done) ::kill(browser, SIGKILL);
  ASSERT_TRUE(done) << "the browser died with the command";
  EXPECT_EQ("http://" + runtime.addr() + "/control-center\n", *done);
  EXPECT_EQ("", SystemctlCalls());
}

// A loopback name is as local as 127.0.0.1: the page is waited for and opened.
TEST_F(ServiceProgramTest, OpenControlCenterOpensALoopbackName) {
  LoopbackServer runtime(AnswerAsAHealthyRuntime);
  ASSERT_TRUE(MakeDirs(root() + "/run", 0700));
  ASSERT_TRUE(WriteFilePlain(endpoint_path(), R"({"origin":"http://)" + runtime.addr() + R"(","pid":1})"));
  // Unlike the browser script this one ends at once; it just notes the address it was given. The
  // test can thus check that localhost was passed on as written and not turned into 127.0.0.1.
  ASSERT_TRUE(WriteFilePlain(dir_ / "bin/xdg-open", "#!/bin/sh\necho \"$@\" > '" + (dir_ / "opened") + "'\n", 0755));
  const std::string url = "http://localhost:" + std::to_string(runtime.port()) + "/control-center";
  auto [status, out] = Run({"open-control-center", "--addr", "localhost:" + std::to_string(runtime.port()),
                            "--timeout", "20s"});
  ASSERT_EQ(0, status) << out;
  EXPECT_EQ("Control Center opened: " + url + "\n", out);
  EXPECT_EQ(url + "\n", WaitForLine(dir_ / "opened").value_or(""));
}

// An address that would never be opened is refused at once: the page is
// not even asked for.
TEST_F(ServiceProgramTest, OpenControlCenterRefusesAnAddressBeforeWaitingForIt) {
  std::atomic<int> asked{0};
  LoopbackServer runtime([&](const httplib::Request& req, httplib::Response& res) {
    // Counts requests for the page and not those for the health answer, since it is the page that
    // must not be asked for. The handler runs on the server's threads, hence the atomic counter.
    if (req.path == "/control-center") ++asked;
    AnswerAsAHealthyRuntime(req, res);
  });
  ASSERT_TRUE(MakeDirs(root() + "/run", 0700));
  ASSERT_TRUE(WriteFilePlain(endpoint_path(), R"({"origin":"http://)" + runtime.addr() + R"(","pid":1})"));
  // Both forms carry user information before the @, once with a password and once without. The
  // host behind it is local in both, so the user part is what has to cause the refusal.
  for (const std::string& addr : {"user@" + runtime.addr(), "user:pw@localhost:" + std::to_string(runtime.port())}) {
    auto [status, err] = Run({"open-control-center", "--addr", addr, "--no-open", "--timeout", "20s"});
    EXPECT_EQ(1, status) << addr;
    EXPECT_NE(std::string::npos, err.find("refusing to open \"http://" + addr + "/control-center\"")) << err;
  }
  EXPECT_EQ(0, asked.load());
  EXPECT_EQ("", SystemctlCalls());
}

// ---- health and doctor -------------------------------------------------------

class DiagnosticsProgramTest : public DaemonProgramTest {
 protected:
  // Keeps both streams apart and at the same time. The doctor prints its report to standard output
  // even when it ends with status 1, and the tests need the report together with the error text.
  struct Outcome {
    int status = 0;
    std::string out;
    std::string err;
  };

  // The health report's error line when no error followed the last frame.
  // A loaded machine may fail a first cycle before that frame went out.
  static ::testing::Matcher<std::string> NoErrorSinceTheFrame() {
    return ::testing::AnyOf(::testing::Eq("last error: none"),
                            ::testing::Eq("last error: none since last sent frame"));
  }
  std::string DaemonLogs() {
    return ReadFile(root() + "/logs/daemon.err.log").value_or("") +
           ReadFile(root() + "/logs/daemon.out.log").value_or("");
  }

  // Runs a command to its end with the usage tool at tool ("" for none).
  Outcome Diagnose(const std::string& command, const std::string& tool = glowdeck::testing::FakeTallymeterPath(),
                   const std::string& serial_ports = "") {
    // Rebuilt without TALLYMETER_BIN and then given the wanted one. An empty tool leaves the
    // variable out entirely, so the program has to search for the tool itself and finds none in
    // the test's setup.
    std::vector<std::string> env;
    for (const std::string& e : Env(serial_ports)) {
      if (!e.starts_with("TALLYMETER_BIN=")) env.push_back(e);
    }
    if (!tool.empty()) env.push_back("TALLYMETER_BIN=" + tool);
    childproc::Command cmd{TALLYMETER_DISPLAY_BIN, {command}, env};
    auto [ctx, cancel] = WithTimeout(Context::Background(), 90s);
    childproc::RunResult r = childproc::Run(ctx, cmd);
    cancel();
    Outcome o{0, r.out, ""};
    if (r.err) {
      const auto* exit = As<childproc::ExitError>(*r.err);
      o.status = exit ? exit->exit_code() : -1;
      o.err = exit ? exit->stderr_text() : r.err->Message();
    }
    return o;
  }

  // The default label's background task, installed, enabled and running as
  // far as the fake systemctl tells.
  void InstallRunningTask(std::vector<std::string> daemon_args) {
    // Writes the task's files directly instead of running `service install`, and starts nothing.
    // The task counts as running because the fake systemctl says so for any show request; the
    // tests start the matching daemon on their own. The stored words begin with "daemon", as they
    // do after a real install.
    daemon_args.insert(daemon_args.begin(), "daemon");
    ASSERT_TRUE(service::WriteTaskConfig(home(), service::kDefaultLabel, TALLYMETER_DISPLAY_BIN, daemon_args));
    const std::string unit = service::UnitPath(home(), service::kDefaultLabel);
    // Creates the directory of the unit file, which is the path up to its last slash. A fresh HOME
    // has no systemd directory yet.
    ASSERT_TRUE(MakeDirs(unit.substr(0, unit.rfind('/')), 0700));
    ASSERT_TRUE(WriteFilePlain(unit, "[Service]\n"));
    ASSERT_TRUE(WriteFilePlain(dir_ / "bin/systemctl",
                               "#!/bin/sh\ncase \"$*\" in *show*) printf 'LoadState=loaded\\nActiveState=active\\n"
                               "UnitFileState=enabled\\n';; esac\n",
                               0755));
  }

  // Waits until the stream log shows a sent frame (60 s at most).
  bool WaitForSentFrame() {
    for (int i = 0; i < 6000; ++i) {
      if (ReadFile(root() + "/logs/daemon.out.log").value_or("").find("sent frame ->") != std::string::npos) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  void UseTool(const std::string& version) {
    ASSERT_TRUE(FakeTallymeterScenario()
                    .Version(version)
                    .Inventory({{"claude", "Claude", true}})
                    .Usage("claude",
                           FakeReply{.stdout_text = R"([{"provider":"claude","primary":{"usedPercent":27}}])"})
                    .WriteTo(dir_ / "scenario.json"));
  }
};

// Splits at line feeds and drops whatever follows the last one: "a\nb\n" gives a and b, "a\nb"
// gives a alone. Empty lines in between are kept, so the tests can count and index the lines of a
// report.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    out.push_back(text.substr(start, end - start));
  }
  return out;
}

TEST_F(DiagnosticsProgramTest, DoctorWithoutAServiceChecksTheUsageTool) {
  struct Case {
    std::string name;
    std::string version;  // "" = no usage tool
    std::string tool_lines;
    std::string want_err;
  };
  // All three cases end with status 1, even the one with a usable tool, since no background task
  // is installed. What differs is which failures are listed, and in which order.
  const Case cases[] = {
      {"new enough", "tallymeter-cli v0.44.1",
       "Tallymeter CLI: " + glowdeck::testing::FakeTallymeterPath() + "\nTallymeter version: 0.44.1 (ok, need >= 0.23)\n",
       "error: read active runtime configuration failed: background task is not-loaded (enabled=false)\n"},
      {"too old", "tallymeter-cli v0.20",
       "Tallymeter CLI: " + glowdeck::testing::FakeTallymeterPath() + "\nTallymeter version: 0.20 (too old, need >= 0.23)\n",
       "error: Tallymeter 0.20 is too old; need >= 0.23\n"
       "read active runtime configuration failed: background task is not-loaded (enabled=false)\n"
       "provider preview failed: Tallymeter 0.20 is too old; need >= 0.23\n"},
      {"missing", "", "Tallymeter CLI: not found (", "error: Tallymeter CLI not found\n"},
  };
  for (const Case& c : cases) {
    if (!c.version.empty()) UseTool(c.version);
    // An empty version stands for no tool at all. The scenario written by the fixture is then left
    // alone, as nothing reads it without the tool.
    const Outcome o = Diagnose("doctor", c.version.empty() ? "" : glowdeck::testing::FakeTallymeterPath());
    EXPECT_EQ(1, o.status) << c.name;
    EXPECT_TRUE(o.out.starts_with(c.tool_lines)) << c.name << "\n" << o.out;
    EXPECT_NE(std::string::npos,
              o.out.find("Active runtime: unavailable (background task is not-loaded (enabled=false))\n"))
        << o.out;
    EXPECT_TRUE(o.err.starts_with(c.want_err)) << c.name << "\n" << o.err;
    if (c.name == "new enough") {
      // Just the case with a usable tool is compared to the end. For the others the start of the
      // error text is enough, because what follows depends on the machine, such as where the tool
      // was looked for.
      EXPECT_TRUE(o.out.ends_with("Provider preview: Claude session=27% weekly=0% reset=0s\n")) << o.out;
      EXPECT_EQ(c.want_err, o.err);
    }
    if (c.name == "missing") {
      EXPECT_EQ(std::string::npos, o.out.find("Provider preview")) << o.out;
    }
  }
}

TEST_F(DiagnosticsProgramTest, DoctorAndHealthAgainstARunningDaemonOverWiFi) {
  sim::WiFiSim device({.token = "tok-secret"});
  ASSERT_TRUE(device.Start());
  ASSERT_TRUE(ChooseWiFi(device, "tok-secret"));
  // One list serves both the installed task and the daemon started by hand. The doctor reads the
  // task's stored arguments, so they have to describe the process that is really running.
  const std::vector<std::string> args{"--transport", "wifi", "--interval", "1h",
                                      "--api-addr", "127.0.0.1:" + std::to_string(FreeLoopbackPort()), "--api-fallback"};
  InstallRunningTask(args);
  auto daemon = StartDaemon(args);
  ASSERT_TRUE(daemon);
  ASSERT_TRUE(WaitForEndpoint(daemon->pid()));
  // The health report further down names the last sent frame, which it takes from the log, so one
  // has to be there before the commands run.
  ASSERT_TRUE(WaitForSentFrame()) << ReadFile(root() + "/logs/daemon.out.log").value_or("(no log)");

  const Outcome doctor = Diagnose("doctor");
  EXPECT_EQ(0, doctor.status) << doctor.out << doctor.err;
  const std::vector<std::string> want{
      "Active runtime: transport=wifi",
      "Serial ports: not applicable (active transport is WiFi)",
      "Runtime checks:",
      "  tallymeter timeout: 5m0s",
      "  last-good max age: 10m0s",
      "  sleep/wake threshold (@60s interval): 1m30s",
      "  Cable identity: not applicable (active transport is WiFi)",
      "  WiFi device target: " + device.BaseURL(),
      "  Companion health: ok",
      "  WiFi device reachability: ok board=esp32-lilygo-t-display-s3 protocol=2 negotiated=2 firmware=1.4.2 "
      "theme=true themeSpecV1=true maxFrameBytes=1024",
  };
  const std::vector<std::string> lines = Lines(doctor.out);
  auto first = std::find(lines.begin(), lines.end(), want.front());
  ASSERT_NE(lines.end(), first) << doctor.out;
  // Compares a block of neighbouring lines from the first wanted one on, so what the doctor prints
  // before and after stays free. The min stops the range at the end of the output: a report that
  // breaks off early gives a shorter list and a readable difference, not a read past the end.
  EXPECT_EQ(want, std::vector<std::string>(first, first + std::min<ptrdiff_t>(want.size(), lines.end() - first)))
      << doctor.out;
  EXPECT_NE(std::string::npos, doctor.out.find("  warning: esp32 fallback board detected (non-blocking)\n"));
  // The doctor reached the device with the token in its header only.
  bool hello_with_token = false;
  for (const auto& r : device.Requests()) {
    EXPECT_EQ(std::string::npos, r.target.find("tok-secret")) << r.target;
    // Collected over all requests, since the daemon asked the same device before the doctor did.
    // One /hello with the token is enough, while the check above it holds for each request: the
    // token must not stand in the address.
    hello_with_token = hello_with_token || (r.path == "/hello" && r.token == "tok-secret");
  }
  EXPECT_TRUE(hello_with_token);

  const Outcome health = Diagnose("health");
  EXPECT_EQ(0, health.status) << health.err;
  const std::vector<std::string> report = Lines(health.out);
  ASSERT_EQ(6u, report.size()) << health.out;
  EXPECT_EQ("tallymeter-display health", report[0]);
  EXPECT_EQ("scheduled task: running", report[1]);
  EXPECT_EQ("transport: wifi", report[2]);
  EXPECT_EQ("device target: " + device.BaseURL(), report[3]);
  // The time itself varies, so just the first two digits of the year and the Z of UTC at the end
  // are pinned down, together with the target.
  EXPECT_TRUE(report[4].starts_with("last sent frame: 20")) << report[4];
  EXPECT_TRUE(report[4].ends_with("Z target=" + device.BaseURL())) << report[4];
  EXPECT_THAT(report[5], NoErrorSinceTheFrame()) << DaemonLogs();
  for (const Outcome* o : {&doctor, &health}) EXPECT_EQ(std::string::npos, o->out.find("tok-secret"));
  EXPECT_EQ(0, Terminate(*daemon)) << stop_error_;
}

TEST_F(DiagnosticsProgramTest, DoctorAndHealthAgainstARunningDaemonOverTheCable) {
  auto sim = StartChosenCable();
  ASSERT_TRUE(sim);
  auto& device = *sim;
  const std::vector<std::string> args{"--transport", "usb", "--api-addr",
                                      "127.0.0.1:" + std::to_string(FreeLoopbackPort()), "--api-fallback"};
  InstallRunningTask(args);
  auto daemon = StartDaemon(args, device.path());
  ASSERT_TRUE(daemon);
  ASSERT_TRUE(WaitForEndpoint(daemon->pid()));
  ASSERT_TRUE(WaitForSentFrame()) << ReadFile(root() + "/logs/daemon.out.log").value_or("(no log)");

  // Given the serial port as well, because the doctor lists the ports it finds and the simulated
  // one is known through that variable alone.
  const Outcome doctor = Diagnose("doctor", glowdeck::testing::FakeTallymeterPath(), device.path());
  EXPECT_NE(std::string::npos, doctor.out.find("Active runtime: transport=usb\nSerial ports:\n")) << doctor.out;
  EXPECT_NE(std::string::npos, doctor.out.find("\n  " + device.path() + "\n")) << doctor.out;
  // The Cable is described by the running runtime's status answer; until
  // that answer names the device the check fails with the runtime's reason.
  if (doctor.out.find("  Companion Cable status: ok\n") != std::string::npos) {
    EXPECT_EQ(0, doctor.status) << doctor.err;
    EXPECT_NE(std::string::npos, doctor.out.find("  Cable device: ok board=")) << doctor.out;
  } else {
    EXPECT_EQ(1, doctor.status);
    EXPECT_NE(std::string::npos, doctor.out.find("  Companion Cable status: failed (")) << doctor.out;
    EXPECT_NE(std::string::npos, doctor.err.find("error: runtime Companion Cable status failed: ")) << doctor.err;
  }
  EXPECT_NE(std::string::npos, doctor.out.find("Provider preview: Claude session=27%")) << doctor.out;

  const Outcome health = Diagnose("health", glowdeck::testing::FakeTallymeterPath(), device.path());
  EXPECT_EQ(0, health.status) << health.err;
  const std::vector<std::string> report = Lines(health.out);
  ASSERT_EQ(6u, report.size()) << health.out;
  EXPECT_EQ("scheduled task: running", report[1]);
  EXPECT_EQ("transport: usb", report[2]);
  EXPECT_TRUE(report[3].starts_with("Cable device: ")) << report[3];
  // Over the cable the frame is reported with its port, where the WiFi report above has a target.
  EXPECT_TRUE(report[4].ends_with("Z port=" + device.path())) << report[4];
  EXPECT_THAT(report[5], NoErrorSinceTheFrame()) << DaemonLogs();
  EXPECT_EQ(0, Terminate(*daemon)) << stop_error_;
}

TEST_F(DiagnosticsProgramTest, HealthShowsAFailingServiceManagerAndEndsWithStatusOne) {
  InstallRunningTask({"--transport", "usb"});
  // Has to come after InstallRunningTask, which writes a systemctl script of its own to the same
  // path. The task's files stay, so the transport can still be read from them although the service
  // manager fails.
  ASSERT_TRUE(WriteFilePlain(dir_ / "bin/systemctl", "#!/bin/sh\necho 'Failed to connect to bus' >&2\nexit 1\n", 0755));
  const Outcome o = Diagnose("health");
  EXPECT_EQ(1, o.status);
  const std::vector<std::string> report = Lines(o.out);
  // The report keeps its six lines when the service manager cannot be asked. The failure goes into
  // the task's line and the exit status, and the other lines are still filled in.
  ASSERT_EQ(6u, report.size()) << o.out;
  EXPECT_TRUE(report[1].starts_with("scheduled task: unknown (service error: ")) << report[1];
  EXPECT_EQ("transport: usb", report[2]);
  EXPECT_EQ("last error: none", report[5]);
  // After the code line of a missing user manager.
  EXPECT_NE(std::string::npos, ("\n" + o.err).find("\nerror: ")) << o.err;
}

TEST_F(DiagnosticsProgramTest, HealthIgnoresWordsAfterIt) {
  const Outcome o = Diagnose("health");
  EXPECT_EQ(0, o.status) << o.err;
  childproc::Command cmd{TALLYMETER_DISPLAY_BIN, {"health", "--bogus", "x"}, Env()};
  auto [ctx, cancel] = WithTimeout(Context::Background(), 90s);
  childproc::RunResult r = childproc::Run(ctx, cmd);
  cancel();
  EXPECT_FALSE(r.err);
  // Both runs see the same untouched HOME with no daemon in it, so the two outputs can be compared
  // byte for byte.
  EXPECT_EQ(o.out, r.out);
  EXPECT_TRUE(o.out.starts_with("tallymeter-display health\nscheduled task: not-loaded\ntransport: usb\n")) << o.out;
  EXPECT_TRUE(o.out.ends_with("last sent frame: none (" + root() + "/logs/daemon.out.log)\nlast error: none\n"))
      << o.out;
}

}  // namespace
}  // namespace glowdeck::cli

namespace glowdeck::cli {
namespace {

TEST(OpenURL, OnlyHTTPOnTheLoopbackAddressIsOpened) {
  // Just addresses that must be refused are tried here, as OpenURL runs inside the test program
  // and an accepted one would open a real browser. The accepted forms are covered by
  // CheckLocalControlCenterURL below and by the tests that put their own xdg-open on the PATH.
  for (const char* url : {"https://127.0.0.1:47832/control-center", "http://example.com/control-center",
                          "http://user@127.0.0.1:47832/", "file:///etc/passwd", "http://localhost.example.com/"}) {
    Status st = OpenURL(url);
    ASSERT_FALSE(st) << url;
    EXPECT_EQ(0u, st.error().Message().rfind("refusing to open ", 0)) << st.error().Message();
  }
}

TEST(CheckLocalControlCenterURL, LoopbackNamesAndAddressesOnly) {
  struct Case {
    const char* url;
    bool local;
  };
  const Case cases[] = {
      {"http://127.0.0.1:47832/control-center", true},
      {"http://localhost:47832/control-center", true},
      {"http://LocalHost:47832/", true},
      {"http://[::1]:47832/control-center", true},
      {"http://127.0.0.2:47832/", true},
      {"http://localhost/", true},
      {"http://128.0.0.1:47832/", false},
      {"http://[::2]:47832/", false},
      {"http://[::ffff:10.0.0.1]:47832/", false},
      {"http://localhost.example.com:47832/", false},
      {"http://127.0.0.1.nip.io/", false},
      {"http://0x7f000001/", false},
      {"http://user@localhost:47832/", false},
      {"https://localhost:47832/", false},
      {"http://:47832/", false},
  };
  for (const auto& c : cases) {
    Status st = CheckLocalControlCenterURL(c.url);
    EXPECT_EQ(c.local, st.has_value()) << c.url;
    if (!st) {
      // The message has to quote the address exactly as it was given, so that the user can see
      // which one was turned down.
      EXPECT_EQ(fmt::format("refusing to open \"{}\": only http addresses on this machine are opened", c.url),
                st.error().Message());
    }
  }
}

}  // namespace
}  // namespace glowdeck::cli
