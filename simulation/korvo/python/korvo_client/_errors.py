"""What the client raises and warns of."""


class KorvoError(Exception):
    """The server refused a message, or the connection failed; the message says why."""


class WrittenBackError(KorvoError):
    """A write that the service did not keep: `value` is the value in force, `reason` the
    host's reason when it gave one."""

    def __init__(self, message, key, value, reason=None):
        super().__init__(message)
        self.key = key
        self.value = value
        self.reason = reason


class KorvoWarning(UserWarning):
    """A write that created an entry which did not exist (create=True says it is meant)."""
