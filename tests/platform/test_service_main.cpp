// A small service used by the tests: it writes what happens to it as lines in
// KIVRA_SYSTEM_DIR/test_service.log (on Windows, where the service control
// manager gives it an environment of its own, test_service.log beside the
// program). The value TestMode in its service key picks a misbehaviour.
#include <fcntl.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/message_loop.h"
#include "platform/registry.h"
#include "platform/service_application.h"
#include "platform/system_dir.h"

#ifndef _WIN32
extern char** environ;
#endif

namespace {

std::thread::id main_thread;

#ifdef _WIN32
void Mark(const std::string& line) {
  wchar_t program[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, program, MAX_PATH);
  std::ofstream file(std::filesystem::path(program).parent_path() / "test_service.log",
                     std::ios::app | std::ios::binary);
  file << line << '\n' << std::flush;
}
#else
void Mark(const std::string& line) {
  auto file = platform::SystemDir() / "test_service.log";
  int fd = open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0600);
  if (fd < 0) return;
  std::string text = line + "\n";
  if (write(fd, text.data(), text.size()) < 0) {
    // nothing to do: the test will miss the line
  }
  close(fd);
}
#endif

std::string ThreadName() { return std::this_thread::get_id() == main_thread ? "main" : "service"; }

class TestService : public platform::TService {
 protected:
  void OnCreate() override {
    SetName("KivraTestService");
    SetDisplayName("Kivra Test Service");
    platform::TRegistry reg(platform::kKeyRead);
    if (reg.OpenKeyReadOnly("\\SYSTEM\\CurrentControlSet\\Services\\KivraTestService")) {
      mode_ = reg.ReadString("TestMode");
    }
    Mark("create mode=" + mode_);
    if (mode_ == "pausable") SetAllowPause(true);
    if (mode_ == "main-timer-throws") {
      main_timer_ = std::make_unique<platform::TTimer>();
      main_timer_->SetInterval(20);
      main_timer_->SetOnTimer([this] {
        ++main_ticks_;
        Mark("main-timer tick " + std::to_string(main_ticks_) + " thread=" + ThreadName());
        if (main_ticks_ >= 3) main_timer_->SetEnabled(false);
        if (main_ticks_ == 1) throw std::runtime_error("main timer exploded");
      });
    }
  }

  void AfterInstall() override { Mark("after-install"); }

  void Execute() override {
    Mark("execute thread=" + ThreadName());
    if (mode_ == "dump-environment") {
      for (char** e = environ; *e != nullptr; ++e) Mark(std::string("env ") + *e);
    }
    if (mode_ == "execute-throws") throw std::runtime_error("execute exploded");
    if (mode_ == "stuck-execute") {
      // A service thread that never comes back to its messages.
      for (int i = 0; i < 600; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    platform::TTimer timer;
    timer.SetInterval(20);
    timer.SetOnTimer([&] {
      Mark("service-timer thread=" + ThreadName());
      timer.SetEnabled(false);
    });
    while (!Terminated()) ProcessRequests(true);
    Mark("execute end");
  }

  void OnStop(bool& stopped) override {
    Mark("stop thread=" + ThreadName());
    if (mode_ == "refuse-stop" && !refused_) {
      refused_ = true;
      stopped = false;
      Mark("stop refused");
      return;
    }
    if (mode_ == "exit-in-stop") std::_Exit(0);
    if (mode_ == "end-in-stop") EndProcess(0);
    stopped = true;
  }

  void OnPause(bool& paused) override {
    Mark("pause thread=" + ThreadName());
    paused = true;
  }

  void OnContinue(bool& continued) override {
    Mark("continue thread=" + ThreadName());
    continued = true;
  }

 private:
  std::string mode_;
  std::unique_ptr<platform::TTimer> main_timer_;
  int main_ticks_ = 0;
  bool refused_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  main_thread = std::this_thread::get_id();
  TestService service;
  service.Create();
  return service.Run(argc, argv);
}
