"""Hooks of the hello package. The gate calls each function, when present, in
a python3 process of its own with the package's directory as the working
directory; what they print lands in the session's hooks.log."""


def on_start():
    """Before the firmware starts. A returned dict of strings becomes part of
    the firmware's environment."""
    print("on_start: hello is about to run")
    return {"HELLO_GREETING": "hello from on_start"}


def on_stop():
    """After the firmware has stopped or crashed."""
    print("on_stop: hello has ended")


def on_destroy():
    """After the session was destroyed."""
    print("on_destroy: the hello session is gone")
