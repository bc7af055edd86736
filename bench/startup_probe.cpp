// Starts a program on the X display in DISPLAY and reports, on one line, the
// milliseconds from just before exec until its first top-level window has been
// mapped and drawn into (the first damage the X server sees on it), and the
// peak resident memory in KiB after a settle time, and the milliseconds until
// the map alone. Then ends the program.
//   orvek-startup-probe SETTLE_MS PROGRAM [ARGS...]
#include <xcb/damage.h>
#include <xcb/xcb.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <poll.h>
#include <set>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

double nowMs()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

long peakResidentKib(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    while (status >> key) {
        if (key == "VmHWM:") {
            long kib = 0;
            status >> kib;
            return kib;
        }
        status.ignore(4096, '\n');
    }
    return -1;
}

void stop(pid_t pid)
{
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 3) {
        std::fputs("usage: orvek-startup-probe SETTLE_MS PROGRAM [ARGS...]\n", stderr);
        return 2;
    }
    const int settleMs = std::atoi(argv[1]);
    std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)> x(
        xcb_connect(nullptr, nullptr), &xcb_disconnect);
    if (xcb_connection_has_error(x.get())) {
        std::fputs("cannot open the display\n", stderr);
        return 1;
    }
    xcb_connection_t *c = x.get();
    const xcb_query_extension_reply_t *damageExtension = xcb_get_extension_data(c, &xcb_damage_id);
    if (!damageExtension || !damageExtension->present) {
        std::fputs("the display has no DAMAGE extension\n", stderr);
        return 1;
    }
    free(xcb_damage_query_version_reply(c, xcb_damage_query_version(c, 1, 1), nullptr));
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(c, root, XCB_CW_EVENT_MASK, &mask);
    free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    fcntl(xcb_get_file_descriptor(c), F_SETFD, FD_CLOEXEC);

    const double start = nowMs();
    const pid_t pid = fork();
    if (pid == 0) {
        execvp(argv[2], argv + 2);
        _exit(127);
    }
    if (pid < 0)
        return 1;

    // Damage is watched from creation on, so that no early drawing escapes;
    // only drawing into a mapped window counts.
    std::set<xcb_window_t> mapped;
    double shownMs = -1;
    double mapMs = -1;
    const double deadline = start + 30000;
    while (shownMs < 0 && nowMs() < deadline) {
        pollfd fd{xcb_get_file_descriptor(c), POLLIN, 0};
        xcb_generic_event_t *event = xcb_poll_for_event(c);
        if (!event) {
            if (xcb_connection_has_error(c))
                break;
            poll(&fd, 1, 100);
            continue;
        }
        const uint8_t type = event->response_type & 0x7f;
        if (type == XCB_CREATE_NOTIFY) {
            const auto *created = reinterpret_cast<xcb_create_notify_event_t *>(event);
            xcb_damage_create(c, xcb_generate_id(c), created->window,
                              XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY);
            xcb_flush(c);
        } else if (type == XCB_MAP_NOTIFY) {
            mapped.insert(reinterpret_cast<xcb_map_notify_event_t *>(event)->window);
            if (mapMs < 0)
                mapMs = nowMs() - start;
        } else if (type == damageExtension->first_event + XCB_DAMAGE_NOTIFY) {
            const auto *damage = reinterpret_cast<xcb_damage_notify_event_t *>(event);
            if (mapped.count(damage->drawable))
                shownMs = nowMs() - start;
        }
        free(event);
    }
    if (shownMs < 0) {
        stop(pid);
        std::fprintf(stderr, "%s showed no window\n", argv[2]);
        return 1;
    }
    usleep(useconds_t(settleMs) * 1000);
    const long peakKib = peakResidentKib(pid);
    stop(pid);
    std::printf("%.2f %ld %.2f\n", shownMs, peakKib, mapMs);
    return 0;
}
