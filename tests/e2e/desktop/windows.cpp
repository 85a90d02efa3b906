// A helper for the desktop tests on the X display of $DISPLAY, over the top-level windows titled "Tarnwell":
//   windows viewable   prints how many of them are mapped and viewable
//   windows close      sends each viewable one WM_DELETE_WINDOW, as a window manager's close button does
//   windows press      gives the first viewable one the keyboard focus and types Space (through the XTEST
//                      extension, as a keyboard would): on the start page that presses the focused "Try again"
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

namespace {

std::vector<Window> titled(Display* d, Window w, std::vector<Window> out = {}) {
    char* name = nullptr;
    if (XFetchName(d, w, &name) && name) {
        if (std::string_view(name) == "Tarnwell") out.push_back(w);
        XFree(name);
    }
    Window root = 0, parent = 0;
    Window* kids = nullptr;
    unsigned n = 0;
    if (XQueryTree(d, w, &root, &parent, &kids, &n)) {
        for (unsigned i = 0; i < n; ++i)
            out = titled(d, kids[i], std::move(out));
        if (kids) XFree(kids);
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    Display* d = XOpenDisplay(nullptr);
    if (!d) return 1;
    // GTK gives its unmapped client leader window the same title; only shown windows count.
    std::vector<Window> found;
    for (Window w : titled(d, DefaultRootWindow(d))) {
        XWindowAttributes a{};
        if (XGetWindowAttributes(d, w, &a) && a.map_state == IsViewable) found.push_back(w);
    }
    if (std::strcmp(argv[1], "viewable") == 0) {
        std::printf("%zu\n", found.size());
    } else if (std::strcmp(argv[1], "close") == 0) {
        const Atom protocols = XInternAtom(d, "WM_PROTOCOLS", False);
        const Atom del = XInternAtom(d, "WM_DELETE_WINDOW", False);
        for (Window w : found) {
            XEvent e{};
            e.xclient.type = ClientMessage;
            e.xclient.window = w;
            e.xclient.message_type = protocols;
            e.xclient.format = 32;
            e.xclient.data.l[0] = static_cast<long>(del);
            e.xclient.data.l[1] = CurrentTime;
            XSendEvent(d, w, False, NoEventMask, &e);
        }
        XFlush(d);
        std::printf("%zu\n", found.size());
    } else if (std::strcmp(argv[1], "press") == 0) {
        if (found.empty()) {
            std::printf("0\n");
            return 0;
        }
        XWindowAttributes a{};
        XGetWindowAttributes(d, found.front(), &a);
        int x = 0, y = 0;
        Window child = 0;
        XTranslateCoordinates(d, found.front(), DefaultRootWindow(d), a.width / 2, a.height / 2, &x, &y, &child);
        XTestFakeMotionEvent(d, -1, x, y, CurrentTime);
        XSetInputFocus(d, found.front(), RevertToPointerRoot, CurrentTime);
        XSync(d, False);
        for (KeySym k : {XK_space}) {
            const KeyCode code = XKeysymToKeycode(d, k);
            XTestFakeKeyEvent(d, code, True, CurrentTime);
            XTestFakeKeyEvent(d, code, False, CurrentTime);
            XSync(d, False);
        }
        std::printf("1\n");
    } else {
        return 2;
    }
    XCloseDisplay(d);
    return 0;
}
