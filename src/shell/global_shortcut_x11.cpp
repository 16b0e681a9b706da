/*
 * Provides global shortcuts on X11 by grabbing keys on the root window of a private display
 * connection. Grabbed key events become press and release calls of the installed handler. An
 * ErrorTrap catches the server's refusal of a grab, and a GLib source on the default main context
 * reads the connection's events. The object owns the connection and closes it when destroyed. Only
 * one held shortcut is tracked at a time, so repeats and overlapping presses are dropped until its
 * key is released.
 */
#include "shell/global_shortcut_x11.h"

#include "logs/log.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <glib.h>

#include <array>
#include <cstdlib>
#include <exception>
#include <optional>
#include <vector>

namespace orvel::shell {
namespace {
namespace logs = orvel::logs;
constexpr std::string_view kLogTarget = "orvel_recorder_lib::shell::global_shortcut";

// Xlib reports a refused request (another client holds the grab) asynchronously through a
// process-wide handler. While a request of ours is checked, this one notes errors on our
// connection and passes every other display's errors on to the handler it replaced.
class ErrorTrap {
 public:
  explicit ErrorTrap(Display* display) : display_(display) {
    // The process-wide handler consults only the static current_, so it sees just the most recent
    // trap.
    current_ = this;
    previous_ = XSetErrorHandler(&ErrorTrap::handle);
  }
  ~ErrorTrap() {
    XSetErrorHandler(previous_);
    current_ = nullptr;
  }
  ErrorTrap(const ErrorTrap&) = delete;
  ErrorTrap& operator=(const ErrorTrap&) = delete;

  // Waits for the server to answer every request so far; the first error's text, if any.
  std::optional<std::string> sync() {
    XSync(display_, False);
    if (!error_) return std::nullopt;
    std::array<char, 256> text{};
    XGetErrorText(display_, *error_, text.data(), static_cast<int>(text.size()));
    return std::string(text.data());
  }

 private:
  static int handle(Display* display, XErrorEvent* event) {
    if (current_ && display == current_->display_) {
      // Only the first error on our connection is kept; later ones are swallowed.
      if (!current_->error_) current_->error_ = event->error_code;
      return 0;
    }
    return current_ && current_->previous_ ? current_->previous_(display, event) : 0;
  }

  static inline ErrorTrap* current_ = nullptr;
  Display* display_;
  XErrorHandler previous_ = nullptr;
  std::optional<int> error_;
};

struct Grab {
  Shortcut shortcut;
  KeyCode keycode;
  unsigned int modifiers;
};

class X11GlobalShortcuts;

// A GLib source that dispatches our connection's events, also those Xlib has already read
// into its queue (which would not wake a plain file-descriptor watch).
struct XEventSource {
  // GSource must come first, because g_source_new allocates sizeof(XEventSource) and the callbacks
  // cast the GSource pointer back to it.
  GSource source;
  GPollFD poll;
  X11GlobalShortcuts* owner;
};

class X11GlobalShortcuts : public GlobalShortcuts {
 public:
  X11GlobalShortcuts(App& app, ShortcutHandler handler, Display* display)
      : app_(app), handler_(std::move(handler)), display_(display), root_(DefaultRootWindow(display)) {
    Bool supported = False;
    // Detectable auto-repeat stops the server from sending a release before each repeated press,
    // so a held key gives one release at the end.
    XkbSetDetectableAutoRepeat(display_, True, &supported);
    lock_masks_ = {0, LockMask};
    // X matches grabs on the exact modifier state, so each shortcut is grabbed with no lock and
    // with Caps Lock, and also with Num Lock and with both where a Num Lock modifier exists.
    if (const unsigned int num_lock = num_lock_mask()) lock_masks_.insert(lock_masks_.end(), {num_lock, num_lock | LockMask});
    XSelectInput(display_, root_, KeyPressMask | KeyReleaseMask);
    attach_source();
  }

  ~X11GlobalShortcuts() override {
    // The source is removed before the display closes because its callbacks use the connection.
    g_source_destroy(&source_->source);
    g_source_unref(&source_->source);
    XCloseDisplay(display_);
  }

  std::expected<void, std::string> register_shortcut(const Shortcut& shortcut) override {
    const KeySym keysym = keysym_for(shortcut.code);
    // A code with no keysym and a keysym with no key on the current keymap both give keycode 0.
    const KeyCode keycode = keysym == NoSymbol ? 0 : XKeysymToKeycode(display_, keysym);
    if (keycode == 0) return std::unexpected("no key for " + shortcut.code + " on this keyboard");
    Grab grab{shortcut, keycode, x_modifiers(shortcut.modifiers)};
    ErrorTrap trap(display_);
    for (unsigned int lock : lock_masks_)
      XGrabKey(display_, keycode, grab.modifiers | lock, root_, False, GrabModeAsync, GrabModeAsync);
    if (auto error = trap.sync()) {
      // Some lock variants may have been granted before the refusal, so all of them are released
      // and synced while the trap still swallows their errors.
      ungrab(grab);
      XSync(display_, False);
      return std::unexpected(*error);
    }
    grabs_.push_back(grab);
    return {};
  }

  std::expected<void, std::string> unregister_all() override {
    ErrorTrap trap(display_);
    for (const Grab& grab : grabs_) ungrab(grab);
    grabs_.clear();
    // Forgets a held shortcut so that its later release is not delivered.
    down_.reset();
    if (auto error = trap.sync()) return std::unexpected(*error);
    return {};
  }

