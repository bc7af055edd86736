"""What the screen reader Orca says at each step of the task.

Usage: tst_orca.py PROGRAM FILE.p12 PASSWORD

Orca runs on the private desktop with its speech written to its debug file
(every utterance it sends to the speech server); the task is done by keyboard
as a blind user does it. Each step waits for what Orca must say, then checks
what it said since the step began: each field by its own name, each outcome
once, no password character. The speech of every step is printed.
"""

import datetime
import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import desktop  # noqa: E402

desktop.require([("orca", "orca"), ("speech-dispatcher", "speech-dispatcher"),
                 ("/usr/lib/*/speech-dispatcher/spd_libao.so", "speech-dispatcher-audio-plugins"),
                 ("/usr/lib/*/libao.so.4", "libao4")])
desktop.in_private_session(sys.argv)

from window_texts import (BUSY, CHANGE, CHOOSER, CONFIRM, CURRENT, MISMATCH, NEW, READING_ORDER,  # noqa: E402
                          SUCCESS, WRONG, leaks)

PROGRAM, FIXTURE, PASSWORD = sys.argv[1:4]
WRONG_PASSWORD = "Wq9$vK"
NEW_PASSWORD = "Nq7#wK!x9p"

failures = []


def check(condition, message):
    if not condition:
        failures.append(message)
        print("FAIL: " + message, flush=True)


