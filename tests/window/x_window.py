#!/usr/bin/env python3
"""Acts on an X window as its user would, where no WebDriver command reaches: the title bar's
close button (the window manager's WM_DELETE_WINDOW message) and key chords the window itself
handles before its page (the application's accelerators).

Usage, with DISPLAY set and WINDOW_ID hexadecimal as xwininfo prints it:
  x_window.py close WINDOW_ID
  x_window.py key WINDOW_ID ctrl+q
"""
import ctypes
import sys
import time

CLIENT_MESSAGE = 33
REVERT_TO_PARENT = 2
MODIFIER_KEYS = {"shift": "Shift_L", "ctrl": "Control_L", "alt": "Alt_L"}


class XClientMessageEvent(ctypes.Structure):
    _fields_ = [
        ("type", ctypes.c_int),
        ("serial", ctypes.c_ulong),
        ("send_event", ctypes.c_int),
        ("display", ctypes.c_void_p),
        ("window", ctypes.c_ulong),
        ("message_type", ctypes.c_ulong),
        ("format", ctypes.c_int),
        ("data", ctypes.c_long * 5),
    ]


class XEvent(ctypes.Union):
    _fields_ = [("xclient", XClientMessageEvent), ("pad", ctypes.c_long * 24)]


def x11():
    x = ctypes.cdll.LoadLibrary("libX11.so.6")
    x.XOpenDisplay.restype = ctypes.c_void_p
    x.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x.XInternAtom.restype = ctypes.c_ulong
    x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x.XStringToKeysym.restype = ctypes.c_ulong
    x.XStringToKeysym.argtypes = [ctypes.c_char_p]
    x.XKeysymToKeycode.restype = ctypes.c_ubyte
    x.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
    x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.POINTER(XEvent)]
    x.XFlush.argtypes = [ctypes.c_void_p]
    x.XCloseDisplay.argtypes = [ctypes.c_void_p]
    return x


def close(x, display, window):
    event = XEvent()
    event.xclient.type = CLIENT_MESSAGE
    event.xclient.window = window
    event.xclient.message_type = x.XInternAtom(display, b"WM_PROTOCOLS", 0)
    event.xclient.format = 32
    event.xclient.data[0] = x.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
    event.xclient.data[1] = 0  # CurrentTime
    if not x.XSendEvent(display, window, 0, 0, ctypes.byref(event)):
        sys.exit("x_window: the message was not sent")


def key(x, display, window, chord):
    # Real device input through the XTest extension, to the window given the focus first: the
    # toolkit reads keys from the input extension and ignores keys sent as plain events.
    xtst = ctypes.cdll.LoadLibrary("libXtst.so.6")
    xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
    x.XSetInputFocus.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_ulong]
    x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
    x.XSetInputFocus(display, window, REVERT_TO_PARENT, 0)
    x.XSync(display, 0)
    time.sleep(0.2)
    *mods, name = chord.split("+")
    keys = [MODIFIER_KEYS[m.lower()] for m in mods] + [name]
    codes = []
    for keysym in keys:
        code = x.XKeysymToKeycode(display, x.XStringToKeysym(keysym.encode()))
        if not code:
            sys.exit(f"x_window: no key for {keysym}")
        codes.append(code)
    for code in codes:
        xtst.XTestFakeKeyEvent(display, code, 1, 0)
    for code in reversed(codes):
        xtst.XTestFakeKeyEvent(display, code, 0, 0)
    x.XSync(display, 0)


def main():
    action, window = sys.argv[1], int(sys.argv[2], 16)
    x = x11()
    display = x.XOpenDisplay(None)
    if not display:
        sys.exit("x_window: cannot open the display")
    if action == "close":
        close(x, display, window)
    elif action == "key":
        key(x, display, window, sys.argv[3])
    else:
        sys.exit(f"x_window: unknown action {action}")
    x.XFlush(display)
    x.XCloseDisplay(display)


if __name__ == "__main__":
    main()
