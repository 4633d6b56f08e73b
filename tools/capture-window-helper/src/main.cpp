// capture-window-helper: test windows in a process of their own.
//
// Commands, one per line on standard input; each is answered with "ok" or
// "error <text>" once the X server has handled it:
//   window NAME RRGGBB X Y W H [FLAG...]   flags: tool dialog skip-taskbar
//       owned-by=NAME unmapped iconic hidden excluded blank-title title=TEXT
//       class=NAME (WM_CLASS instance and class; else capture-helper, CaptureHelper)
//       (in TEXT "_" stands for a space and %XX for the byte XX)
//       (answers "created NAME XID" before "ok")
//   color NAME RRGGBB | resize NAME W H | move NAME X Y | raise NAME | destroy NAME | quit
//   click X Y   the pointer moved to X, Y on the screen and button 1 clicked (XTest)
//   pointer X Y   the pointer moved to X, Y on the screen (XTest)
//   keys KEYSYM...   each key pressed and released in turn (XTest), e.g. "keys H a space Return"
//   shot X Y W H PATH   the screen's pixels in that rectangle, as the display shows them,
//       written to PATH as a binary PPM (P6)
//   focus TITLE   the keyboard to the viewable window titled TITLE, as a window manager
//       gives it to a new dialog
//   geometry TITLE   every viewable window titled TITLE (%XX for the byte XX):
//       "geometry X Y W H" each (its place on the screen), before "ok"
//   pixel X Y   the screen's pixel at X, Y as the display shows it: answers
//       "pixel RRGGBB" before "ok"
//   close TITLE W H   the close request a window manager sends (WM_DELETE_WINDOW) to every
//       viewable window titled TITLE of W x H: answers "closed N" before "ok"
// Input that reaches a window is reported as
//   "key NAME press|release KEYSYM" and "button NAME press|release N X Y".
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/XKBlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

Display* dpy = nullptr;
std::map<std::string, Window> windows;

Atom atom(const char* name) {
  return XInternAtom(dpy, name, False);
}

void set_atoms(Window w, const char* property, const std::vector<Atom>& values) {
  XChangeProperty(dpy, w, atom(property), XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(values.data()), int(values.size()));
}

std::string name_of(Window w) {
  for (const auto& [name, id] : windows)
    if (id == w) return name;
  return "?";
}

void reply(const std::string& line) {
  std::cout << line << std::endl;
}

bool make_window(std::istringstream& in) {
  std::string name, color;
  int x = 0, y = 0, w = 0, h = 0;
  if (!(in >> name >> color >> x >> y >> w >> h)) return false;
  const unsigned long pixel = std::stoul(color, nullptr, 16);
  const Window win =
      XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), x, y, unsigned(w), unsigned(h), 0, 0, pixel);
  std::string title = name;
  std::string instance = "capture-helper", klass = "CaptureHelper";
  bool mapped = true;
  std::vector<Atom> state;
  std::string flag;
  while (in >> flag) {
    if (flag == "tool")
      set_atoms(win, "_NET_WM_WINDOW_TYPE", {atom("_NET_WM_WINDOW_TYPE_UTILITY")});
    else if (flag == "dialog")
      set_atoms(win, "_NET_WM_WINDOW_TYPE", {atom("_NET_WM_WINDOW_TYPE_DIALOG")});
    else if (flag == "skip-taskbar")
      state.push_back(atom("_NET_WM_STATE_SKIP_TASKBAR"));
    else if (flag == "hidden")
      state.push_back(atom("_NET_WM_STATE_HIDDEN"));
    else if (flag.rfind("owned-by=", 0) == 0)
      XSetTransientForHint(dpy, win, windows.at(flag.substr(9)));
    else if (flag == "unmapped")
      mapped = false;
    else if (flag == "iconic") {
      // What a window manager writes for a minimised window.
      const long value[2] = {IconicState, None};
      XChangeProperty(dpy, win, atom("WM_STATE"), atom("WM_STATE"), 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(value), 2);
    } else if (flag == "excluded") {
      const long one = 1;
      XChangeProperty(dpy, win, atom("_QEV_CAPTURE_EXCLUDED"), XA_CARDINAL, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(&one), 1);
    } else if (flag.rfind("class=", 0) == 0) {
      instance = flag.substr(6);
      klass = instance;
    } else if (flag == "blank-title")
      title = "   ";
    else if (flag.rfind("title=", 0) == 0) {
      // "_" stands for a space and %XX for any byte.
      const std::string raw = flag.substr(6);
      title.clear();
      for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '_')
          title += ' ';
        else if (raw[i] == '%' && i + 2 < raw.size()) {
          title += char(std::stoi(raw.substr(i + 1, 2), nullptr, 16));
          i += 2;
        } else
          title += raw[i];
      }
    } else
      return false;
  }
  if (!state.empty()) set_atoms(win, "_NET_WM_STATE", state);
  XChangeProperty(dpy, win, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(title.data()), int(title.size()));
  XStoreName(dpy, win, title.c_str());
  XClassHint hint{instance.data(), klass.data()};
  XSetClassHint(dpy, win, &hint);
  XSelectInput(dpy, win, KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask);
  if (mapped) XMapWindow(dpy, win);
  windows[name] = win;
  XSync(dpy, False);
  reply("created " + name + " " + std::to_string(win));
  return true;
}

