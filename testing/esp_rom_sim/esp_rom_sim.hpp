// The simulated ESP8266 ROM loader on the far end of a pseudo-terminal pair:
// the companion opens path() like a USB serial port and flashes through it;
// a reader thread hands every byte to the RomLoaderModel and writes its
// answers back once the model's time for them has passed in real time (in
// pieces when the model's faults ask for split answers).
//
// Threading: one reader thread; every public method may be called from any
// thread.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/error.hpp"
#include "testing/esp_rom_sim/rom_loader.hpp"

namespace glowdeck::sim {

class EspRomSim {
 public:
  // Opens a pseudo-terminal pair and starts the reader thread.
  static Result<std::unique_ptr<EspRomSim>> Start(std::shared_ptr<RomLoaderModel> model = nullptr);
  ~EspRomSim();
  EspRomSim(const EspRomSim&) = delete;
  EspRomSim& operator=(const EspRomSim&) = delete;

  // The port path the companion opens ("/dev/pts/N").
  const std::string& path() const { return path_; }
  RomLoaderModel& model() { return *model_; }
  const std::shared_ptr<RomLoaderModel>& shared_model() const { return model_; }

 private:
  EspRomSim(std::shared_ptr<RomLoaderModel> model, int master, int slave, int wake, std::string path);
  void Run();
  // False when the simulator is stopping.
  bool WaitUntil(std::chrono::steady_clock::time_point when);
  bool Send(std::string_view answer);
  bool WriteAll(std::string_view bytes);

  const std::shared_ptr<RomLoaderModel> model_;
  const std::string path_;
  const int master_;
  const int slave_;  // held open so the master never sees a hang-up between opens
  const int wake_;   // eventfd: stops the reader
  std::thread reader_;
};

}  // namespace glowdeck::sim
