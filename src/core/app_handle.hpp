#pragma once
#include <filesystem>

#include "core/events.hpp"
#include "core/managed_state.hpp"
#include "core/task_pool.hpp"

namespace orbin {

class WindowHost;

// What the platform hands to commands that take the application handle: the event channel
// to every window, the managed state, the shared task runtime and the platform's windows.
class AppHandle {
 public:
  AppHandle(EventSink& events, ManagedState& state, TaskPool& tasks) : events_(events), state_(state), tasks_(tasks) {}
  virtual ~AppHandle() = default;

  EventSink& events() const { return events_; }
  ManagedState& state() const { return state_; }
  TaskPool& tasks() const { return tasks_; }

  // The platform's windows; null on a platform without any (the headless one).
  virtual WindowHost* windows() const { return nullptr; }

  // The application data folder, known once the setup step has resolved it.
  const std::filesystem::path& data_dir() const { return data_dir_; }
  void set_data_dir(std::filesystem::path dir) { data_dir_ = std::move(dir); }

  // The folder of the resources shipped beside the executable; empty until start-up sets it.
  const std::filesystem::path& resource_dir() const { return resource_dir_; }
  void set_resource_dir(std::filesystem::path dir) { resource_dir_ = std::move(dir); }

 private:
  EventSink& events_;
  ManagedState& state_;
  TaskPool& tasks_;
  std::filesystem::path data_dir_;
  std::filesystem::path resource_dir_;
};

}  // namespace orbin