def start_speech_server(work):
    """speech-dispatcher whose one output module writes each message to a file, with no sound."""
    config = os.path.join(work.dir, "speechd")
    home = os.path.join(work.dir, "speechd-home")
    os.makedirs(os.path.join(config, "modules"))
    os.makedirs(home)
    with open(os.path.join(home, ".libao"), "w") as libao:
        libao.write("default_driver=null\n")
    socket = os.path.join(work.dir, "speechd.sock")
    with open(os.path.join(config, "speechd.conf"), "w") as conf:
        conf.write('CommunicationMethod "unix_socket"\nSocketPath "%s"\nTimeout 0\nAudioOutputMethod "libao"\n'
                   'AddModule "capture" "sd_generic" "capture.conf"\nDefaultModule capture\n' % socket)
    with open(os.path.join(config, "modules", "capture.conf"), "w") as conf:
        conf.write("GenericExecuteSynth \"printf '%%s %%s\\\\n' $(date +%%T.%%N) \\'$DATA\\' >> %s\"\n"
                   'AddVoice "es" "MALE1" "es"\nGenericLanguage "es" "es" "utf-8"\n' % SPOKEN(work))
    work.spawn(["speech-dispatcher", "-s", "-t", "0", "-C", config, "-S", socket, "-L", work.dir],
               env=dict(os.environ, HOME=home), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    desktop.wait_for(lambda: os.path.exists(socket), "speech-dispatcher's socket")
    return "unix_socket:" + socket


def SPOKEN(work):  # noqa: N802
    return os.path.join(work.dir, "spoken.txt")


class Orca:
    def __init__(self, work):
        self.log = os.path.join(work.dir, "orca.debug")
        prefs = os.path.join(work.dir, "orca-prefs")
        home = os.path.join(work.dir, "orca-home")
        os.makedirs(prefs)
        os.makedirs(home)
        env = dict(os.environ, LANG="C.UTF-8", LANGUAGE="es", HOME=home, XDG_RUNTIME_DIR=work.dir,
                   XDG_CONFIG_HOME=os.path.join(home, ".config"), XDG_DATA_HOME=os.path.join(home, ".local"),
                   SPEECHD_ADDRESS=start_speech_server(work))
        here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "orca_here.py")
        self.process = work.spawn([sys.executable, here, "-u", prefs, "--debug-file", self.log], env=env,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.spoken = SPOKEN(work)
        self.mark = 0

    def utterances(self):
        """Each message the speech server was given: when, and its text."""
        if not os.path.exists(self.spoken):
            return []
        with open(self.spoken, "rb") as spoken:
            lines = [decoded(line) for line in spoken.read().split(b"\n")]
        return [tuple(line.split(" ", 1)) if " " in line else (line, "") for line in lines[:-1]]

    def wait_to_say(self, words, since=None):
        start = self.mark if since is None else since
        words = spoken_form(words)
        try:
            desktop.wait_for(lambda: any(words in text for _, text in self.utterances()[start:]),
                             "Orca to say %r" % words)
        except AssertionError:
            self.step("Orca said instead")
            if os.path.exists(self.log):
                with open(self.log, encoding="utf-8", errors="replace") as log:
                    print("".join(log.readlines()[-15:]))
            raise

    def step(self, title):
        """What Orca said since the last step, printed under title."""
        said = self.utterances()[self.mark:]
        self.mark += len(said)
        print("== " + title, flush=True)
        for when, text in said:
            print("   %s  %s" % (when, text), flush=True)
        return [text for _, text in said]


def decoded(line):
    # The generic output module hands its command Latin-1 whatever it is told.
    try:
        return line.decode("utf-8")
    except UnicodeDecodeError:
        return line.decode("latin-1")


def spoken_form(sentence):
    return sentence.rstrip("\u2026")


def times_said(sentence, said):
    return sum(spoken_form(sentence) in text for text in said)


def now():
    return datetime.datetime.now().strftime("%H:%M:%S.%f")


def main():
    with desktop.Desktop() as work:
        orca = Orca(work)
        orca.wait_to_say("Lector de pantalla activado")
        orca.step("Orca starts")
        p12 = os.path.join(work.dir, "firma.p12")
        shutil.copyfile(FIXTURE, p12)
        program = desktop.Program(work, PROGRAM)

        orca.wait_to_say(CHOOSER)
        said = orca.step("the window opens")
        check(any(spoken_form(CHOOSER) in text for text in said), "the chooser by its name")

        program.choose_in_dialog(p12)
        orca.wait_to_say(CURRENT)
        said = orca.step("Enter on the chooser, the path typed in the dialog, Return")
        named = [text for text in said if any(name in text for _, name in READING_ORDER)]
        check(named and CURRENT in named[-1], "the focus lands in the current password, named last")

        desktop.type_text(WRONG_PASSWORD)
        desktop.press("Tab")
        orca.wait_to_say(NEW)
        said = orca.step("a wrong current password typed, Tab")
        desktop.type_text(NEW_PASSWORD)
        desktop.press("Tab")
        orca.wait_to_say(CONFIRM)
        said += orca.step("the new password typed, Tab")
        desktop.type_text(NEW_PASSWORD)
        desktop.wait_for(lambda: program.control(CONFIRM).queryText().characterCount == len(NEW_PASSWORD),
                         "the confirmation typed")
        pressed = now()
        desktop.press("Return")
        orca.wait_to_say(WRONG)
        desktop.press("Tab")
        orca.wait_to_say(CHANGE)
        outcome = orca.step("the confirmation typed, Return (pressed %s), then Tab" % pressed)
        said += outcome
        check(times_said(WRONG, outcome) == 1, "the wrong-password sentence once: %r" % outcome)

        program.control(CONFIRM).queryComponent().grabFocus()
        orca.wait_to_say(CONFIRM)
        desktop.type_text("z")
        desktop.wait_for(lambda: program.control(CONFIRM).queryText().characterCount == len(NEW_PASSWORD) + 1,
                         "one more character")
        pressed = now()
        desktop.press("Return")
        orca.wait_to_say(MISMATCH)
        desktop.press("Tab")
        orca.wait_to_say(CHANGE)
        outcome = orca.step("back in the confirmation, one more character, Return (pressed %s), Tab" % pressed)
        said += outcome
        check(times_said(MISMATCH, outcome) == 1, "the mismatch sentence once: %r" % outcome)

        for name, typed in ((CURRENT, PASSWORD), (NEW, NEW_PASSWORD), (CONFIRM, NEW_PASSWORD)):
            program.control(name).queryComponent().grabFocus()
            orca.wait_to_say(name)
            desktop.type_text(typed)
            desktop.wait_for(lambda: program.control(name).queryText().characterCount == len(typed),
                             "%s typed" % name)
        said += orca.step("the three passwords typed again")
        pressed = now()
        desktop.press("Return")
        orca.wait_to_say(SUCCESS)
        desktop.press("Tab")
        orca.wait_to_say(CHANGE)
        outcome = orca.step("Return (pressed %s), then Tab" % pressed)
        said += outcome
        check(times_said(SUCCESS, outcome) == 1, "the success sentence once: %r" % outcome)
        check(any(spoken_form(BUSY) in text for text in said), "the busy line spoken")

        for text in said:
            check(leaks(text, [WRONG_PASSWORD, NEW_PASSWORD, PASSWORD]) is None, "Orca said %r" % text)
            check(len(text.strip()) != 1 or text.strip() not in WRONG_PASSWORD + NEW_PASSWORD + PASSWORD,
                  "Orca spoke the password character %r" % text)

    if failures:
        print("%d checks failed" % len(failures))
        return 1
    print("PASS: Orca names every field, speaks each outcome once and no password")
    return 0


sys.exit(main())
