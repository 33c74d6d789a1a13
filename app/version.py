"""The server's version: the one place that holds it (the package takes it from here)."""

VERSION = "1.0.0"
