// A clipboard owner that misbehaves the way a frozen or buggy program does.
// It takes the CLIPBOARD selection, lists seven image types in TARGETS and
// then, for any image type asked for:
//   never  answers nothing at all;
//   incr   starts an INCR transfer, sends one small chunk, and stalls.
// It writes "owning" once it holds the selection, and one line per request
// ("request image/png"), and ends when another program takes the selection.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr const char* kImageTypes[] = {"image/png", "image/bmp",  "image/x-bmp", "image/jpeg",
                                       "image/gif", "image/tiff", "image/webp"};

void reply(Display* display, const XSelectionRequestEvent& request, Atom property) {
    XEvent notify{};
    notify.xselection.type = SelectionNotify;
    notify.xselection.display = display;
    notify.xselection.requestor = request.requestor;
    notify.xselection.selection = request.selection;
    notify.xselection.target = request.target;
    notify.xselection.property = property;
    notify.xselection.time = request.time;
    XSendEvent(display, request.requestor, False, NoEventMask, &notify);
    XFlush(display);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode != "never" && mode != "incr") {
        std::fprintf(stderr, "usage: %s never|incr\n", argv[0]);
        return 2;
    }
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        std::fprintf(stderr, "no display\n");
        return 1;
    }
    const Window window =
        XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
    const Atom clipboard = XInternAtom(display, "CLIPBOARD", False);
    const Atom targets = XInternAtom(display, "TARGETS", False);
    const Atom incr = XInternAtom(display, "INCR", False);
    std::vector<Atom> offered{targets};
    for (const char* type : kImageTypes) {
        offered.push_back(XInternAtom(display, type, False));
    }

    XSetSelectionOwner(display, clipboard, window, CurrentTime);
    if (XGetSelectionOwner(display, clipboard) != window) {
        std::fprintf(stderr, "could not take the clipboard\n");
        return 1;
    }
    std::printf("owning\n");
    std::fflush(stdout);

    while (true) {
        XEvent event;
        XNextEvent(display, &event);
        if (event.type == SelectionClear) {
            break;
        }
        if (event.type != SelectionRequest) {
            continue;  // property changes on requestors' windows: the stall ignores them
        }
        const XSelectionRequestEvent& request = event.xselectionrequest;
        char* name = XGetAtomName(display, request.target);
        std::printf("request %s\n", name != nullptr ? name : "?");
        std::fflush(stdout);
        XFree(name);
        if (request.target == targets) {
            XChangeProperty(display, request.requestor, request.property, XA_ATOM, 32,
                            PropModeReplace, reinterpret_cast<const unsigned char*>(offered.data()),
                            int(offered.size()));
            reply(display, request, request.property);
        } else if (mode == "incr") {
            // Announce a megabyte, hand over the first chunk when the
            // requestor deletes the property, and never send the rest.
            XSelectInput(display, request.requestor, PropertyChangeMask);
            const long size = 1 << 20;
            XChangeProperty(display, request.requestor, request.property, incr, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(&size), 1);
            reply(display, request, request.property);
            while (true) {
                XEvent change;
                XNextEvent(display, &change);
                if (change.type == SelectionClear) {
                    return 0;
                }
                if (change.type == PropertyNotify && change.xproperty.window == request.requestor &&
                    change.xproperty.atom == request.property &&
                    change.xproperty.state == PropertyDelete) {
                    const char chunk[] = "\x89PNG\r\n\x1a\n and then nothing more";
                    XChangeProperty(display, request.requestor, request.property, request.target, 8,
                                    PropModeReplace, reinterpret_cast<const unsigned char*>(chunk),
                                    int(sizeof chunk - 1));
                    XFlush(display);
                    break;
                }
            }
        }
    }
    XDestroyWindow(display, window);
    XCloseDisplay(display);
    return 0;
}
