/*
 * One catch-all GET handler looks each request up in a map of entries that the Put methods fill,
 * then answers according to the entry's kind. The map, the request log and the stall state share
 * one mutex, so a test can change entries while requests are being served. Stalled handlers and
 * WaitStalled sleep on the same condition variable, each with its own predicate, which is why
 * wake-ups use notify_all.
 */
#include "testing/release_host/release_host.hpp"

#include <fmt/format.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>

namespace glowdeck::testing {
namespace {

// Depends only on the offset, so the pieces join up however the body is split: offset 0 gives 'a',
// 25 gives 'z' and 26 gives 'a' again.
char PatternByte(int64_t offset) { return static_cast<char>('a' + offset % 26); }

}  // namespace

ReleaseHost::ReleaseHost(bool plain_http) : https_({"release.test"}, plain_http) {
  https_.server().Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
    // Copied out under the lock, so answering needs no lock and a later Put or Remove cannot
    // disturb it. The stall case locks mu_ again, which would deadlock if it were still held.
    Entry entry;
    bool found = false;
    {
      std::lock_guard lock(mu_);
      // Logged before the lookup, so requests answered with 404 are recorded too.
      requests_.push_back({req.path, req.get_header_value("User-Agent"), req.get_header_value("Accept"),
                           req.get_header_value("X-GitHub-Api-Version")});
      // The query is cut off: "/a?x=1" looks up "/a". Without a '?' find gives npos and substr
      // keeps the whole target.
      auto it = entries_.find(req.target.substr(0, req.target.find('?')));
      if (it != entries_.end()) {
        entry = it->second;
        found = true;
      }
    }
    if (!found) {
      res.status = 404;
      res.set_content("{\"message\":\"Not Found\"}", "application/json");
      return;
    }
    switch (entry.kind) {
      case Kind::kBody:
        res.status = entry.status;
        if (entry.status != 204) res.set_content(entry.body, entry.content_type);
        return;
      case Kind::kRedirect:
        res.status = entry.status;
        res.set_header("Location", entry.location);
        return;
      case Kind::kStall: {
        std::unique_lock lock(mu_);
        // Counted and announced before sleeping so WaitStalled can see it; wait_for gives up mu_
        // meanwhile. After 60 seconds the answer goes out even if nobody released it.
        ++stalled_;
        cv_.notify_all();
        cv_.wait_for(lock, std::chrono::seconds(60), [this] { return released_; });
        --stalled_;
        res.set_content("late", "text/plain");
        return;
      }
      case Kind::kGenerated: {
        const int64_t size = entry.size;
        res.set_content_provider(static_cast<size_t>(size), "application/octet-stream",
                                 [](size_t offset, size_t length, httplib::DataSink& sink) {
                                   // At most 64 KiB is built per call; the library calls again
                                   // with the next offset until the declared size is sent.
                                   std::string piece(std::min<size_t>(length, 64 * 1024), '\0');
                                   for (size_t i = 0; i < piece.size(); ++i) {
                                     piece[i] = PatternByte(static_cast<int64_t>(offset + i));
                                   }
                                   return sink.write(piece.data(), piece.size());
                                 });
        return;
      }
      case Kind::kCut: {
        const std::string body = entry.body;
        // With a 10-byte body and after 4, the first call sends 4 bytes and the next, at offset 4,
        // returns false with 6 still owed.
        const size_t after = std::min(entry.after, body.size());
        res.set_content_provider(body.size(), "application/octet-stream",
                                 [body, after](size_t offset, size_t, httplib::DataSink& sink) {
                                   if (offset >= after) return false;  // drops the connection
                                   return sink.write(body.data() + offset, after - offset);
                                 });
        return;
      }
    }
  });
}

ReleaseHost::~ReleaseHost() { Stop(); }

bool ReleaseHost::Start() { return https_.Start(); }

void ReleaseHost::Stop() {
  // Must come first: a handler still stalled would hold its server thread for up to 60 seconds.
  ReleaseStalls();
  https_.Stop();
}

std::string ReleaseHost::Base() const { return https_.Url("127.0.0.1", ""); }

void ReleaseHost::Put(std::string path, std::string body, std::string content_type) {
  std::lock_guard lock(mu_);
  entries_[std::move(path)] = Entry{.kind = Kind::kBody, .body = std::move(body), .content_type = std::move(content_type)};
}

void ReleaseHost::PutLatestRelease(std::string_view repo, std::string_view tag) {
  // Doubled braces come out as single ones. The tag goes in unescaped, so it must not contain
  // quotes or backslashes.
  Put(fmt::format("/repos/{}/releases/latest", repo),
      fmt::format(R"({{"id":1,"tag_name":"{}","name":"Release {}","draft":false}})", tag, tag), "application/json");
}

void ReleaseHost::PutStatus(std::string path, int status, std::string body) {
  std::lock_guard lock(mu_);
  entries_[std::move(path)] =
      Entry{.kind = Kind::kBody, .body = std::move(body), .content_type = "application/json", .status = status};
}

void ReleaseHost::PutGenerated(std::string path, int64_t size) {
  std::lock_guard lock(mu_);
  entries_[std::move(path)] = Entry{.kind = Kind::kGenerated, .size = size};
}

void ReleaseHost::PutCut(std::string path, std::string body, size_t after) {
  std::lock_guard lock(mu_);
  entries_[std::move(path)] = Entry{.kind = Kind::kCut, .body = std::move(body), .after = after};
}

void ReleaseHost::PutStall(std::string path) {
  std::lock_guard lock(mu_);
  entries_[std::move(path)] = Entry{.kind = Kind::kStall};
}

void ReleaseHost::PutRedirect(std::string path, std::string location, int status) {
  std::lock_guard lock(mu_);
  entries_[std::move(path)] = Entry{.kind = Kind::kRedirect, .location = std::move(location), .status = status};
}

void ReleaseHost::Remove(const std::string& path) {
  std::lock_guard lock(mu_);
  entries_.erase(path);
}

void ReleaseHost::ReleaseStalls() {
  {
    std::lock_guard lock(mu_);
    // Never set back to false, so a path stalled after this answers at once. Setting it under the
    // lock keeps a handler from missing the wake-up between its check and its sleep.
    released_ = true;
  }
  cv_.notify_all();
}

bool ReleaseHost::WaitStalled(int n) const {
  std::unique_lock lock(mu_);
  // False after 10 seconds without n requests stalled at the same moment; those already answered
  // no longer count.
  return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return stalled_ >= n; });
}

std::vector<ReleaseHostRequest> ReleaseHost::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

}  // namespace glowdeck::testing
