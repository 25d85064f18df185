"""korvane: a local-first memory engine for software agents."""

from korvane import _korvane
from korvane._korvane import *  # noqa: F401,F403

__all__ = list(getattr(_korvane, "__all__", ()))