std::string title_of(Window w) {
  Atom type = None;
  int format = 0;
  unsigned long n = 0, left = 0;
  unsigned char* data = nullptr;
  std::string out;
  if (XGetWindowProperty(dpy, w, atom("_NET_WM_NAME"), 0, 1024, False, atom("UTF8_STRING"), &type,
                         &format, &n, &left, &data) == Success &&
      data != nullptr && format == 8)
    out.assign(reinterpret_cast<char*>(data), n);
  if (data) XFree(data);
  if (out.empty()) {
    char* name = nullptr;
    if (XFetchName(dpy, w, &name) && name) out = name;
    if (name) XFree(name);
  }
  return out;
}

// Calls `found` with each viewable window titled `title` in the tree below
// `w` (a window manager's frames hold the clients a level or two down).
template <typename Found>
void find_titled(Window w, const std::string& title, int depth, const Found& found) {
  Window root = None, parent = None, *children = nullptr;
  unsigned n = 0;
  if (!XQueryTree(dpy, w, &root, &parent, &children, &n)) return;
  for (unsigned i = 0; i < n; ++i) {
    XWindowAttributes a{};
    if (!XGetWindowAttributes(dpy, children[i], &a) || a.map_state != IsViewable) continue;
    if (title_of(children[i]) == title)
      found(children[i], a);
    else if (depth < 3)
      find_titled(children[i], title, depth + 1, found);
  }
  if (children) XFree(children);
}

// A title as the commands write it: %XX for the byte XX.
std::string unescape(const std::string& raw) {
  std::string title;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '%' && i + 2 < raw.size()) {
      title += char(std::stoi(raw.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      title += raw[i];
    }
  }
  return title;
}

