"""The window as a screen reader sees it, through Qt's AT-SPI bridge.

Usage: tst_atspi.py PROGRAM FILE.p12 PASSWORD

Walks the accessible tree (names, roles, reading order), does the task by
keyboard (Enter on "...", the path typed in the dialog, a wrong password, a
mismatch, a change that works), and records every event the window sends on
the accessibility bus: each outcome must be shown once as a notification, the
focus must be where the user left it, and no password character may leave a
password field, neither in an event nor through the field's text interface.
"""

import os
import shutil
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import desktop  # noqa: E402

desktop.in_private_session(sys.argv)

import pyatspi  # noqa: E402

PROGRAM, FIXTURE, PASSWORD = sys.argv[1:4]

from window_texts import (BUSY, CONFIRM, CURRENT, MISMATCH, NEW, READING_ORDER, SUCCESS, WRONG,  # noqa: E402
                          leaks as leaks_of)

WRONG_PASSWORD = "Wq9$vK"
NEW_PASSWORD = "Nq7#wK!x9p"
SECRETS = [WRONG_PASSWORD, NEW_PASSWORD, PASSWORD]

failures = []


def check(condition, message):
    if not condition:
        failures.append(message)
        print("FAIL: " + message, flush=True)


class Recorder:
    """Every event of the window, with what its source was called when it came."""

    def __init__(self):
        self.events = []
        for kind in ("object", "focus", "window"):
            pyatspi.Registry.registerEventListener(self.record, kind)

    def record(self, event):
        try:
            role, name = event.source.getRoleName(), event.source.name
        except Exception:
            role, name = "?", "?"
        data = event.any_data if isinstance(event.any_data, str) else ""
        self.events.append((event.type, event.detail1, data, role, name))

    def notifications(self, since=0):
        return [name for kind, shown, _, role, name in self.events[since:]
                if kind == "object:state-changed:showing" and shown == 1 and role == "notification"]

    def wait_for_notification(self, sentence, since):
        desktop.wait_for(lambda: sentence in self.notifications(since), "the notification %r" % sentence)


def mask_only(text):
    return all(character in "\u25cf\u2022*" for character in text)


def leaks(text):
    return leaks_of(text, SECRETS)


def text_of_field(field):
    """All a screen reader can read of a field's text, through every call that gives text."""
    text = field.queryText()
    count = text.characterCount
    pieces = [text.getText(0, -1)]
    for offset in range(count + 1):
        pieces.append(text.getText(offset, offset + 1))
        for boundary in (pyatspi.TEXT_BOUNDARY_CHAR, pyatspi.TEXT_BOUNDARY_WORD_START,
                         pyatspi.TEXT_BOUNDARY_LINE_START, pyatspi.TEXT_BOUNDARY_SENTENCE_START):
            pieces.append(text.getTextAtOffset(offset, boundary)[0])
        character = text.getCharacterAtOffset(offset)
        if character > 0:
            pieces.append(chr(character))
    return pieces


def main():
    work = desktop.Desktop()
    with work:
        recorder = Recorder()
        p12 = os.path.join(work.dir, "firma.p12")
        shutil.copyfile(FIXTURE, p12)
        program = desktop.Program(work, PROGRAM)

        # Right after start the focus is on "...", and the tree reads as the eye does.
        program.wait_for_focus(READING_ORDER[1][1])
        controls = [(node.getRoleName(), node.name) for node in desktop.walk(program.window)
                    if node.getRoleName() in ("text", "password text", "push button")]
        check(controls == READING_ORDER, "controls in tree order: %r" % controls)

        # Enter on the focused "..." opens the dialog; once it closes, the window has the focus again.
        program.choose_in_dialog(p12)
        program.wait_for_focus(CURRENT)
        check(desktop.has_state(program.window, desktop.STATE("active")), "the window is active after the dialog")
        check(program.control(READING_ORDER[0][1]).queryText().getText(0, -1) == p12, "the chosen path")

        # A wrong current password, then Return in the confirmation.
        desktop.type_text(WRONG_PASSWORD)
        desktop.press("Tab")
        program.wait_for_focus(NEW)
        desktop.type_text(NEW_PASSWORD)
        desktop.press("Tab")
        program.wait_for_focus(CONFIRM)
        desktop.type_text(NEW_PASSWORD)
        desktop.wait_for(lambda: program.control(CONFIRM).queryText().characterCount == len(NEW_PASSWORD),
                         "the confirmation typed")
        for name in (CURRENT, NEW, CONFIRM):
            for piece in text_of_field(program.control(name)):
                check(mask_only(piece), "%s gives %r through its text" % (name, piece))
        start = len(recorder.events)
        desktop.press("Return")
        recorder.wait_for_notification(WRONG, start)
        check(recorder.notifications(start) == [BUSY, WRONG], "wrong password: %r" % recorder.notifications(start))
        program.wait_for_focus(CONFIRM)

        # A confirmation that differs.
        desktop.type_text("z")
        start = len(recorder.events)
        desktop.press("Return")
        recorder.wait_for_notification(MISMATCH, start)
        check(recorder.notifications(start) == [MISMATCH], "mismatch: %r" % recorder.notifications(start))
        check(program.focused().name == CONFIRM, "the focus stays in the confirmation after a mismatch")

        # The change that works, the fields reached by the screen reader's own focus request.
        for name, typed in ((CURRENT, PASSWORD), (NEW, NEW_PASSWORD), (CONFIRM, NEW_PASSWORD)):
            program.control(name).queryComponent().grabFocus()
            program.wait_for_focus(name)
            desktop.type_text(typed)
            desktop.wait_for(lambda: program.control(name).queryText().characterCount == len(typed),
                             "%s typed" % name)
        start = len(recorder.events)
        desktop.press("Return")
        recorder.wait_for_notification(SUCCESS, start)
        check(recorder.notifications(start) == [BUSY, SUCCESS], "success: %r" % recorder.notifications(start))
        program.wait_for_focus(CONFIRM)
        check(program.control(READING_ORDER[0][1]).queryText().characterCount == 0, "the path emptied")
        for name in (CURRENT, NEW, CONFIRM):
            check(program.control(name).queryText().characterCount == 0, "%s emptied" % name)

        # Nothing of a password left the process in any event.
        desktop.pump(0.2)
        for kind, _, data, role, name in recorder.events:
            if role == "password text" and kind.startswith("object:text-changed"):
                check(mask_only(data), "%s from %r carries %r" % (kind, name, data))
            found = leaks(data) or leaks(name)
            check(found is None, "%s from %s %r carries %r" % (kind, role, name, found))
        typed = [e for e in recorder.events if e[3] == "password text" and e[0] == "object:text-changed:insert"]
        check(len(typed) >= len(WRONG_PASSWORD) + 4 * len(NEW_PASSWORD), "typing sent %d insertions" % len(typed))

    if failures:
        print("%d checks failed" % len(failures))
        return 1
    print("PASS: names, reading order, focus, outcomes and masked passwords")
    return 0


sys.exit(main())
