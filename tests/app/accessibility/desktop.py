"""A private headless desktop for the window's accessibility tests.

Xvfb, a D-Bus session with the accessibility bus on it, the program under
test with Qt's AT-SPI bridge on and, if asked, a screen reader whose speech
goes to a file. Everything waits on what it starts (a display's number, a bus
name, an object on the bus, a line in a file), never on a fixed delay, so a
busy machine only makes it slower.

Run inside dbus-run-session; the tests' entry points re-run themselves that way.
"""

import glob
import os
import shutil
import subprocess
import sys
import tempfile
import time

SKIP = 77  # ctest's SKIP_RETURN_CODE for these tests

# How long any one wait may take before the test gives up. A loaded machine
# (twice as many jobs as cores) has needed seconds for a window to appear.
PATIENCE = float(os.environ.get("ORVEK_A11Y_PATIENCE", "120"))

NEEDED = [
    ("Xvfb", "xvfb"),
    ("dbus-run-session", "dbus"),
    ("/usr/libexec/at-spi-bus-launcher", "at-spi2-core"),
    ("/usr/libexec/at-spi2-registryd", "at-spi2-core"),
    ("openbox", "openbox"),
    ("xprop", "x11-utils"),
]


def skip(reason):
    print("SKIP: " + reason, flush=True)
    sys.exit(SKIP)


def require(tools):
    """Skips unless each program (or, given as a pattern of a path, each file) is there."""
    for tool, package in tools:
        found = glob.glob(tool) if os.path.isabs(tool) else shutil.which(tool)
        if not found:
            skip("%s is not installed (Debian package %s)" % (tool, package))


def require_pyatspi():
    try:
        import pyatspi  # noqa: F401
    except ImportError:
        skip("pyatspi is not installed (Debian package python3-pyatspi)")


def in_private_session(argv):
    """Re-runs this script inside a D-Bus session of its own, once."""
    if os.environ.get("ORVEK_A11Y_SESSION") == "1":
        return
    require(NEEDED)
    require_pyatspi()
    env = dict(os.environ, ORVEK_A11Y_SESSION="1")
    sys.exit(subprocess.call(["dbus-run-session", "--", sys.executable] + argv, env=env))


def pump(seconds=0.02):
    """Lets queued accessibility events reach their listeners."""
    from gi.repository import GLib

    context = GLib.MainContext.default()
    deadline = time.monotonic() + seconds
    while True:
        while context.pending():
            context.iteration(False)
        if time.monotonic() >= deadline:
            return
        time.sleep(0.005)


def wait_for(condition, what, patience=PATIENCE):
    """Delivers events until condition() is true; fails naming what was awaited."""
    deadline = time.monotonic() + patience
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("gave up waiting for " + what)
        pump()


