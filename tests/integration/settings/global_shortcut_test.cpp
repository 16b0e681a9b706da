#include "shell/global_shortcut_x11.h"

#include <gtest/gtest.h>

#include "integration/settings/private_services.h"
#include "settings/shortcut.h"
#include "unit/settings/settings_fixture.h"

// Last: Xlib defines macros (None, Bool, Status) that clash with names in the headers above.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace orvel::settings {
namespace {

// An X server of our own, so that key presses of this test reach no one else and no one
// else's reach this test.
class PrivateDisplay {
 public:
  PrivateDisplay()
      : server_({"Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "320x240x24"}, {}, true) {
    auto number = server_.read_line();
    if (!number) throw std::runtime_error("Xvfb gave no display number");
    name_ = ":" + *number;
  }
  const std::string& name() const { return name_; }

 private:
  test::ChildProcess server_;
  std::string name_;
};

// Another client on the display: the user's keyboard (XTest), or a program holding a grab.
class Keyboard {
 public:
  explicit Keyboard(const std::string& display) : display_(XOpenDisplay(display.c_str())) {}
  ~Keyboard() { XCloseDisplay(display_); }

  void chord(std::vector<KeySym> keys) {
    for (KeySym k : keys) XTestFakeKeyEvent(display_, XKeysymToKeycode(display_, k), True, 0);
    for (auto k = keys.rbegin(); k != keys.rend(); ++k)
      XTestFakeKeyEvent(display_, XKeysymToKeycode(display_, *k), False, 0);
    processed();
  }

  // Waits until the server has processed the input sent so far: fake input goes through its
  // input queue, after the request's reply, so a pointer move queued behind it is the sign.
  void processed() {
    const int x = 1 + moves_++ % 100;
    XTestFakeMotionEvent(display_, -1, x, 1, 0);
    XSync(display_, False);
    test::wait_until([&] {
      Window root, child;
      int root_x = 0, root_y = 0, win_x = 0, win_y = 0;
      unsigned int mask = 0;
      XQueryPointer(display_, DefaultRootWindow(display_), &root, &child, &root_x, &root_y, &win_x, &win_y, &mask);
      return root_x == x && root_y == 1;
    });
  }

  // Holds the keys down for a while, long enough for the keyboard to repeat.
  void hold(std::vector<KeySym> keys, std::chrono::milliseconds time) {
    for (KeySym k : keys) XTestFakeKeyEvent(display_, XKeysymToKeycode(display_, k), True, 0);
    XSync(display_, False);
    std::this_thread::sleep_for(time);
    for (auto k = keys.rbegin(); k != keys.rend(); ++k)
      XTestFakeKeyEvent(display_, XKeysymToKeycode(display_, *k), False, 0);
    processed();
  }

  void num_lock(bool on) {
    const unsigned int mask = XkbKeysymToModifiers(display_, XK_Num_Lock);
    ASSERT_NE(mask, 0u) << "the keyboard map has no NumLock modifier";
    XkbLockModifiers(display_, XkbUseCoreKbd, mask, on ? mask : 0);
    XSync(display_, False);
  }

  void grab(KeySym key, unsigned int modifiers) {
    XGrabKey(display_, XKeysymToKeycode(display_, key), modifiers, DefaultRootWindow(display_), False, GrabModeAsync,
             GrabModeAsync);
    XSync(display_, False);
  }

  // Whether a key press reached this client (through a grab of its own).
  bool got_key_press() {
    while (XPending(display_)) {
      XEvent event;
      XNextEvent(display_, &event);
      if (event.type == KeyPress) return true;
    }
    return false;
  }

 private:
  Display* display_;
  int moves_ = 0;
};

class RecordShortcut : public test::SettingsFixture {
 protected:
  // Outlives every test's shell, whose facility keeps a connection to it until the end.
  static inline std::unique_ptr<PrivateDisplay> display;
  std::unique_ptr<Keyboard> keyboard;

  static void SetUpTestSuite() { display = std::make_unique<PrivateDisplay>(); }
  static void TearDownTestSuite() { display.reset(); }

  void SetUp() override {
    setenv("DISPLAY", display->name().c_str(), 1);
    unsetenv("XDG_SESSION_TYPE");
    keyboard = std::make_unique<Keyboard>(display->name());
    app.manage<settings::SettingsState>(std::shared_ptr<settings::SettingsState>(&state, [](settings::SettingsState*) {}));
    ASSERT_TRUE(shell::install_global_shortcuts(app, on_global_shortcut));
    open_window("main");
    auto stored = update_setting(app, state, SettingKey::SystemRecordKey, std::string("Ctrl+Shift+R"));
    ASSERT_TRUE(stored) << stored.error();
  }

  std::size_t actions() const { return app.events_named("action-recording").size(); }

  // Runs the main loop, as the shell's event loop would, until `at_least` actions have come, then
  // handles what else is already there; the count of actions. The server has processed the keys
  // before (Keyboard::processed): whatever they give is on the shell's connection already.
  std::size_t actions_seen(std::size_t at_least) {
    test::wait_until([&] { return actions() >= at_least; }, test::kPatience, [] {
      if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    });
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    return actions();
  }
};

TEST_F(RecordShortcut, one_press_and_release_gives_one_action_also_with_num_lock_on) {
  keyboard->chord({XK_Control_L, XK_Shift_L, XK_r});
  EXPECT_EQ(actions_seen(1), 1u);

  keyboard->num_lock(true);
  keyboard->chord({XK_Control_L, XK_Shift_L, XK_r});
  EXPECT_EQ(actions_seen(2), 2u);
  keyboard->num_lock(false);
}

TEST_F(RecordShortcut, a_held_shortcut_gives_one_action) {
  keyboard->hold({XK_Control_L, XK_Shift_L, XK_r}, std::chrono::milliseconds(1500));
  EXPECT_EQ(actions_seen(1), 1u);
}

TEST_F(RecordShortcut, other_modifiers_and_disabled_keys_give_nothing) {
  // Each time the shortcut itself follows: its one action comes after anything the keys before it gave.
  keyboard->chord({XK_Control_L, XK_Shift_L, XK_Alt_L, XK_r});
  keyboard->chord({XK_Control_L, XK_r});
  keyboard->chord({XK_Control_L, XK_Shift_L, XK_r});
  EXPECT_EQ(actions_seen(1), 1u);

  ASSERT_TRUE(disable_keys(app));
  keyboard->chord({XK_Control_L, XK_Shift_L, XK_r});
  EXPECT_EQ(actions_seen(0), 1u);  // handled while disabled
  ASSERT_TRUE(enable_keys(app, state));
  keyboard->chord({XK_Control_L, XK_Shift_L, XK_r});
  EXPECT_EQ(actions_seen(2), 2u);
}

TEST_F(RecordShortcut, a_grab_held_by_another_client_fails_enable_keys) {
  ASSERT_TRUE(disable_keys(app));
  Keyboard other(display->name());
  other.grab(XK_r, ControlMask | ShiftMask);
  auto enabled = enable_keys(app, state);
  ASSERT_FALSE(enabled);
  EXPECT_TRUE(enabled.error().starts_with("Failed to register shortcut: BadAccess")) << enabled.error();

  // Nothing of ours stays grabbed: the other client's shortcut still works for it alone.
  keyboard->chord({XK_Control_L, XK_Shift_L, XK_r});
  EXPECT_TRUE(test::wait_until([&] { return other.got_key_press(); }));
  EXPECT_EQ(actions_seen(0), 0u);
}

}  // namespace
}  // namespace orvel::settings
