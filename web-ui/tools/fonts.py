#!/usr/bin/env python3
"""Builds the seven TrueType files the page names from the fontsource WOFF files.

fontsource cuts each face into subsets by script; one file per face merges the
subsets the page's six languages need (Latin, Latin Extended for Turkish,
Cyrillic for Russian, Vietnamese), so no letter of theirs falls back to a
system font. A family without one of these subsets is merged from those it has.
"""
import sys
from pathlib import Path

from fontTools.merge import Merger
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
# Latin first: where two subsets map the same character, the first one wins.
SUBSETS = ["latin", "latin-ext", "cyrillic", "vietnamese"]


def merged_face(files: Path, family: str, weight: int, scratch: Path) -> TTFont:
    parts = []
    for subset in SUBSETS:
        source = files / f"{family}-{subset}-{weight}-normal.woff"
        if not source.is_file():
            if subset == "latin":
                raise FileNotFoundError(source)
            continue
        font = TTFont(str(source))
        font.flavor = None
        part = scratch / f"{family}-{subset}-{weight}.ttf"
        font.save(str(part))
        parts.append(str(part))
    if len(parts) == 1:
        return TTFont(parts[0])
    return Merger().merge(parts)


def main() -> int:
    modules, out = Path(sys.argv[1]), Path(sys.argv[2])
    out.mkdir(parents=True, exist_ok=True)
    scratch = out / "subsets"
    scratch.mkdir(exist_ok=True)
    try:
        for name, package, family, weight in FONTS:
            font = merged_face(modules / package / "files", family, weight, scratch)
            font.save(str(out / name), reorderTables=True)
    finally:
        for part in scratch.iterdir():
            part.unlink()
        scratch.rmdir()
    return 0


if __name__ == "__main__":
    sys.exit(main())
