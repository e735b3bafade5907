#pragma once
// A stand-in for the desktop's settings portal on the session bus: answers
// the appearance colour-scheme (0 no preference, 1 dark, 2 light) and
// announces changes, as the real portal does.

#include <cstdint>
#include <memory>

namespace quorvane_test {

class FakeSettingsPortal {
 public:
  // Owns the portal's bus name on the session bus of this process's
  // environment; `available()` is false when there is none.
  explicit FakeSettingsPortal(std::uint32_t color_scheme);
  ~FakeSettingsPortal();
  FakeSettingsPortal(const FakeSettingsPortal&) = delete;
  FakeSettingsPortal& operator=(const FakeSettingsPortal&) = delete;

  bool available() const;
  void set_color_scheme(std::uint32_t color_scheme);

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace quorvane_test