bool command(const std::string& line) {
  std::istringstream in(line);
  std::string verb, name;
  in >> verb;
  if (verb == "window") return make_window(in);
  if (verb == "quit") std::exit(0);
  if (verb == "click") {
    int x = 0, y = 0;
    if (!(in >> x >> y)) return false;
    XTestFakeMotionEvent(dpy, DefaultScreen(dpy), x, y, CurrentTime);
    XTestFakeButtonEvent(dpy, 1, True, CurrentTime);
    XTestFakeButtonEvent(dpy, 1, False, CurrentTime);
    return true;
  }
  if (verb == "pointer") {
    int x = 0, y = 0;
    if (!(in >> x >> y)) return false;
    XTestFakeMotionEvent(dpy, DefaultScreen(dpy), x, y, CurrentTime);
    return true;
  }
  if (verb == "keys") {
    std::string name;
    while (in >> name) {
      const KeySym sym = XStringToKeysym(name.c_str());
      const KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(dpy, sym);
      if (code == 0) return false;
      // An upper-case letter is typed with shift, as a user would.
      const bool shifted = XkbKeycodeToKeysym(dpy, code, 0, 0) != sym;
      const KeyCode shift = XKeysymToKeycode(dpy, XK_Shift_L);
      if (shifted) XTestFakeKeyEvent(dpy, shift, True, CurrentTime);
      XTestFakeKeyEvent(dpy, code, True, CurrentTime);
      XTestFakeKeyEvent(dpy, code, False, CurrentTime);
      if (shifted) XTestFakeKeyEvent(dpy, shift, False, CurrentTime);
    }
    return true;
  }
  if (verb == "shot") {
    int x = 0, y = 0;
    unsigned w = 0, h = 0;
    std::string path;
    if (!(in >> x >> y >> w >> h >> path) || w == 0 || h == 0 || w > 8192 || h > 8192)
      return false;
    XImage* image = XGetImage(dpy, DefaultRootWindow(dpy), x, y, w, h, AllPlanes, ZPixmap);
    if (image == nullptr) return false;
    std::FILE* out = std::fopen(path.c_str(), "wb");
    if (out == nullptr) {
      XDestroyImage(image);
      return false;
    }
    std::fprintf(out, "P6\n%u %u\n255\n", w, h);
    std::vector<unsigned char> row(std::size_t{w} * 3);
    for (unsigned j = 0; j < h; ++j) {
      for (unsigned i = 0; i < w; ++i) {
        const unsigned long p = XGetPixel(image, int(i), int(j));
        row[i * 3] = (p >> 16) & 0xff;
        row[i * 3 + 1] = (p >> 8) & 0xff;
        row[i * 3 + 2] = p & 0xff;
      }
      std::fwrite(row.data(), 1, row.size(), out);
    }
    XDestroyImage(image);
    return std::fclose(out) == 0;
  }
  if (verb == "focus") {
    std::string raw;
    in >> raw;
    find_titled(DefaultRootWindow(dpy), unescape(raw), 0, [](Window w, const XWindowAttributes&) {
      XSetInputFocus(dpy, w, RevertToPointerRoot, CurrentTime);
    });
    return true;
  }
  if (verb == "geometry") {
    std::string raw;
    in >> raw;
    find_titled(DefaultRootWindow(dpy), unescape(raw), 0, [](Window w, const XWindowAttributes& a) {
      int x = 0, y = 0;
      Window child = None;
      if (!XTranslateCoordinates(dpy, w, DefaultRootWindow(dpy), 0, 0, &x, &y, &child))
        return;  // gone meanwhile
      reply("geometry " + std::to_string(x) + " " + std::to_string(y) + " " +
            std::to_string(a.width) + " " + std::to_string(a.height));
    });
    return true;
  }
  if (verb == "close") {
    // What a window manager's close button sends: WM_DELETE_WINDOW.
    std::string raw;
    int width = 0, height = 0;
    if (!(in >> raw >> width >> height)) return false;
    int closed = 0;
    find_titled(DefaultRootWindow(dpy), unescape(raw), 0,
                [&](Window w, const XWindowAttributes& a) {
                  if (a.width != width || a.height != height) return;
                  XEvent ev{};
                  ev.xclient.type = ClientMessage;
                  ev.xclient.window = w;
                  ev.xclient.message_type = atom("WM_PROTOCOLS");
                  ev.xclient.format = 32;
                  ev.xclient.data.l[0] = static_cast<long>(atom("WM_DELETE_WINDOW"));
                  ev.xclient.data.l[1] = CurrentTime;
                  XSendEvent(dpy, w, False, NoEventMask, &ev);
                  ++closed;
                });
    reply("closed " + std::to_string(closed));
    return true;
  }
  if (verb == "pixel") {
    int x = 0, y = 0;
    if (!(in >> x >> y)) return false;
    XImage* image = XGetImage(dpy, DefaultRootWindow(dpy), x, y, 1, 1, AllPlanes, ZPixmap);
    if (image == nullptr) return false;
    char rgb[8];
    std::snprintf(rgb, sizeof rgb, "%06lx", XGetPixel(image, 0, 0) & 0xffffff);
    XDestroyImage(image);
    reply(std::string("pixel ") + rgb);
    return true;
  }
  if (!(in >> name) || !windows.count(name)) return false;
  const Window w = windows[name];
  if (verb == "color") {
    std::string color;
    in >> color;
    XSetWindowBackground(dpy, w, std::stoul(color, nullptr, 16));
    XClearWindow(dpy, w);
  } else if (verb == "resize") {
    unsigned width = 0, height = 0;
    in >> width >> height;
    XResizeWindow(dpy, w, width, height);
  } else if (verb == "move") {
    int x = 0, y = 0;
    in >> x >> y;
    XMoveWindow(dpy, w, x, y);
  } else if (verb == "raise") {
    XRaiseWindow(dpy, w);
  } else if (verb == "destroy") {
    XDestroyWindow(dpy, w);
    windows.erase(name);
  } else {
    return false;
  }
  return true;
}

