"""A keyboard-only session with the real program, driven through its accessibility
interface (AT-SPI): start the devices, turn saving on, choose a filter by its number, take
an exposure, see the file named in the status bar and on disk with that filter, and quit.

Widgets are found by role and accessible name; keys are synthesised by the accessibility
registry (XTest under X), never by a pointer. Run under xvfb-run and dbus-run-session.
Arguments: the program, the simulated wheel's hidapi library.
"""
import glob
import os
import shutil
import subprocess
import sys
import tempfile
import time

import pyatspi

TIMEOUT = 30.0  # generous: the machine may be busy
CAMERA = "camera width=640 height=480 bits=16"
WHEEL = "slots=7,position=2,move_ms=50,slot_ms=10"
FILTER_KEY, FILTER_NAME = "4", "B"  # the default filters.xml: L R G B Ha OIII SII
MAX_TABS = 60

KEYSYM = {"Return": 0xFF0D, "Tab": 0xFF09, "space": 0x20, "F5": 0xFFC2}
CONTROL_MASK = 1 << 2  # X11's ControlMask


def key(name, ctrl=False):
    """Presses a key (a name above or a character) as a keyboard would."""
    sym = KEYSYM.get(name, ord(name) if len(name) == 1 else None)
    registry = pyatspi.Registry
    if ctrl:
        registry.generateKeyboardEvent(CONTROL_MASK, None, pyatspi.KEY_LOCKMODIFIERS)
    registry.generateKeyboardEvent(sym, None, pyatspi.KEY_SYM)
    if ctrl:
        registry.generateKeyboardEvent(CONTROL_MASK, None, pyatspi.KEY_UNLOCKMODIFIERS)
    time.sleep(0.1)


def wait_for(what, condition, timeout=TIMEOUT):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        try:
            value = condition()
        except Exception:  # the tree changes under us while windows open and close
            value = None
        if value:
            return value
        time.sleep(0.1)
    sys.exit(f"FAIL: no {what} within {timeout} s")


def nodes(node):
    yield node
    for child in node:
        if child is not None:
            yield from nodes(child)


def showing(app, role, name):
    for node in nodes(app):
        if node.getRoleName() == role and node.name == name and node.getState().contains(
            pyatspi.STATE_SHOWING
        ):
            return node
    return None


def focused(app):
    for node in nodes(app):
        if node.getState().contains(pyatspi.STATE_FOCUSED):
            return node
    return None


def said(label):
    """What a screen reader says of a label beside its name."""
    return label.description


def fits_card(path, name):
    with open(path, "rb") as file:
        header = file.read(2880 * 4).decode("ascii", "replace")
    for start in range(0, len(header), 80):
        card = header[start : start + 80]
        if card.startswith(name.ljust(8) + "="):
            return card[10:].split("/")[0].strip().strip("'").strip()
    return None


def main(program, wheel_library):
    desktop = pyatspi.Registry.getDesktop(0)  # the registry runs before the program
    root = tempfile.mkdtemp(prefix="astrelle-keyboard-")
    env = dict(os.environ)
    for sub in ("home", "config", "data", "state"):
        os.makedirs(os.path.join(root, sub))
    env.update(
        HOME=root + "/home",
        XDG_CONFIG_HOME=root + "/config",
        XDG_DATA_HOME=root + "/data",
        XDG_STATE_HOME=root + "/state",
        QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1",
        QT_QPA_PLATFORM="xcb",
        KOLVI_SIM=CAMERA,
        TEVRA_SIM=WHEEL,
        LD_PRELOAD=wheel_library,
    )
    log = open(os.path.join(root, "program.log"), "w")
    program = subprocess.Popen([program], env=env, stdout=log, stderr=subprocess.STDOUT)
    try:
        app = wait_for(
            "program on the accessibility bus",
            lambda: next((a for a in desktop if a is not None and a.name == "Astrelle"), None),
        )
        wait_for("start button", lambda: showing(app, "push button", "Start devices"))
        key("Return")  # the start button is the configuration window's default
        status = wait_for("status bar", lambda: showing(app, "label", "Status"))
        wait_for("first exposure", lambda: said(status).startswith("Exposure done"))

        # Saving on: Tab to the box, then Space.
        for _ in range(MAX_TABS):
            now = focused(app)
            if now is not None and now.name == "Save exposures to files":
                break
            key("Tab")
        else:
            sys.exit("FAIL: Tab never reached the save box")
        key("space")
        box = showing(app, "check box", "Save exposures to files")
        wait_for("saving on", lambda: box.getState().contains(pyatspi.STATE_CHECKED))

        key(FILTER_KEY, ctrl=True)
        # A combo box is named by the item it shows; the filter menu is the one with "Ha".
        filters = wait_for("filter menu", lambda: next(
            n for n in nodes(app) if n.getRoleName() == "combo box"
            and any(item.name == "Ha" for item in nodes(n))))
        wait_for(f"filter {FILTER_NAME} chosen", lambda: filters.name == FILTER_NAME)
        wait_for("the wheel at rest", lambda: filters.getState().contains(pyatspi.STATE_ENABLED))

        key("F5")
        wait_for("file named in the status bar", lambda: said(status).startswith("Saved "))
        name = said(status).split()[1]
        files = wait_for(name, lambda: glob.glob(f"{root}/**/{name}", recursive=True))
        filter_card = fits_card(files[0], "FILTER")
        if filter_card != FILTER_NAME:
            sys.exit(f"FAIL: {name} has FILTER {filter_card!r}, not {FILTER_NAME!r}")

        key("q", ctrl=True)
        program.wait(timeout=TIMEOUT)
        print(f"ok: {name} saved with filter {filter_card}, program ended with {program.returncode}")
        return 0 if program.returncode == 0 else 1
    finally:
        if program.poll() is None:
            program.kill()
            program.wait()
        log.close()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
