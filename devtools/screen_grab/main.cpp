// corvane_screen_grab: the X display of $DISPLAY as the test sees it.
//
//   corvane_screen_grab save OUT.png          the whole screen (the root window)
//   corvane_screen_grab find RRGGBB [X Y W H] "x y" of the first pixel of that colour,
//                                             row by row; exit 1 when there is none
//   corvane_screen_grab findlast RRGGBB [X Y W H]  the same, from the bottom row up
//   corvane_screen_grab colours X Y W H       how many colours the area holds
//   corvane_screen_grab wm-check              announces a window manager until killed (panels
//                                             such as tint2 wait for one before they start)
//   corvane_screen_grab close WINDOW          asks the window to close, as a window
//                                             manager's close button does
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <QSet>

#include <xcb/xcb.h>

#include <cstdio>
#include <cstring>

namespace {

int usage() {
    std::fprintf(stderr,
                 "usage: corvane_screen_grab save OUT.png | find|findlast RRGGBB [X Y W H] | "
                 "colours X Y W H | close WINDOW | wm-check\n");
    return 2;
}

QRect area(const QStringList& a, qsizetype from, const QImage& image) {
    if (a.size() < from + 4) return image.rect();
    return QRect(a[from].toInt(), a[from + 1].toInt(), a[from + 2].toInt(), a[from + 3].toInt())
        .intersected(image.rect());
}

}  // namespace

xcb_atom_t atom(xcb_connection_t* c, const char* name) {
    auto* reply = xcb_intern_atom_reply(
        c, xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
    const xcb_atom_t a = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(reply);
    return a;
}

// WM_DELETE_WINDOW, the request behind a title bar's close button.
int closeWindow(xcb_window_t window) {
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c)) return 1;
    xcb_client_message_event_t e{};
    e.response_type = XCB_CLIENT_MESSAGE;
    e.format = 32;
    e.window = window;
    e.type = atom(c, "WM_PROTOCOLS");
    e.data.data32[0] = atom(c, "WM_DELETE_WINDOW");
    e.data.data32[1] = XCB_CURRENT_TIME;
    xcb_send_event(c, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&e));
    const int failed = xcb_flush(c) <= 0;
    xcb_disconnect(c);
    return failed;
}

void setWindowProperty(xcb_connection_t* c, xcb_window_t on, xcb_atom_t property,
                       xcb_window_t value) {
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, on, property, XCB_ATOM_WINDOW, 32, 1, &value);
}

int announceWindowManager() {
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c)) return 1;
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const xcb_window_t w = xcb_generate_id(c);
    xcb_create_window(c, XCB_COPY_FROM_PARENT, w, screen->root, 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
    const xcb_atom_t check = atom(c, "_NET_SUPPORTING_WM_CHECK");
    setWindowProperty(c, screen->root, check, w);
    setWindowProperty(c, w, check, w);
    const char name[] = "corvane-e2e";
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, atom(c, "_NET_WM_NAME"),
                        atom(c, "UTF8_STRING"), 8, sizeof name - 1, name);
    xcb_flush(c);
    // The window lives as long as this connection.
    while (xcb_generic_event_t* e = xcb_wait_for_event(c)) std::free(e);
    xcb_disconnect(c);
    return 0;
}

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "wm-check") == 0) return announceWindowManager();
    if (argc == 3 && std::strcmp(argv[1], "close") == 0)
        return closeWindow(static_cast<xcb_window_t>(std::strtoul(argv[2], nullptr, 0)));
    qputenv("QT_QPA_PLATFORM", "xcb");
    QGuiApplication app(argc, argv);
    const QStringList a = app.arguments();
    if (a.size() < 3) return usage();
    QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen) return 1;
    const QImage image = screen->grabWindow(0).toImage().convertToFormat(QImage::Format_RGB32);
    if (a[1] == u"save") return image.save(a[2], "PNG") ? 0 : 1;
    if (a[1] == u"find" || a[1] == u"findlast") {
        bool ok = false;
        const QRgb want = a[2].toUInt(&ok, 16) | 0xFF000000u;
        if (!ok) return usage();
        const QRect r = area(a, 3, image);
        const bool up = a[1] == u"findlast";
        for (int i = 0; i < r.height(); ++i) {
            const int y = up ? r.bottom() - i : r.top() + i;
            for (int x = r.left(); x <= r.right(); ++x)
                if (image.pixel(x, y) == want) {
                    std::printf("%d %d\n", x, y);
                    return 0;
                }
        }
        return 1;
    }
    if (a[1] == u"colours" && a.size() >= 6) {
        const QRect r = area(a, 2, image);
        QSet<QRgb> seen;
        for (int y = r.top(); y <= r.bottom(); ++y)
            for (int x = r.left(); x <= r.right(); ++x) seen.insert(image.pixel(x, y));
        std::printf("%lld\n", static_cast<long long>(seen.size()));
        return 0;
    }
    return usage();
}