class Desktop:
    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="orvek-a11y-")
        self.processes = []
        self.display = None

    def __enter__(self):
        self._start_display()
        self._start_window_manager()
        self._start_accessibility_bus()
        return self

    def __exit__(self, *exc):
        for process in reversed(self.processes):
            if process.poll() is None:
                process.terminate()
                try:
                    process.wait(timeout=30)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()
        keep = os.environ.get("ORVEK_A11Y_KEEP")  # a folder to keep the logs in, for a look afterwards
        if keep:
            os.makedirs(keep, exist_ok=True)
            subprocess.run(["cp", "-r", self.dir + "/.", keep], stderr=subprocess.DEVNULL)
        shutil.rmtree(self.dir, ignore_errors=True)
        return False

    def spawn(self, argv, **kwargs):
        process = subprocess.Popen(argv, **kwargs)
        self.processes.append(process)
        return process

    def _start_display(self):
        read_end, write_end = os.pipe()
        self.spawn(["Xvfb", "-displayfd", str(write_end), "-noreset", "-screen", "0", "1366x768x24", "-nolisten", "tcp"],
                   pass_fds=(write_end,), stderr=subprocess.DEVNULL)
        os.close(write_end)
        with os.fdopen(read_end) as pipe:
            number = pipe.readline().strip()
        if not number:
            raise AssertionError("Xvfb did not start")
        self.display = ":" + number
        os.environ["DISPLAY"] = self.display

    # Focus on a newly mapped window and on a dialog's return is the window
    # manager's to give, as on a user's desktop.
    def _start_window_manager(self):
        self.spawn(["openbox", "--sm-disable", "--config-file", "/dev/null"],
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for(lambda: self._root_has("_NET_SUPPORTING_WM_CHECK"), "the window manager")

    def _root_has(self, atom):
        result = subprocess.run(["xprop", "-root", atom], capture_output=True, text=True)
        return result.returncode == 0 and "no such atom" not in result.stdout and "not found" not in result.stdout

    def _start_accessibility_bus(self):
        self.spawn(["/usr/libexec/at-spi-bus-launcher", "--launch-immediately"])
        import dbus  # comes with pyatspi

        session = dbus.SessionBus()

        def bus_address():
            try:
                bus = session.get_object("org.a11y.Bus", "/org/a11y/bus")
                return str(bus.GetAddress(dbus_interface="org.a11y.Bus"))
            except dbus.DBusException:
                return None

        wait_for(bus_address, "the accessibility bus")
        import pyatspi

        self.registry = pyatspi.Registry
        wait_for(lambda: self._desktop_answers(), "the accessibility registry")

    def _desktop_answers(self):
        try:
            return self.registry.getDesktop(0) is not None and self.registry.getDesktop(0).childCount >= 0
        except Exception:
            return False

    def program_environment(self, home):
        env = dict(os.environ)
        env.update({
            "QT_QPA_PLATFORM": "xcb",
            "QT_LINUX_ACCESSIBILITY_ALWAYS_ON": "1",
            "QT_ACCESSIBILITY": "1",
            "HOME": home,
            "XDG_CONFIG_HOME": os.path.join(home, ".config"),
            "LANG": "es_ES.UTF-8",
        })
        os.makedirs(env["XDG_CONFIG_HOME"], exist_ok=True)
        return env

    def application(self, name):
        """The accessible application object of a running program, once it is on the bus."""

        def find():
            desktop = self.registry.getDesktop(0)
            for i in range(desktop.childCount):
                try:
                    app = desktop.getChildAtIndex(i)
                    if app is not None and app.name == name and app.childCount > 0:
                        return app
                except Exception:
                    continue
            return None

        try:
            return wait_for(find, "application %r on the accessibility bus" % name)
        except AssertionError:
            desktop = self.registry.getDesktop(0)
            print("on the bus:", [desktop.getChildAtIndex(i).name for i in range(desktop.childCount)])
            raise


# Keys go in through the accessibility registry (XTest underneath), as a
# screen reader user's keyboard would reach the window.
KEYSYMS = {"Tab": 0xFF09, "Return": 0xFF0D, "Escape": 0xFF1B, "BackSpace": 0xFF08}


def press(name):
    import pyatspi

    pyatspi.Registry.generateKeyboardEvent(KEYSYMS[name], None, pyatspi.KEY_SYM)


def type_text(text):
    import pyatspi

    for character in text:
        pyatspi.Registry.generateKeyboardEvent(ord(character), None, pyatspi.KEY_SYM)


def walk(node):
    """The tree below node, depth first, in the order its children are listed."""
    yield node
    for i in range(node.childCount):
        child = node.getChildAtIndex(i)
        if child is not None:
            yield from walk(child)


def has_state(node, state):
    try:
        return node.getState().contains(state)
    except Exception:
        return False


class Program:
    """The window under test, started with its accessibility bridge on."""

    def __init__(self, desktop, executable):
        self.desktop = desktop
        self.home = os.path.join(desktop.dir, "home")
        os.makedirs(self.home, exist_ok=True)
        self.process = desktop.spawn([executable], env=desktop.program_environment(self.home))
        self.app = desktop.application(os.path.basename(executable))
        self.window = wait_for(lambda: self.top_level("frame"), "the window")

    def top_level(self, role, name=None):
        for i in range(self.app.childCount):
            child = self.app.getChildAtIndex(i)
            if child is not None and child.getRoleName() == role and (name is None or child.name == name):
                if has_state(child, STATE("showing")):
                    return child
        return None

    def control(self, name):
        for node in walk(self.window):
            if node.name == name and node.getRoleName() != "notification":
                return node
        raise AssertionError("no control named %r" % name)

    def focused(self):
        import pyatspi

        for node in walk(self.window):
            if has_state(node, pyatspi.STATE_FOCUSED):
                return node
        return None

    def wait_for_focus(self, name):
        return wait_for(lambda: (self.focused() is not None and self.focused().name == name),
                        "the focus on %r" % name)

    def choose_in_dialog(self, path):
        """Enter on the focused "..." button, the path typed in Qt's dialog, and Return until it goes."""
        press("Return")
        dialog = wait_for(lambda: self.top_level("dialog"), "the file dialog")
        # The name goes in as one edit: what is under test is the window, not
        # forty key presses racing a screen reader's key listener on a busy machine.
        name = wait_for(lambda: self._focused_in(dialog, "text"), "the dialog's file name field")
        name.queryEditableText().setTextContents(path)
        wait_for(lambda: name.queryText().getText(0, -1) == path, "the path in the dialog")
        # Its completer may take the first Return, as it would a person's.
        for _ in range(5):
            press("Return")
            try:
                wait_for(lambda: self.top_level("dialog") is None, "the dialog to close", patience=15)
                return
            except AssertionError:
                continue
        focused = self._focused_in(dialog, None)
        raise AssertionError("the file dialog did not close; its focus: %r %r" % (
            focused and focused.getRoleName(), focused and focused.name))

    def _focused_in(self, root, role):
        import pyatspi

        for node in walk(root):
            if has_state(node, pyatspi.STATE_FOCUSED) and (role is None or node.getRoleName() == role):
                return node
        return None


def STATE(name):
    import pyatspi

    return getattr(pyatspi, "STATE_" + name.upper())
