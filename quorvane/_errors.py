"""The engine's errors about files, raised as the OSError subclass that fits.

The engine raises _quorvane.FileError (a RuntimeError with errno, strerror and filename) about any
file it could not open, read, write, sync or rename. A program wants to catch those as Python's
own: FileNotFoundError, PermissionError, OSError with errno ENOSPC, ... So every public method of
the package that reaches the engine raises OSError(errno, message, filename) instead, keeping the
engine's message (OSError picks the subclass from the errno), chained to the engine's error.
"""

from __future__ import annotations

import functools
from collections.abc import Callable

import _quorvane


def as_os_error(error: _quorvane.FileError) -> OSError:
    return OSError(error.errno, str(error), error.filename)


def file_errors_as_os_errors[**P, R](method: Callable[P, R]) -> Callable[P, R]:
    """Wraps `method` so that a _quorvane.FileError leaves it as the OSError that fits."""

    @functools.wraps(method)
    def wrapper(*args: P.args, **kwargs: P.kwargs) -> R:
        try:
            return method(*args, **kwargs)
        except _quorvane.FileError as error:
            raise as_os_error(error) from error

    return wrapper