void report(const XEvent& ev) {
  if (ev.type == KeyPress || ev.type == KeyRelease) {
    XKeyEvent key = ev.xkey;
    const KeySym sym = XLookupKeysym(&key, 0);
    const char* text = XKeysymToString(sym);
    reply(std::string("key ") + name_of(ev.xkey.window) +
          (ev.type == KeyPress ? " press " : " release ") + (text ? text : "?"));
  } else if (ev.type == ButtonPress || ev.type == ButtonRelease) {
    reply(std::string("button ") + name_of(ev.xbutton.window) +
          (ev.type == ButtonPress ? " press " : " release ") + std::to_string(ev.xbutton.button) +
          " " + std::to_string(ev.xbutton.x) + " " + std::to_string(ev.xbutton.y));
  }
}

// Other clients' windows can go between listing them and asking about them;
// Xlib's own handler would end the helper for that. Such a call fails alone.
int on_error(Display* display, XErrorEvent* error) {
  if (error->error_code == BadWindow || error->error_code == BadDrawable ||
      error->error_code == BadMatch)
    return 0;
  char text[128];
  XGetErrorText(display, error->error_code, text, sizeof text);
  std::fprintf(stderr, "capture-window-helper: X error: %s (request %d)\n", text,
               error->request_code);
  return 0;
}

}  // namespace

int main() {
  dpy = XOpenDisplay(nullptr);
  if (!dpy) {
    std::fprintf(stderr, "capture-window-helper: cannot open the display\n");
    return 1;
  }
  XSetErrorHandler(on_error);
  reply("ready");
  std::string pending;
  while (true) {
    while (XPending(dpy) > 0) {
      XEvent ev;
      XNextEvent(dpy, &ev);
      report(ev);
    }
    pollfd fds[2] = {{0, POLLIN, 0}, {ConnectionNumber(dpy), POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) continue;
    if (fds[0].revents & (POLLIN | POLLHUP)) {
      char buf[4096];
      const ssize_t n = read(0, buf, sizeof buf);
      if (n <= 0) return 0;
      pending.append(buf, std::size_t(n));
      std::size_t nl;
      while ((nl = pending.find('\n')) != std::string::npos) {
        const std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        try {
          if (command(line)) {
            XSync(dpy, False);
            reply("ok");
          } else {
            reply("error " + line);
          }
        } catch (const std::exception& e) {
          reply(std::string("error ") + e.what());
        }
      }
    }
  }
}
