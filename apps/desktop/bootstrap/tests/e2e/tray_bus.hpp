#pragma once
// The tray as a desktop's status-notifier host sees it: a stand-in watcher that owns
// org.kde.StatusNotifierWatcher on the test's session bus and records the items that register,
// and a small bus client that reads an item's properties and menu and chooses menu entries.

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/process.hpp"

namespace orvane::e2e {

// Whether some process owns the bus name.
bool bus_name_has_owner(const std::string& name);

class StandinWatcher {
 public:
  explicit StandinWatcher(std::filesystem::path log);
  // Stops it and waits until the bus has dropped its name.
  ~StandinWatcher();
  bool ready() const { return ready_; }
  // The items registered so far: (sender, argument).
  std::vector<std::pair<std::string, std::string>> registrations() const;

 private:
  std::filesystem::path log_;
  process::Child child_;
  bool ready_ = false;
};

struct TrayItem {
  std::string bus_name;
  std::string object_path;
};

struct MenuEntry {
  int id = 0;
  std::string label;
  bool enabled = true;
  bool separator = false;
  bool visible = true;
};

// The item's org.kde.StatusNotifierItem properties, in gdbus's text form (strings without quotes).
std::map<std::string, std::string> item_properties(const TrayItem& item);
// The top level of the item's exported menu, in order.
std::vector<MenuEntry> read_menu(const TrayItem& item);
// Chooses the entry with that label, as a host does when the user clicks it; false when none has it.
bool choose(const TrayItem& item, const std::string& label);

}  // namespace orvane::e2e
