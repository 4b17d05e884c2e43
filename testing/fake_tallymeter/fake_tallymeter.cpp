/*
 * Builds a scenario document for the fake client through chained calls, writes it to a file, and
 * reads back the log of calls the client received. Each builder method edits its own member of
 * doc_ and returns the scenario, so nothing reaches the disk until WriteTo.
 */
#include "testing/fake_tallymeter/fake_tallymeter.hpp"

#include "base/files.hpp"
#include "testing/fake_tallymeter/fake_serve.hpp"
#include "testing/fake_tallymeter/json_lines.hpp"

namespace glowdeck::testing {
namespace {

// Empty and zero fields are left out, so a reply with nothing set becomes {} and one with just
// exit code 2 becomes {"exit":2}.
Json ReplyJSON(const FakeReply& r) {
  Json j = Json::object();
  if (!r.stdout_text.empty()) j["stdout"] = r.stdout_text;
  if (!r.noise.empty()) j["noise"] = r.noise;
  if (!r.stderr_text.empty()) j["stderr"] = r.stderr_text;
  if (r.stderr_bytes != 0) j["stderrBytes"] = r.stderr_bytes;
  if (r.exit_code != 0) j["exit"] = r.exit_code;
  if (r.delay_ms != 0) j["delayMs"] = r.delay_ms;
  return j;
}

}  // namespace

FakeTallymeterScenario& FakeTallymeterScenario::Log(std::string path) {
  doc_["log"] = std::move(path);
  return *this;
}

FakeTallymeterScenario& FakeTallymeterScenario::Version(std::string stdout_text) {
  return VersionReply(FakeReply{.stdout_text = std::move(stdout_text)});
}

FakeTallymeterScenario& FakeTallymeterScenario::VersionReply(FakeReply reply) {
  doc_["version"] = ReplyJSON(reply);
  return *this;
}

// Inventory, InventoryReply and EnabledFromSettings share the "inventory" object and may be called
// in any order: each creates it if needed and sets its own keys, leaving the others' in place.
FakeTallymeterScenario& FakeTallymeterScenario::Inventory(std::vector<FakeProvider> providers, InventoryForm form) {
  Json& inv = doc_["inventory"];
  if (!inv.is_object()) inv = Json::object();
  inv["form"] = form == InventoryForm::kJSON ? "json" : "text";
  // Starts as an array so that an empty provider list is written as [] and not null.
  Json list = Json::array();
  for (const auto& p : providers) {
    list.push_back({{"id", p.id}, {"label", p.label}, {"enabled", p.enabled}, {"defaultEnabled", p.default_enabled}});
  }
  inv["providers"] = std::move(list);
  return *this;
}

FakeTallymeterScenario& FakeTallymeterScenario::InventoryReply(FakeReply reply) {
  Json& inv = doc_["inventory"];
  if (!inv.is_object()) inv = Json::object();
  // Merges instead of replacing, which keeps the form and providers. Since ReplyJSON omits zero
  // and empty fields, a later reply cannot clear an earlier one's: exit 1 followed by a reply with
  // only a delay leaves both set.
  inv.update(ReplyJSON(reply));
  return *this;
}

FakeTallymeterScenario& FakeTallymeterScenario::EnabledFromSettings(bool on) {
  Json& inv = doc_["inventory"];
  if (!inv.is_object()) inv = Json::object();
  inv["enabledFromSettings"] = on;
  return *this;
}

// Replies are kept per provider: another provider adds an entry, the same one replaces its reply.
FakeTallymeterScenario& FakeTallymeterScenario::Usage(std::string provider, FakeReply reply) {
  doc_["usage"][provider] = ReplyJSON(reply);
  return *this;
}

FakeTallymeterScenario& FakeTallymeterScenario::Config(FakeReply reply) {
  doc_["config"] = ReplyJSON(reply);
  return *this;
}

FakeTallymeterScenario& FakeTallymeterScenario::Command(std::string first_arg, FakeReply reply) {
  doc_["commands"][first_arg] = ReplyJSON(reply);
  return *this;
}

std::string FakeTallymeterScenario::ToJSON() const { return doc_.dump(); }

Status FakeTallymeterScenario::WriteTo(const std::string& path) const { return WriteFileAtomic(path, ToJSON()); }

std::string FakeTallymeterPath() { return FAKE_TALLYMETER_BIN; }

std::string FakeTallymeterDir() { return FAKE_TALLYMETER_DIR; }

Result<std::vector<FakeTallymeterCall>> ReadFakeTallymeterLog(const std::string& path) {
  auto records = ReadJSONLines(path, "fake tallymeter log");
  if (!records) return Fail(records.error());
  std::vector<FakeTallymeterCall> calls;
  // Not const, because operator[] on a mutable record adds null for a missing key. A missing argv
  // therefore gives no arguments, and a config that is not a string leaves call.config unset;
  // configEntries has no such fallback and must be a number.
  for (Json& j : *records) {
    FakeTallymeterCall call;
    for (const auto& a : j["argv"]) call.argv.push_back(a.get<std::string>());
    if (j["config"].is_string()) call.config = j["config"].get<std::string>();
    call.config_entries = j["configEntries"].get<int>();
    calls.push_back(std::move(call));
  }
  return calls;
}

// The usage command, the snapshot route and the usage route all report 27 percent for claude, so a
// reader gets the same figure whichever source it uses. The usage route is keyed by "claude" and
// not "*", so it does not cover other providers.
FakeTallymeterScenario OneProviderScenario() {
  FakeTallymeterScenario s;
  s.Version("tallymeter-cli v0.44.1")
      .Inventory({{"claude", "Claude", true}})
      .Usage("claude", FakeReply{.stdout_text = R"([{"provider":"claude","primary":{"usedPercent":27}}])"})
      .Serve(FakeServe{
          .snapshot = FakeRoute{.body = R"({"schemaVersion":1,"providers":[{"id":"claude","windows":[)"
                                        R"({"kind":"session","label":"Session","usedPercent":27}]}]})"},
          .usage = {{"claude", FakeRoute{.body = R"([{"provider":"claude","usage":{"primary":)"
                                                 R"({"usedPercent":27,"windowMinutes":300}}}])"}}}});
  return s;
}

}  // namespace glowdeck::testing