  // Runs on the main thread from the event source.
  void dispatch_events() {
    while (XPending(display_) > 0) {
      XEvent event;
      XNextEvent(display_, &event);
      if (event.type == KeyPress) on_press(event.xkey);
      else if (event.type == KeyRelease) on_release(event.xkey);
    }
  }

  Display* display() const { return display_; }

 private:
  static KeySym keysym_for(const std::string& code) {
    std::string name;
    // "KeyQ" becomes the keysym name "q" and "Digit7" becomes "7"; other codes give NoSymbol.
    if (code.size() == 4 && code.starts_with("Key")) name = std::string(1, static_cast<char>(code[3] - 'A' + 'a'));
    else if (code.size() == 6 && code.starts_with("Digit")) name = code.substr(5);
    return name.empty() ? NoSymbol : XStringToKeysym(name.c_str());
  }

  static unsigned int x_modifiers(std::uint8_t modifiers) {
    return ((modifiers & kAlt) ? Mod1Mask : 0) | ((modifiers & kControl) ? ControlMask : 0) |
           ((modifiers & kShift) ? ShiftMask : 0);
  }

  unsigned int num_lock_mask() const {
    const KeyCode num_lock = XKeysymToKeycode(display_, XK_Num_Lock);
    XModifierKeymap* map = XGetModifierMapping(display_);
    unsigned int mask = 0;
    for (int modifier = 0; modifier < 8 && num_lock != 0; ++modifier)
      for (int k = 0; k < map->max_keypermod; ++k)
        if (map->modifiermap[modifier * map->max_keypermod + k] == num_lock) mask = 1u << modifier;
    XFreeModifiermap(map);
    return mask;
  }

  void ungrab(const Grab& grab) {
    for (unsigned int lock : lock_masks_) XUngrabKey(display_, grab.keycode, grab.modifiers | lock, root_);
  }

  void on_press(const XKeyEvent& key) {
    // Lock bits and any modifiers other than Shift, Control and Alt are ignored, and the rest must
    // match exactly, so Control+Shift+A does not fire Control+A.
    const unsigned int held = key.state & (ShiftMask | ControlMask | Mod1Mask);
    for (const Grab& grab : grabs_) {
      if (grab.keycode != key.keycode || grab.modifiers != held) continue;
      if (down_) return;  // the key repeats while held
      down_ = grab;
      deliver(grab.shortcut, ShortcutState::Pressed);
      return;
    }
  }

  void on_release(const XKeyEvent& key) {
    // A release is matched by keycode alone, so it is delivered even when the modifiers were let
    // go first.
    if (!down_ || down_->keycode != key.keycode) return;
    const Shortcut shortcut = down_->shortcut;
    down_.reset();
    deliver(shortcut, ShortcutState::Released);
  }

  void deliver(const Shortcut& shortcut, ShortcutState state) {
    // Nothing may unwind into the GLib frames that called us.
    try {
      handler_(app_, shortcut, state);
    } catch (const std::exception& e) {
      logs::error(kLogTarget, "Global shortcut handler failed: {}", e.what());
    } catch (...) {
      logs::error(kLogTarget, "Global shortcut handler failed");
    }
  }

  void attach_source() {
    static GSourceFuncs funcs = {
        [](GSource* source, gint* timeout) -> gboolean {
          *timeout = -1;
          return XPending(reinterpret_cast<XEventSource*>(source)->owner->display()) > 0;
        },
        [](GSource* source) -> gboolean {
          auto* self = reinterpret_cast<XEventSource*>(source);
          return (self->poll.revents & G_IO_IN) || XPending(self->owner->display()) > 0;
        },
        [](GSource* source, GSourceFunc, gpointer) -> gboolean {
          reinterpret_cast<XEventSource*>(source)->owner->dispatch_events();
          return G_SOURCE_CONTINUE;
        },
        nullptr, nullptr, nullptr};
    // The static function table outlives every source, and source_ keeps the source's reference
    // for the destructor to drop.
    source_ = reinterpret_cast<XEventSource*>(g_source_new(&funcs, sizeof(XEventSource)));
    source_->owner = this;
    source_->poll.fd = ConnectionNumber(display_);
    source_->poll.events = G_IO_IN;
    g_source_add_poll(&source_->source, &source_->poll);
    // The default main context runs the dispatch, so events reach the handler on the main thread.
    g_source_attach(&source_->source, nullptr);
  }

  App& app_;
  ShortcutHandler handler_;
  Display* display_;
  Window root_;
  std::vector<unsigned int> lock_masks_;
  std::vector<Grab> grabs_;
  std::optional<Grab> down_;
  XEventSource* source_ = nullptr;
};

}  // namespace

std::expected<void, std::string> install_global_shortcuts(App& app, ShortcutHandler handler) {
  // Only an explicit XDG_SESSION_TYPE of "wayland" is refused; when the variable is unset, the
  // code goes on to open the display named by DISPLAY.
  if (const char* session = std::getenv("XDG_SESSION_TYPE"); session && std::string_view(session) == "wayland")
    return std::unexpected(std::string("global shortcuts are not available on a Wayland session"));
  Display* display = XOpenDisplay(nullptr);
  if (!display) return std::unexpected(std::string("cannot open the X display"));
  app.manage<GlobalShortcuts>(std::make_shared<X11GlobalShortcuts>(app, std::move(handler), display));
  return {};
}

}  // namespace orvel::shell
