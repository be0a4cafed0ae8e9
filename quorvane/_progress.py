"""Progress display of long writes: a tqdm bar when tqdm is installed, a plain line otherwise."""

from __future__ import annotations

import sys
from typing import Any


class Progress:
    """Counts rows done out of `total`; shows nothing unless `enabled`."""

    def __init__(self, total: int, description: str, enabled: bool, unit: str = "rows") -> None:
        self._total = total
        self._description = description
        self._unit = unit
        self._done = 0
        self._bar: Any = None
        self._plain = False
        if not enabled:
            return
        try:
            from tqdm.auto import tqdm
        except ImportError:
            self._plain = True
            self._show()
        else:
            self._bar = tqdm(total=total, desc=description, unit=unit)

    def update(self, rows: int) -> None:
        self._done += rows
        if self._bar is not None:
            self._bar.update(rows)
        elif self._plain:
            self._show()

    def report(self, done: int, total: int) -> None:
        """Shows `done` of `total` (a build learns its total only once it starts)."""
        if total != self._total:
            self._total = total
            if self._bar is not None:
                self._bar.total = total
                self._bar.refresh()
        self.update(done - self._done)

    def close(self) -> None:
        if self._bar is not None:
            self._bar.close()
        elif self._plain:
            sys.stderr.write("\n")
            sys.stderr.flush()

    def _show(self) -> None:
        sys.stderr.write(f"\r{self._description}: {self._done:,}/{self._total:,} {self._unit}")
        sys.stderr.flush()
