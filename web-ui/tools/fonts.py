#!/usr/bin/env python3
"""Turns the fontsource WOFF files into the seven TrueType files the page names."""
import sys
from pathlib import Path

from fontTools.ttLib import TTFont

FONTS = [
    ("font-1.ttf", "@fontsource/jetbrains-mono", "jetbrains-mono", 400),
    ("font-2.ttf", "@fontsource/jetbrains-mono", "jetbrains-mono", 500),
    ("font-3.ttf", "@fontsource/jetbrains-mono", "jetbrains-mono", 700),
    ("font-4.ttf", "@fontsource/space-grotesk", "space-grotesk", 400),
    ("font-5.ttf", "@fontsource/space-grotesk", "space-grotesk", 500),
    ("font-6.ttf", "@fontsource/space-grotesk", "space-grotesk", 600),
    ("font-7.ttf", "@fontsource/space-grotesk", "space-grotesk", 700),
]


def main() -> int:
    modules, out = Path(sys.argv[1]), Path(sys.argv[2])
    out.mkdir(parents=True, exist_ok=True)
    for name, package, family, weight in FONTS:
        source = modules / package / "files" / f"{family}-latin-{weight}-normal.woff"
        font = TTFont(str(source))
        font.flavor = None
        font.save(str(out / name), reorderTables=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
