// The program's windows as the X server sees them, and what a window manager would do to them.
// The test display has no window manager, so the test plays its part.
#pragma once

#include <sys/types.h>

#include <string>

typedef struct _XDisplay Display;

namespace orvel::test {

class X11Windows {
 public:
  X11Windows();
  ~X11Windows();
  X11Windows(const X11Windows&) = delete;
  X11Windows& operator=(const X11Windows&) = delete;

  bool ok() const { return display_ != nullptr; }
  // The mapped top-level window of process `pid` titled `title`; 0 when there is none.
  unsigned long find(pid_t pid, const std::string& title);
  // True when the input focus is on `window` or inside it.
  bool has_focus(unsigned long window);
  // Maps a window of the test's own and gives it the input focus.
  void take_focus();
  // Asks `window` to close, as a window manager's close button does (WM_DELETE_WINDOW).
  void request_close(unsigned long window);

 private:
  Display* display_;
  unsigned long own_ = 0;
};

}  // namespace orvel::test
