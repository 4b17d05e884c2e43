/*
 * Runs shortcut presses on a worker thread and, for each press, checks the runtime and then posts
 * to it. PressWorker counts presses under mu_, and its thread calls on_press_ once per count until
 * stopped. NextProvider::Press goes through health check, POST and page script, and logs and stops
 * at the first request that fails.
 */
#include "shell/core/provider_shortcut.hpp"

#include "shell/core/runtime_health.hpp"

namespace glowdeck::shell {

NextProvider::NextProvider() : make_client([] { return NewHealthClient(); }) {}

void NextProvider::Press() const {
  const Url origin = shell->CompanionOrigin();
  const httpclient::ClientPtr client = make_client();
  if (!FindHealthyRuntime(*client, origin)) {
    log("next provider skipped: the runtime did not answer at its known address");
    return;
  }
  auto target = ResolveUrl(origin, kNextProviderPath);
  if (!target) {
    log("next provider request failed: " + target.error().Message());
    return;
  }
  httpclient::Request req;
  req.method = "POST";
  req.url = target->Href();
  req.headers.Set("Content-Type", "application/json");
  req.body = "{}";
  req.max_body_bytes = 64 << 10;
  auto resp = client->Do(std::move(req));
  if (!resp) {
    log("next provider request failed: " + resp.error().Message());
    return;
  }
  if (resp->status != 200) {
    log("next provider refused: " + HttpStatusText(resp->status));
    return;
  }
  if (run_script_in_main_window) run_script_in_main_window(kProviderChangedScript);
}

PressWorker::PressWorker(std::function<void()> on_press) : on_press_(std::move(on_press)) {
  // Loop uses mu_, cv_ and the counters at once, so the thread starts after they are built.
  thread_ = std::thread([this] { Loop(); });
}

PressWorker::~PressWorker() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void PressWorker::Press() {
  {
    std::lock_guard lock(mu_);
    ++waiting_;
  }
  cv_.notify_all();
}

void PressWorker::Loop() {
  std::unique_lock lock(mu_);
  while (true) {
    cv_.wait(lock, [this] { return stop_ || waiting_ > 0; });
    if (stop_) return;
    --waiting_;
    // Unlocked while the press runs, so Press and the destructor can take mu_ meanwhile; stop_ is
    // then seen before a further waiting press.
    lock.unlock();
    on_press_();
    lock.lock();
  }
}

}  // namespace glowdeck::shell
